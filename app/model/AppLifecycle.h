#pragma once
// The application's life as the model sees it: launch, reopen and quit.
// The front end (the Qt application, the headless binary) calls these on the
// main executor from its own events — the application starting, the user
// opening it again, a quit from the menu, SIGTERM.
//
//   launch()   unless this process is a test host: records whether the
//              login item started the process, applies the stored
//              appearance ("appearance": light, dark, anything else follows
//              the desktop) and bootstraps the model.
//   reopen()   asks for the main window; answers false (nothing else to do).
//   quit()     true when the process may end now, false when the quit is
//              called off:
//                - a test host ends at once (no shutdown);
//                - a quit while another one is being asked or shut down is
//                  called off (the first one goes on);
//                - while a sync or a verification runs, the user is asked
//                  "Quit Kelvane?" (after bringing the application forward);
//                  anything but "Quit" calls it off;
//                - then the model shuts down (bounded by its deadline) and
//                  the answer is true.
#include <memory>

#include "app/model/AppModel.h"

namespace kv {

class AppLifecycle {
 public:
  AppLifecycle(std::shared_ptr<AppModel> model, bool isTestHost);

  void launch(bool asLoginItem = false);
  bool reopen();
  Async<bool> quit();

  bool isShuttingDown() const { return isShuttingDown_; }
  const std::shared_ptr<AppModel>& model() const { return model_; }

 private:
  std::shared_ptr<AppModel> model_;
  bool isTestHost_;
  bool isAsking_ = false;
  bool isShuttingDown_ = false;
};

// Whether the process environment selects the test-host composition
// (XCTestConfigurationFilePath is set).
bool isTestHostEnvironment();

}  // namespace kv
