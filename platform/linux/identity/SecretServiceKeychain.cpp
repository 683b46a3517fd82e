/*
 * Stores and reads keychain items in the Secret Service through libsecret's synchronous calls.
 * Each operation except available and message takes mu_ and picks one of two schemas with
 * schemaFor. It then builds an attribute table holding only that schema's attributes, so other
 * keys neither narrow a search nor get stored. search is the shared lookup, unlocking as it goes
 * and loading secrets on request. findOne takes the first match, update and remove act on every
 * match, and add refuses when any match exists. statusOf turns each GError into a KeychainStatus
 * and frees it.
 */
#include "platform/linux/identity/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <memory>

namespace kv {

namespace {

// The schemas are function-local statics, so libsecret always gets the same stable addresses. Any
// class other than genericPassword maps to the internet schema.
const SecretSchema* schemaFor(KeychainItemClass c) {
  static const SecretSchema generic = {
      "net.kelvane.Kelvane.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  static const SecretSchema internet = {"net.kelvane.Kelvane.InternetPassword",
                                        SECRET_SCHEMA_NONE,
                                        {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, {}}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return c == KeychainItemClass::genericPassword ? &generic : &internet;
}

// The attribute array ends at the entry whose name is null, and the loop stops there.
bool inSchema(const SecretSchema* schema, const std::string& name) {
  for (const auto& a : schema->attributes) {
    if (!a.name) break;
    if (name == a.name) return true;
  }
  return false;
}

struct HashDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Hash = std::unique_ptr<GHashTable, HashDeleter>;

// The attributes libsecret can store for this schema; others are dropped.
Hash attributeTable(const SecretSchema* schema, const KeychainAttributes& attrs) {
  // The table owns copies of keys and values, freed with g_free. With the generic schema,
  // {"account": "a", "label": "L"} keeps only account.
  Hash table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (const auto& [k, v] : attrs) {
    if (!inSchema(schema, k)) continue;
    g_hash_table_insert(table.get(), g_strdup(k.c_str()), g_strdup(v.c_str()));
  }
  return table;
}

// Takes ownership of error and frees it. A null error is success. SECRET_ERROR codes map to
// specific statuses, bus and I/O errors map to kKeychainNotAvailable, and anything else maps to
// kKeychainIO.
KeychainStatus statusOf(GError* error) {
  if (!error) return kKeychainSuccess;
  KeychainStatus status = kKeychainIO;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: status = kKeychainInteractionNotAllowed; break;
      case SECRET_ERROR_NO_SUCH_OBJECT: status = kKeychainItemNotFound; break;
      case SECRET_ERROR_ALREADY_EXISTS: status = kKeychainDuplicateItem; break;
      default: status = kKeychainIO; break;
    }
  } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
    status = kKeychainNotAvailable;
  }
  g_error_free(error);
  return status;
}

// Releases the list and each item's reference at scope end, so every early return in the callers
// frees them.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

KeychainStatus search(const KeychainQuery& query, bool loadSecrets, ItemList& out) {
  const SecretSchema* schema = schemaFor(query.itemClass);
  Hash attrs = attributeTable(schema, query.attributes);
  GError* error = nullptr;
  // SEARCH_ALL returns every match rather than one, and SEARCH_UNLOCK asks the service to unlock
  // them, possibly with a prompt. Secrets are loaded only when findOne needs them.
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  out.items = secret_service_search_sync(nullptr, schema, attrs.get(), static_cast<SecretSearchFlags>(flags),
                                         nullptr, &error);
  // No match and no error leaves items null with success; each caller turns that into
  // kKeychainItemNotFound.
  return statusOf(error);
}

}  // namespace

// Asks the bus daemon directly, each call limited to two seconds. It first asks whether the
// secrets name has an owner, then whether it can be activated. A failed call counts as not found,
// and no Secret Service method is called.
bool SecretServiceKeychain::available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
    if (e) g_error_free(e);
    return r;
  };
  bool found = false;
  // The new tuple is floating, so the call consumes it and it needs no unref.
  if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    found = owned;
    g_variant_unref(r);
  }
  if (!found) {
    if (GVariant* r = ask("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      const char* name = nullptr;
      g_variant_get(r, "(as)", &iter);
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
      }
      g_variant_iter_free(iter);
      g_variant_unref(r);
    }
  }
  g_object_unref(bus);
  return found;
}

