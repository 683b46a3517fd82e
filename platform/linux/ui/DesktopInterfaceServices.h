#pragma once
// The interface services of the desktop front end (see InterfaceServices.h):
//   activation policy  nothing to switch on Linux desktops (an application
//                      with a tray icon and windows shows its windows in the
//                      task switcher while they are open); ignored
//   activateApp        brings the open window forward
//   openURL            the desktop's handler for the address
//   pasteboard         the clipboard
//   alert              a message box over the open window, buttons in the
//                      order given (the first is the default, the last
//                      answers Escape); closing it answers none
//   appearance         the look (at once)
//   main window        opens or raises it
//   photo folder       the desktop's folder chooser (the portal's, or Qt's);
//                      a folder given on the command line (--library) answers
//                      the first choice without a dialog
// Made before the windows (the composition needs it); the windows are
// attached when they exist, and a request for the main window that came
// earlier is carried out then. Interface thread only.
#include <QPointer>

#include <filesystem>
#include <optional>

#include "app/model/InterfaceServices.h"

namespace kv {

class DesktopShell;
class FolderChooser;
class Look;

class DesktopInterfaceServices final : public InterfaceServices {
 public:
  explicit DesktopInterfaceServices(Look& look);
  ~DesktopInterfaceServices() override;

  void attach(DesktopShell* shell);
  // The folder the next choice of the photo folder takes without asking.
  void answerNextFolderChoice(std::filesystem::path folder);

  void setActivationPolicy(ActivationPolicy policy) override;
  void activateApp() override;
  void openURL(const std::string& url) override;
  bool setPasteboardText(const std::string& text) override;
  Async<std::optional<std::size_t>> showAlert(AlertRequest request) override;
  void setAppearance(Appearance appearance) override;
  void openMainWindow() override;
  Async<std::optional<std::filesystem::path>> choosePhotoFolder(
      std::optional<std::filesystem::path> current) override;

 private:
  Look& look_;
  DesktopShell* shell_ = nullptr;
  bool mainWindowWanted_ = false;
  FolderChooser* chooser_;
  std::optional<std::filesystem::path> nextFolder_;
};

}  // namespace kv
