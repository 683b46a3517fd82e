// The entry of the view suites: a QApplication on the offscreen platform
// (unless the environment names another, as the tray suite's X server does)
// made before any test, then GoogleTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Our own fonts and palette only: no desktop theme plugin.
  ::setenv("QT_QPA_PLATFORMTHEME", "", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
