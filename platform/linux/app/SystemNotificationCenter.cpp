/*
 * Sends desktop notifications through org.freedesktop.Notifications and tracks the ids the server
 * returns. Every add asks which server process owns the name (bus id plus owner), reuses a stored
 * id as replaces_id only when that same server gave it, sends Notify, then stores the new id and
 * saves the ids file. State is shared with running coroutines and, through a weak pointer, with
 * the ActionInvoked and NotificationClosed handlers. Those handlers run the open handler for a
 * clicked notification and forget ids that were closed.
 */
#include "platform/linux/app/SystemNotificationCenter.h"

#include <glib.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/linux/app/DesktopTexts.h"
#include "platform/linux/app/NotificationLogTexts.h"

namespace kv {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::chrono::milliseconds kCallLimit{5000};
// The freedesktop sound theme's name for the sound of a new message.
constexpr const char* kDefaultSound = "message-new-instant";
constexpr const char* kDefaultAction = "default";

DBusMethod busMethod(const char* member) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member};
}

// Which server process, on which bus, gives out ids now: the bus's id and
// the current owner of the service name (empty when nobody owns it yet).
Async<std::string> currentServer(std::shared_ptr<DBusConnection> bus) {
  auto id = std::make_shared<std::string>();
  auto owner = std::make_shared<std::string>();
  // Builds a reply reader that stores one string into `out`, shared so that the value outlives the
  // callback.
  auto readString = [](std::shared_ptr<std::string> out) {
    return [out](sd_bus_message* m) {
      const char* s = nullptr;
      if (int r = sd_bus_message_read(m, "s", &s); r < 0) return r;
      *out = s;
      return 0;
    };
  };
  co_await bus->callAsync(busMethod("GetId"), {}, readString(id), kCallLimit);
  // A name with no owner is normal before the daemon starts; it leaves the owner empty, while any
  // other bus error goes up.
  try {
    co_await bus->callAsync(
        busMethod("GetNameOwner"), [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kService); },
        readString(owner), kCallLimit);
  } catch (const DBusError& e) {
    if (e.name() != "org.freedesktop.DBus.Error.NameHasNoOwner") throw;
  }
  // For example, bus id X and owner ":1.42" give "X :1.42". Without an owner the result is empty,
  // so no stored id can match.
  co_return owner->empty() ? std::string() : *id + " " + *owner;
}

Async<bool> serverHasActions(std::shared_ptr<DBusConnection> bus) {
  auto has = std::make_shared<bool>(false);
  co_await bus->callAsync(
      {kService, kPath, kInterface, "GetCapabilities"}, {},
      [has](sd_bus_message* m) {
        // read_strv allocates the array and every string; the loop visits each string to free it
        // even after "actions" has been found.
        char** caps = nullptr;
        if (int r = sd_bus_message_read_strv(m, &caps); r < 0) return r;
        for (char** c = caps; c && *c; ++c) {
          *has = *has || std::string_view(*c) == "actions";
          std::free(*c);
        }
        std::free(caps);
        return 0;
      },
      kCallLimit);
  co_return *has;
}

}  // namespace

void SystemNotificationCenter::State::loadLocked() {
  // The flag is set first, so a missing or damaged file is read only once, not on every add.
  if (loaded) return;
  loaded = true;
  if (!options.idsFile) return;
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(options.idsFile->c_str(), &text, &length, nullptr)) return;
  // Parsing without exceptions gives a discarded value for bad JSON, and that fails the is_object
  // check below.
  const auto doc = nlohmann::json::parse(std::string_view(text, length), nullptr, false);
  g_free(text);
  // An unreadable file only means no notification gets replaced.
  if (!doc.is_object() || !doc.contains("server") || !doc["server"].is_string() || !doc.contains("ids") ||
      !doc["ids"].is_object()) {
    return;
  }
  server = doc["server"].get<std::string>();
  for (const auto& [identifier, id] : doc["ids"].items()) {
    // Ids that are negative, non-integer or above UINT32_MAX are skipped one by one; the rest
    // still load.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() <= UINT32_MAX) ids[identifier] = id.get<std::uint32_t>();
  }
}

