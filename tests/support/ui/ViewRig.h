#pragma once
// The real windows, panel and tray over the application model on its test
// composition (ModelRig: doubles on one test loop with the manual clock), on
// the QApplication of the test binary (offscreen, see ViewTestMain.cpp): the
// look over fixed desktop preferences (reduced motion, so every change shows
// at once), a tray host and an updater the test switches, and the shell
// with its quit counted. The model's interface services are the desktop's
// for the windows and a recording double for the rest (ViewInterfaceServices).
//
// A test prepares the doubles through `rig`, calls build() and launch(),
// then drives the model through `rig` and the views through Qt (QTest), and
// calls settle() to let both run.
#include <QCoreApplication>
#include <memory>

#include "platform/linux/ui/DesktopInterfaceServices.h"
#include "platform/linux/ui/DesktopShell.h"
#include "platform/linux/ui/Look.h"
#include "tests/app/model/ModelRig.h"
#include "tests/support/ui/FixedDesktopPreferences.h"
#include "tests/support/ui/SwitchedTrayHost.h"
#include "tests/support/ui/SwitchedUpdater.h"

namespace kv::test {

class ViewRig {
 public:
  ViewRig();
  ~ViewRig();

  // The model over the doubles, and the shell over the model.
  std::shared_ptr<AppModel> build(DesktopShell::Options options = {});
  // The model's launch to its end, then the shell's.
  void launch();
  // Runs the test loop and Qt's events until both are idle.
  void settle();

  // The stored state of a user who finished setup: Photos (the folder)
  // allowed, signed in, a Synology login saved, started.
  void returningUser();

  ModelRig rig;
  std::shared_ptr<FixedDesktopPreferences> preferences = std::make_shared<FixedDesktopPreferences>();
  std::unique_ptr<Look> look;
  std::shared_ptr<SwitchedTrayHost> trayHost = std::make_shared<SwitchedTrayHost>();
  // When set, the shell asks this host instead (the desktop's own, in the
  // tray suite).
  std::shared_ptr<TrayHost> desktopTrayHost;
  std::shared_ptr<SwitchedUpdater> updater = std::make_shared<SwitchedUpdater>();
  std::shared_ptr<DesktopInterfaceServices> desktopServices;
  std::unique_ptr<DesktopShell> shell;
  std::shared_ptr<AppModel> model;
  int quits = 0;
};

}  // namespace kv::test
