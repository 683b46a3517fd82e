// The shared store suite against the Secret Service: gnome-keyring-daemon in a
// private D-Bus session with HOME and the XDG folders in a temp folder (never
// the machine's real keyring). Skipped when the daemon is not installed.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "identity/KeychainCredentialStore.h"
#include "identity/KeychainError.h"
#include "identity/KeychainGenericItem.h"
#include "identity/KeychainTokenStore.h"
#include "platform/linux/identity/SecretServiceKeychain.h"
#include "tests/identity/suite/KeychainStoreSuite.h"

// Passed to posix_spawnp, so the session inherits the HOME, XDG and bus variables as this process
// set them.
extern char** environ;

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits PATH on ':' and checks each folder for an executable with that name; a fixed list is used
// when PATH is unset. The loop runs while start <= size, so a trailing empty entry is also
// checked, and an empty entry checks "/program".
bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The keyring daemon on a private bus, for the life of the test process.
class PrivateKeyring {
 public:
  // Started on first use and shared by every test in the process; the static's destructor stops
  // the daemon at exit.
  static PrivateKeyring& instance() {
    static PrivateKeyring keyring;
    return keyring;
  }
  bool running() const { return running_; }
  const std::string& problem() const { return problem_; }

  // Locks every collection, as a screen lock or a logout would.
  bool lock() {
    // Any GError is passed to failed, which records a test failure and returns false.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service) return failed(error);
    GList* collections = secret_service_get_collections(service);
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    return error ? failed(error) : true;
  }

