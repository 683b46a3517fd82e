#pragma once
// What the tray suite runs against: a private bus (the session bus of the
// process) and an X server, started once per process by the suite's entry;
// the StatusNotifier watcher is started on the bus by the tests that want a
// tray host.
#include <memory>
#include <string>

#include "tests/support/core/PrivateBus.h"
#include "tests/support/ui/PrivateDisplay.h"

namespace kv::test {

class TrayPeers {
 public:
  TrayPeers() {
    why_ = PrivateBus::missingPrerequisite();
    if (why_.empty()) why_ = PrivateDisplay::missingPrerequisite();
    if (!why_.empty()) return;
    try {
      bus = std::make_unique<PrivateBus>();
      bus->exportAddress();
      display = std::make_unique<PrivateDisplay>();
      display->exportDisplay();
    } catch (const std::exception& e) {
      why_ = e.what();
    }
  }
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<PrivateDisplay> display;

 private:
  std::string why_;
};

extern TrayPeers* trayPeers;

}  // namespace kv::test

// Skips a test when the peers could not start, except in CI, where it fails.
#define KV_REQUIRE_TRAY_PEERS()                                                                          \
  do {                                                                                                  \
    if (!::kv::test::trayPeers->ready()) {                                                              \
      const char* ci = std::getenv("CI");                                                               \
      if (ci && std::string(ci) == "true") FAIL() << "tray peers cannot run in CI: " << trayPeers->why(); \
      GTEST_SKIP() << "tray peers not run: " << trayPeers->why();                                       \
    }                                                                                                   \
  } while (false)
