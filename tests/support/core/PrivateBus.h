#pragma once
// A private D-Bus bus for the desktop adapters' peer tests: a dbus-daemon
// started by the test with a minimal configuration of our own (any name may
// be owned, any message sent, and no service folders, so nothing installed
// on the machine is ever started on it), listening on a socket in a temp
// folder, with python-dbusmock services on it.
//
// One bus serves as both the system and the session bus: `exportAddress`
// points DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS of this
// process at it (the destructor puts the old values back), and the mocks
// get the same.
//
// Started by the constructor, which throws std::runtime_error when the
// daemon does not answer within 20 seconds. The destructor ends the mocks
// and the daemon (each in its own process group) and removes the folder,
// also when a test fails.
//
// The bus starts nothing by itself except the services a test declares in
// its own service folder (`addServiceThatCannotStart`).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  void exportAddress();

  // Starts `python3 -m dbusmock --template <name>` (with `parameters` as its
  // JSON parameters when given) and waits until `busName` has an owner (at
  // most 30 s; throws std::runtime_error with the mock's output otherwise).
  void startTemplate(const std::string& templateName, const std::string& busName,
                     const std::string& parameters = {});
  // Starts a bare mock object: `busName` owning `path` with `interface` and
  // no methods of its own.
  void startBareMock(const std::string& busName, const std::string& path, const std::string& interface);
  // Starts `python3 -m dbusmock --template <file>` for a template of our own
  // (tests/support/core/dbusmock/<file>), with `parameters` as its JSON
  // parameters when given.
  void startOwnTemplate(const std::string& file, const std::string& busName, const std::string& parameters = {});
  // Makes `busName` activatable by a launcher that fails at once, as a
  // service the bus knows but cannot start (logind in a container).
  void addServiceThatCannotStart(const std::string& busName);

  // Ends the daemon and every mock, as a session that restarts its bus; then
  // starts a new daemon on the same address (with the same services
  // declared) and returns once it answers. Mocks are not started again.
  void restart();
  // Ends the daemon and every mock and leaves the bus down.
  void stopBus();
  // Starts the daemon again after stopBus().
  void startBus();

  // Why this machine cannot run the peer tests, or empty.
  static std::string missingPrerequisite();

 private:
  struct Child {
    pid_t pid = 0;
    std::string name;
    std::filesystem::path log;
  };

  Child spawn(const std::string& name, const std::vector<std::string>& argv);
  void waitForOwner(const Child& child, const std::string& busName);
  static void stop(Child& child);
  void startDaemon();

  std::filesystem::path dir_;
  std::string address_;
  Child daemon_;
  std::vector<Child> mocks_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

}  // namespace kv::test

// For a fixture's SetUp: skips the test when this machine cannot run the
// dbusmock peers, except in CI (CI=true), where the peer suites must run and
// the test fails instead.
#define KV_REQUIRE_DBUSMOCK()                                                                  \
  do {                                                                                        \
    if (auto why = ::kv::test::PrivateBus::missingPrerequisite(); !why.empty()) {            \
      const char* ci = std::getenv("CI");                                                     \
      if (ci && std::string(ci) == "true") FAIL() << "peer tests cannot run in CI: " << why; \
      GTEST_SKIP() << "peer tests not run: " << why;                                          \
    }                                                                                         \
  } while (false)