// Only the first match is read, in whatever order the service returned them.
KeychainStatus SecretServiceKeychain::findOne(const KeychainQuery& query, KeychainMatch& out) {
  std::lock_guard lk(mu_);
  ItemList list;
  if (auto status = search(query, true, list); status != kKeychainSuccess) return status;
  if (!list.items) return kKeychainItemNotFound;
  auto* item = SECRET_ITEM(list.items->data);
  // A locked item yields kKeychainInteractionNotAllowed rather than an item without data.
  if (secret_item_get_locked(item)) return kKeychainInteractionNotAllowed;
  KeychainMatch match;
  if (GHashTable* attrs = secret_item_get_attributes(item)) {
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      std::string name(static_cast<const char*>(key));
      // Names starting with "xdg:" are skipped, so the match carries only the item's own
      // attributes.
      if (name.rfind("xdg:", 0) == 0) continue;
      match.attributes.emplace(std::move(name), static_cast<const char*>(value));
    }
    g_hash_table_unref(attrs);
  }
  if (gchar* label = secret_item_get_label(item)) {
    // The item's label is reported under the label attribute, the same key add reads it from.
    match.attributes.emplace(std::string(keychainattr::label), label);
    g_free(label);
  }
  // Every Secret Service item has a secret, if only an empty one. When the
  // search was asked to load it and none came back, the collection is locked
  // and could not be unlocked (no prompt, or the user dismissed it): the
  // item's "Locked" property may still read false, as gnome-keyring does not
  // always tell its clients. Reporting "no data" here would make a locked
  // keyring look like a missing item.
  SecretValue* secret = secret_item_get_secret(item);
  if (!secret) return kKeychainInteractionNotAllowed;
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  // The secret is copied with its length, so zero bytes inside it survive.
  match.data = std::string(bytes, length);
  secret_value_unref(secret);
  out = std::move(match);
  return kKeychainSuccess;
}

// Replaces the secret of every match. It stops at the first failure, and items already written
// keep the new data.
KeychainStatus SecretServiceKeychain::update(const KeychainQuery& query, std::string_view data) {
  std::lock_guard lk(mu_);
  ItemList list;
  if (auto status = search(query, false, list); status != kKeychainSuccess) return status;
  if (!list.items) return kKeychainItemNotFound;
  for (GList* l = list.items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    // Created for each item and released right after its write.
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    GError* error = nullptr;
    secret_item_set_secret_sync(item, value, nullptr, &error);
    secret_value_unref(value);
    if (auto status = statusOf(error); status != kKeychainSuccess) return status;
  }
  return kKeychainSuccess;
}

KeychainStatus SecretServiceKeychain::add(const KeychainQuery& query, const KeychainAttributes& extra,
                                          std::string_view data) {
  std::lock_guard lk(mu_);
  {
    ItemList list;
    if (auto status = search(query, false, list); status != kKeychainSuccess) return status;
    // Only the query's attributes decide whether an item exists; those in extra play no part.
    if (list.items) return kKeychainDuplicateItem;
  }
  KeychainAttributes all = query.attributes;
  // On a shared key, the value from extra replaces the query's.
  for (const auto& [k, v] : extra) all.insert_or_assign(k, v);
  const SecretSchema* schema = schemaFor(query.itemClass);
  // Attributes outside the schema, such as the label, are dropped here. The label reaches the
  // service only as the item's label.
  Hash attrs = attributeTable(schema, all);
  std::string label;
  if (auto it = all.find(keychainattr::label); it != all.end()) {
    label = it->second;
  } else {
    // Without a label, an account "acct" gives "Kelvane (acct)", and no account gives "Kelvane".
    label = "Kelvane";
    if (auto acc = all.find(keychainattr::account); acc != all.end()) label += " (" + acc->second + ")";
  }
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  GError* error = nullptr;
  secret_password_storev_binary_sync(schema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                     &error);
  secret_value_unref(value);
  return statusOf(error);
}

KeychainStatus SecretServiceKeychain::remove(const KeychainQuery& query) {
  std::lock_guard lk(mu_);
  // Item by item rather than secret_password_clear: that one skips the items
  // of a locked collection and answers "nothing to delete", which would let a
  // sign-out believe the tokens were gone.
  ItemList list;
  if (auto status = search(query, false, list); status != kKeychainSuccess) return status;
  if (!list.items) return kKeychainItemNotFound;
  for (GList* l = list.items; l; l = l->next) {
    GError* error = nullptr;
    secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error);
    // Deletion stops at the first failure, leaving the later matches in place.
    if (auto status = statusOf(error); status != kKeychainSuccess) return status;
  }
  return kKeychainSuccess;
}

std::optional<std::string> SecretServiceKeychain::message(KeychainStatus status) const {
  return standardKeychainMessage(status);
}

}  // namespace kv