  // Unlocks every collection with the keyring's password. There is no
  // prompter on the private bus, so this goes through the daemon's own
  // password interface, over a plain (unencrypted) session of this connection.
  bool unlock() {
    // OpenSession with the "plain" algorithm returns (variant output, session path). Each secret
    // is (session, empty parameters, password bytes, content type), and the password is the one
    // the spawn script piped to the daemon with --unlock. The loop stops at the first collection
    // that fails.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return failed(error);
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    bool ok = opened != nullptr;
    if (opened) {
      GVariant* output = nullptr;
      const char* session = nullptr;
      g_variant_get(opened, "(v&o)", &output, &session);
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
      GList* collections = service ? secret_service_get_collections(service) : nullptr;
      for (GList* c = collections; c && ok; c = c->next) {
        const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(c->data));
        GVariant* secret = g_variant_new("(o@ay@ays)", session,
                                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "pw", 2, 1), "text/plain");
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", path, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (r) g_variant_unref(r);
        ok = r != nullptr;
      }
      g_list_free_full(collections, g_object_unref);
      if (service) g_object_unref(service);
      g_variant_unref(output);
      g_variant_unref(opened);
    }
    g_object_unref(bus);
    return ok ? true : failed(error);
  }

  ~PrivateKeyring() { stop(); }

 private:
  PrivateKeyring() {
    if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon")) {
      problem_ = "dbus-run-session or gnome-keyring-daemon is not installed";
      return;
    }
    // The folder name carries the pid, so separate test processes do not share a keyring;
    // leftovers from an earlier run with the same pid are removed.
    root_ = fs::temp_directory_path() / ("kelvane-keyring-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (auto d : {"home", "data", "runtime", "config"}) fs::create_directories(root_ / d);
    // Only the owner may use the runtime folder.
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // This process too: libsecret and anything it starts stay inside the temp folder.
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // The bus address is written to a .tmp file and then renamed, so the waiting loop never reads
    // a half-written address. The daemon starts unlocked with the same password unlock uses later,
    // and exec sleep keeps the private bus alive for up to 600 seconds.
    fs::path addr = root_ / "bus-address";
    std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + addr.string() + ".tmp' && mv '" + addr.string() +
                         ".tmp' '" + addr.string() +
                         "'; printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                         "exec sleep 600";
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With pgroup 0 the child leads a new process group, so stop can signal the whole session
    // through -session_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string prog = "dbus-run-session", dashes = "--", sh = "sh", c = "-c";
    char* argv[] = {prog.data(), dashes.data(), sh.data(), c.data(), script.data(), nullptr};
    int rc = ::posix_spawnp(&session_, "dbus-run-session", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      problem_ = "could not start dbus-run-session";
      session_ = 0;
      return;
    }
    // One 15-second deadline covers all three waits below, not each one.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!fs::exists(addr) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::string address;
    // Reads the first whitespace-delimited word; it stays empty if the file never appeared.
    std::ifstream(addr) >> address;
    if (address.empty()) {
      problem_ = "the private bus did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The bus can exist before the Secret Service answers on it.
    while (!SecretServiceKeychain::available() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    // The daemon owns its name once it is ready to answer.
    while (daemonPid() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    running_ = daemonPid() != 0;
    if (!running_) problem_ = "gnome-keyring-daemon did not take its name on the private bus";
  }

  // The daemon forks away from us, so it is found through the bus.
  pid_t daemonPid() const {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", "org.freedesktop.secrets"), nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    pid_t pid = 0;
    if (r) {
      guint32 p = 0;
      g_variant_get(r, "(u)", &p);
      pid = static_cast<pid_t>(p);
      g_variant_unref(r);
    }
    g_object_unref(bus);
    return pid;
  }

  void stop() {
    // The daemon is signalled on its own, because the group signal below only reaches processes
    // still in the session's group.
    if (pid_t daemon = running_ ? daemonPid() : 0; daemon > 0) ::kill(daemon, SIGTERM);
    running_ = false;
    if (session_ > 0) {
      ::kill(-session_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + 5s;
      int status = 0;
      // Polls for up to 5 seconds, then kills the group outright and reaps the session.
      while (::waitpid(session_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(-session_, SIGKILL);
          ::waitpid(session_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      session_ = 0;
    }
    if (!root_.empty()) {
      std::error_code ec;
      // The error_code form keeps a cleanup failure from throwing out of the destructor.
      fs::remove_all(root_, ec);
    }
  }

  // Records the GError as a test failure and frees it; always returns false so callers can return
  // it directly.
  bool failed(GError* error) {
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    return false;
  }

  fs::path root_;
  pid_t session_ = 0;
  bool running_ = false;
  std::string problem_;
};

// Returns nullptr when the daemon is not running. The keyring lives for the whole process, so
// items that earlier tests may have left are removed first.
std::shared_ptr<KeychainService> freshSecretService() {
  auto& keyring = PrivateKeyring::instance();
  if (!keyring.running()) return nullptr;
  auto keychain = std::make_shared<SecretServiceKeychain>();
  // The items the suite uses; earlier tests of this process may have left some.
  for (const char* service : {"net.kelvane.Kelvane.tests", "net.kelvane.Kelvane"}) {
    for (const char* account : {"oidc-tokens", "nas-config"}) keychain->remove(genericItemQuery({service, account}));
  }
  keychain->remove(KeychainQuery{KeychainItemClass::internetPassword, {{"server", "kelvane.nas"}, {"protocol", "smb"}}});
  return keychain;
}

// Runs the shared store suite once against this backend.
INSTANTIATE_TEST_SUITE_P(SecretService, KeychainStoreSuite,
                         ::testing::Values(KeychainBackend{"SecretService", freshSecretService}), backendName);

TEST(SecretServiceKeychain, LockedOrMissingItemsReportTheirCodes) {
  auto keychain = freshSecretService();
  if (!keychain) GTEST_SKIP() << PrivateKeyring::instance().problem();
  KeychainMatch match;
  // findOne, remove and update on an absent item all report not found.
  EXPECT_EQ(keychain->findOne(genericItemQuery({"net.kelvane.Kelvane.tests", "absent"}), match), kKeychainItemNotFound);
  EXPECT_EQ(keychain->remove(genericItemQuery({"net.kelvane.Kelvane.tests", "absent"})), kKeychainItemNotFound);
  EXPECT_EQ(keychain->update(genericItemQuery({"net.kelvane.Kelvane.tests", "absent"}), "x"), kKeychainItemNotFound);
}

TEST(SecretServiceKeychain, LockedKeyringFailsEveryCallAndNothingIsRemembered) {
  auto keychain = freshSecretService();
  if (!keychain) GTEST_SKIP() << PrivateKeyring::instance().problem();
  const OIDCTokens tokens{"at", "rt", fromReferenceSeconds(100)};
  const NASCredentials login{"alice", "secret"};
  // Saved before the keyring is locked, so the final loads can show the data survived.
  KeychainTokenStore(keychain, {"net.kelvane.Kelvane.tests", "oidc-tokens"}).save(tokens);
  KeychainCredentialStore(keychain).save(login);

  auto& keyring = PrivateKeyring::instance();
  ASSERT_TRUE(keyring.lock());
  // Unlocks on every exit path, including a failed ASSERT, so later tests in this process find the
  // keyring open.
  struct UnlockAtEnd {
    ~UnlockAtEnd() { PrivateKeyring::instance().unlock(); }
  } unlockAtEnd;

  KeychainTokenStore tokenStore(keychain, {"net.kelvane.Kelvane.tests", "oidc-tokens"});
  KeychainCredentialStore loginStore(keychain);
  struct Call {
    const char* name;
    std::function<void()> run;
  };
  const Call calls[] = {
      {"token load", [&] { tokenStore.load(); }},
      {"token save", [&] { tokenStore.save(OIDCTokens{"other", std::nullopt, fromReferenceSeconds(1)}); }},
      {"token delete", [&] { tokenStore.remove(); }},
      {"login load", [&] { loginStore.load(); }},
      {"login save", [&] { loginStore.save({"bob", "other"}); }},
      {"login delete", [&] { loginStore.remove(); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    try {
      call.run();
      ADD_FAILURE() << "a locked keyring must fail the call";
    } catch (const KeychainError& e) {
      // Every call, loads included, fails with the interaction-not-allowed status while the
      // keyring is locked.
      EXPECT_EQ(e.status(), kKeychainInteractionNotAllowed);
    }
  }
  // The failed calls left the stores' memos unchecked, so nothing from the locked period is reused
  // after unlocking.
  EXPECT_TRUE(tokenStore.memo().isUnchecked());
  EXPECT_TRUE(loginStore.memo().isUnchecked());

  // Once unlocked, the same stores read what was there all along.
  ASSERT_TRUE(keyring.unlock());
  EXPECT_EQ(tokenStore.load(), tokens);
  EXPECT_EQ(loginStore.load(), login);
}

// The production items as the Secret Service stores them: the schema names
// and attributes are what finds a user's sign-in and login again after an
// update, so they must never change.
TEST(SecretServiceKeychain, ProductionItemsKeepTheirSchemaAndAttributes) {
  auto keychain = freshSecretService();
  if (!keychain) GTEST_SKIP() << PrivateKeyring::instance().problem();
  // These stores use their default item names, the ones the lookups below search for.
  KeychainTokenStore(keychain).save(OIDCTokens{"at", "rt", fromReferenceSeconds(100)});
  KeychainCredentialStore(keychain).save({"alice", "secret"});

  // With flags 0 (no SECRET_SCHEMA_DONT_MATCH_NAME), libsecret also matches on the schema name, so
  // these lookups find only items stored under exactly these names and attributes.
  static const SecretSchema generic = {"net.kelvane.Kelvane.GenericPassword",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, {}}},
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  static const SecretSchema internet = {"net.kelvane.Kelvane.InternetPassword",
                                        SECRET_SCHEMA_NONE,
                                        {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, {}}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(&generic, nullptr, &error, "service", "net.kelvane.Kelvane", "account",
                                              "oidc-tokens", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(stored, nullptr);
  // The token item holds JSON, and the access token is stored under the accessToken key.
  EXPECT_NE(std::string(stored).find("\"accessToken\":\"at\""), std::string::npos);
  secret_password_free(stored);
  stored = secret_password_lookup_sync(&internet, nullptr, &error, "server", "kelvane.nas", "protocol", "smb",
                                       "account", "alice", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(stored, nullptr);
  // The login item holds the password as given, and the user name is kept as the account
  // attribute.
  EXPECT_STREQ(stored, "secret");
  secret_password_free(stored);
}

}  // namespace
}  // namespace kv::test