void SystemNotificationCenter::State::saveLocked() {
  if (!options.idsFile) return;
  nlohmann::json doc = {{"server", server}, {"ids", ids}};
  const std::string text = doc.dump();
  GError* error = nullptr;
  // CONSISTENT writes a temporary file and renames it over the old one, with mode 0600. A failure
  // is only logged, so add still succeeds.
  if (!g_file_set_contents_full(options.idsFile->c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    log.log("ids-file", LogLevel::error, NotificationLogTexts::idsNotSaved, priv(error ? error->message : ""));
    if (error) g_error_free(error);
  }
}

SystemNotificationCenter::SystemNotificationCenter(std::shared_ptr<DBusConnection> sessionBus, Logger notificationsLog)
    : SystemNotificationCenter(std::move(sessionBus), std::move(notificationsLog), Options{}) {}

SystemNotificationCenter::SystemNotificationCenter(std::shared_ptr<DBusConnection> sessionBus, Logger notificationsLog,
                                                   Options options)
    : bus_(std::move(sessionBus)), state_(std::make_shared<State>(std::move(notificationsLog), std::move(options))) {
  // The handlers hold only a weak pointer, so a subscription does not keep State alive; after the
  // center is gone, signals are ignored.
  std::weak_ptr<State> weak = state_;
  try {
    // If this subscribe throws, the closed subscription below is never made.
    actions_ = bus_->subscribe({kService, kPath, kInterface, "ActionInvoked", {}}, [weak](sd_bus_message* m) {
      std::uint32_t id = 0;
      const char* action = nullptr;
      if (int r = sd_bus_message_read(m, "us", &id, &action); r < 0) return r;
      if (auto state = weak.lock()) onAction(state, id, action);
      return 0;
    });
    closed_ = bus_->subscribe({kService, kPath, kInterface, "NotificationClosed", {}}, [weak](sd_bus_message* m) {
      std::uint32_t id = 0;
      std::uint32_t reason = 0;
      if (int r = sd_bus_message_read(m, "uu", &id, &reason); r < 0) return r;
      if (auto state = weak.lock()) onClosed(state, id);
      return 0;
    });
  } catch (const DBusError& e) {
    // Clicks are not seen; notifications still go out.
    state_->log.log("unreachable", LogLevel::error, NotificationLogTexts::serviceMissing, priv(e.what()));
  }
}

void SystemNotificationCenter::setOpenHandler(std::function<void()> open) {
  std::lock_guard lk(state_->mu);
  state_->open = std::move(open);
}

void SystemNotificationCenter::onAction(const std::shared_ptr<State>& state, std::uint32_t id,
                                        const std::string& action) {
  std::function<void()> open;
  {
    std::lock_guard lk(state->mu);
    bool ours = false;
    // Any stored identifier whose id matches makes the notification ours; ids from other
    // applications are ignored.
    for (const auto& [identifier, shown] : state->ids) ours = ours || shown == id;
    if (!ours || action != kDefaultAction) return;
    // The handler is copied under the lock and called after it is released, so the handler may
    // call setOpenHandler without deadlock.
    open = state->open;
  }
  if (open) open();
}

void SystemNotificationCenter::onClosed(const std::shared_ptr<State>& state, std::uint32_t id) {
  std::lock_guard lk(state->mu);
  const auto before = state->ids.size();
  // Only a change is saved, so closings of other applications' notifications do not rewrite the
  // file.
  std::erase_if(state->ids, [id](const auto& entry) { return entry.second == id; });
  if (state->ids.size() != before) state->saveLocked();
}

Async<bool> SystemNotificationCenter::requestAuthorization(NotificationAuthorizationOptions) {
  // The members are copied into the coroutine frame so that it keeps them alive even if the center
  // is destroyed while it waits.
  auto bus = bus_;
  auto state = state_;
  try {
    // The call only checks that a server answers; its reply is ignored.
    co_await bus->callAsync({kService, kPath, kInterface, "GetServerInformation"}, {}, {}, kCallLimit);
  } catch (const DBusError& e) {
    if (!e.unreachable()) throw;
    state->log.log("unreachable", LogLevel::error, NotificationLogTexts::serviceMissing, priv(e.what()));
    co_return false;
  }
  co_return true;
}

Async<void> SystemNotificationCenter::add(NotificationRequest request) {
  auto bus = bus_;
  auto state = state_;
  // Shared with the reply callback, which writes the id the server returns.
  auto id = std::make_shared<std::uint32_t>(0);
  std::string server;
  try {
    server = co_await currentServer(bus);
    std::uint32_t replaces = 0;
    {
      std::lock_guard lk(state->mu);
      state->loadLocked();
      // replaces stays 0, which the protocol treats as a new notification, when no one owns the
      // name, the server changed, or the identifier has no id.
      if (!server.empty() && server == state->server) {
        if (auto it = state->ids.find(request.identifier); it != state->ids.end()) replaces = it->second;
      }
    }
    // Asked before every notification: the server may have been replaced.
    const bool actions = !server.empty() && co_await serverHasActions(bus);
    const std::string entry = state->options.desktopEntry;
    co_await bus->callAsync(
        {kService, kPath, kInterface, "Notify"},
        [request, replaces, actions, entry](sd_bus_message* m) {
          const std::string app(DesktopTexts::applicationName);
          int r = sd_bus_message_append(m, "susss", app.c_str(), replaces, entry.c_str(), request.title.c_str(),
                                        request.body.c_str());
          if (r >= 0) {
            const std::string label(DesktopTexts::openAction);
            // Actions are key/label pairs, so the one "default" action is two strings; without
            // action support the array is empty.
            r = actions ? sd_bus_message_append(m, "as", 2, kDefaultAction, label.c_str())
                        : sd_bus_message_append(m, "as", 0);
          }
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
          // The hint is left out when no desktop entry was configured.
          if (r >= 0 && !entry.empty()) r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", entry.c_str());
          if (r >= 0 && request.defaultSound) r = sd_bus_message_append(m, "{sv}", "sound-name", "s", kDefaultSound);
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r >= 0) r = sd_bus_message_append(m, "i", -1);  // the desktop's own display time
          return r;
        },
        [id](sd_bus_message* m) { return sd_bus_message_read(m, "u", id.get()); }, kCallLimit);
    // A server started by this very call is known only now.
    if (server.empty()) server = co_await currentServer(bus);
  } catch (const DBusError& e) {
    if (!e.unreachable()) throw;
    state->log.log("unreachable", LogLevel::error, NotificationLogTexts::serviceMissing, priv(e.what()));
    co_return;
  }
  std::lock_guard lk(state->mu);
  // Ids from an earlier server mean nothing to the new one, so all of them are dropped before the
  // new id is stored.
  if (server != state->server) {
    state->server = server;
    state->ids.clear();
  }
  state->ids[request.identifier] = *id;
  state->saveLocked();
}

}  // namespace kv
