// The entry of the tray suite: a private D-Bus bus as the session bus and an
// X server of its own, both made before the QApplication (Qt reads both
// once), then GoogleTest. Each test runs in a process of its own (CTest runs
// them one by one), because Qt decides once per process whether a
// StatusNotifier host is there.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "tests/ui/tray/TrayPeers.h"

namespace kv::test {
TrayPeers* trayPeers = nullptr;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("QT_QPA_PLATFORMTHEME", "", 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  auto peers = std::make_unique<kv::test::TrayPeers>();
  kv::test::trayPeers = peers.get();
  if (!peers->ready()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int status = 0;
  {
    QApplication application(argc, argv);
    status = RUN_ALL_TESTS();
  }
  peers.reset();
  return status;
}
