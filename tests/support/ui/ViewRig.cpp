/*
 * Sets up the view test rig and takes it down again. The look and the desktop services exist from
 * construction, the shell exists only after build(), and teardown detaches the shell before
 * destroying it and then the look.
 */
#include "tests/support/ui/ViewRig.h"

#include <QApplication>

#include "app/composition/UserDefaults.h"
#include "tests/support/ui/ViewInterfaceServices.h"

namespace kv::test {

ViewRig::ViewRig() {
  look = std::make_unique<Look>(preferences);
  desktopServices = std::make_shared<DesktopInterfaceServices>(*look);
  rig.interfaceServices = std::make_shared<ViewInterfaceServices>(desktopServices, rig.interface);
}

ViewRig::~ViewRig() {
  // The views stop observing before the model shuts down.
  desktopServices->attach(nullptr);
  shell.reset();
  // Drains pending Qt events before the look, which the shell and the desktop services were built
  // over, goes away.
  QCoreApplication::processEvents();
  look.reset();
}

std::shared_ptr<AppModel> ViewRig::build(DesktopShell::Options options) {
  rig.updater = updater;
  model = rig.build();
  std::shared_ptr<TrayHost> host = desktopTrayHost ? desktopTrayHost : trayHost;
  // The quit callback only counts, so a test can check for quits without the process ending.
  shell = std::make_unique<DesktopShell>(model, *look, host, [this] { ++quits; }, std::move(options));
  desktopServices->attach(shell.get());
  return model;
}

void ViewRig::launch() {
  rig.launch();
  shell->start();
  settle();
}

void ViewRig::settle() {
  // Runs a fixed five rounds, each running the test loop and then Qt, so work that one side posts
  // for the other is carried forward a few hops.
  for (int i = 0; i < 5; ++i) {
    rig.settle();
    QCoreApplication::processEvents();
  }
}

void ViewRig::returningUser() {
  rig.defaults->set(DefaultsKey::hasStarted, true);
  rig.defaults->set("libraryPath", "/home/anna/Pictures");
  rig.photos->setAuthorization(PhotoAuthorization::authorized);
  rig.auth->signedIn = true;
  rig.credentials->value = NASCredentials{"anna", "saved-pass"};
}

}  // namespace kv::test
