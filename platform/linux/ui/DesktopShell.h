#pragma once
// The application's windows on the desktop, wired to the model: the main
// window, the settings window and the status panel (each made when first
// needed), and the tray icon, which appears as soon as the desktop has
// somewhere to show it.
//
// At launch (`start`, after the model's bootstrap; nothing in a test host)
// the main window opens unless this is a launch by the login item after
// setup (the application then stays in the tray). When the desktop shows no
// tray, the main window is the status home: a launch by hand says once, in
// the notice line, how to get the tray icon — unless the launch met
// problems (unreadable settings, identity disabled), which the notice line
// tells first. The tray is looked for again
// every 2 seconds for the first 2 minutes (a panel may come up after a
// login-item launch) and every 15 seconds after that, so an icon appears
// when the user turns on a tray later; a host that comes back (a restarted
// panel) is told of the icon again.
//
// `quit` is the application's quit path (the confirmation while something
// runs, then the orderly shutdown). Lives on the interface thread.
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "app/model/AppModel.h"
#include "platform/linux/ui/StatusPanel.h"
#include "platform/linux/ui/TrayGlyph.h"

namespace kv {

class Look;
class MainWindow;
class SettingsWindow;
class ShellCommands;
class TrayHost;
class TrayIcon;
class UpdateCheckWatch;

class DesktopShell final : public QObject {
  Q_OBJECT
 public:
  struct Options {
    bool isTestHost = false;
    // A popup beside the icon, or (Wayland) a small window.
    StatusPanel::Placement panelPlacement = StatusPanel::Placement::popup;
    std::chrono::milliseconds trayRetryFast{2000};
    std::chrono::milliseconds trayRetryFastFor{120000};
    std::chrono::milliseconds trayRetrySlow{15000};
    // The full name the greeting uses.
    std::string accountFullName;
  };

  DesktopShell(std::shared_ptr<AppModel> model, Look& look, std::shared_ptr<TrayHost> trayHost,
               std::function<void()> quit, Options options);
  ~DesktopShell() override;

  // The launch: the main window when due, the tray when there is one.
  void start();
  // Looks for a tray host now and shows the icon when there is one.
  void checkTray();

  void openMainWindow();
  void openSettings();
  void openPanel(QPoint anchor);
  // Brings the application's open window forward.
  void activate();

  MainWindow* mainWindow();
  SettingsWindow* settingsWindow();
  StatusPanel* panel();
  TrayIcon* tray() const { return tray_.get(); }
  bool trayShown() const;
  ShellCommands& commands() { return *commands_; }
  // A window of ours to hang dialogs on: the main window when it is shown.
  QWidget* dialogParent() const;

 private:
  std::shared_ptr<AppModel> model_;
  Look& look_;
  std::shared_ptr<TrayHost> trayHost_;
  std::function<void()> quit_;
  Options options_;
  std::unique_ptr<ShellCommands> commands_;
  std::unique_ptr<UpdateCheckWatch> updates_;
  TrayGlyphCache glyphs_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<SettingsWindow> settings_;
  std::unique_ptr<StatusPanel> panel_;
  QTimer trayTimer_;
  std::chrono::steady_clock::time_point trayLookingSince_;
  bool hostSeen_ = false;
  bool started_ = false;
};

}  // namespace kv
