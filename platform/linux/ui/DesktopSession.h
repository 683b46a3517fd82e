#pragma once
// The desktop front end put together: the look (following the desktop
// portal's preferences), the interface services the model is composed with,
// and, once the model exists, the windows and the tray (DesktopShell).
//
// Order of use, on the interface thread after the QApplication exists:
// construct, hand `interface()` to the composition, `attach` the model and
// the quit path, launch the model, then `start`.
#include <functional>
#include <memory>

#include "app/model/AppModel.h"

namespace kv {

class DesktopInterfaceServices;
class DesktopShell;
class Look;

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();

  // A display to show windows on: the platform Qt was told to use
  // (QT_QPA_PLATFORM), a Wayland compositor's socket, or an X server that
  // accepts a connection.
  static bool displayAvailable();

  std::shared_ptr<DesktopInterfaceServices> interface() const { return interface_; }
  void attach(std::shared_ptr<AppModel> model, std::function<void()> quit, bool isTestHost);
  void start();
  DesktopShell* shell() const { return shell_.get(); }
  Look& look() const { return *look_; }

 private:
  std::unique_ptr<Look> look_;
  std::shared_ptr<DesktopInterfaceServices> interface_;
  std::unique_ptr<DesktopShell> shell_;
};

}  // namespace kv
