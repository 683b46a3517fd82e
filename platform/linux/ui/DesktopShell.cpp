/*
 * Owns the application's windows and tray icon and wires them to the model through one shared
 * `ShellCommands`. The tray icon is made in the constructor, while the main window, the settings
 * window and the panel are each created on first use and kept afterwards. A single-shot timer
 * re-polls the tray host, and each `checkTray` arms the next poll, so polling runs as a chain that
 * speeds up or slows down with time since `start`. The tray's and panel's action lambdas capture
 * `this`. The destructor therefore stops the timer and destroys the views before members the views
 * depend on.
 */
#include "platform/linux/ui/DesktopShell.h"

#include "platform/linux/ui/Look.h"
#include "platform/linux/ui/MainWindow.h"
#include "platform/linux/ui/SettingsWindow.h"
#include "platform/linux/ui/ShellCommands.h"
#include "platform/linux/ui/TrayHost.h"
#include "platform/linux/ui/TrayIcon.h"
#include "platform/linux/ui/UpdateCheckWatch.h"
#include "ui/WindowCopy.h"

namespace kv {

DesktopShell::DesktopShell(std::shared_ptr<AppModel> model, Look& look, std::shared_ptr<TrayHost> trayHost,
                           std::function<void()> quit, Options options)
    : model_(std::move(model)), look_(look), trayHost_(std::move(trayHost)), quit_(std::move(quit)),
      options_(std::move(options)), commands_(std::make_unique<ShellCommands>(model_)),
      updates_(std::make_unique<UpdateCheckWatch>(model_->dependencies().updater, model_->executor())) {
  // The third tray action calls the quit path only when one was given, so an empty `quit` makes
  // that tray action do nothing.
  tray_ = std::make_unique<TrayIcon>(*commands_, *updates_, look_, glyphs_,
                                     TrayActions{[this] { openMainWindow(); }, [this](QPoint at) { openPanel(at); },
                                                 [this] {
                                                   if (quit_) quit_();
                                                 }});
  // Single-shot, because `checkTray` restarts the timer with a freshly chosen interval each round.
  trayTimer_.setSingleShot(true);
  connect(&trayTimer_, &QTimer::timeout, this, [this] { checkTray(); });
}

DesktopShell::~DesktopShell() {
  // Stopped first, so a pending timeout cannot run `checkTray` while the members are being
  // destroyed.
  trayTimer_.stop();
  // The views unsubscribe from the model before the commands go.
  panel_.reset();
  settings_.reset();
  main_.reset();
  tray_.reset();
}

void DesktopShell::start() {
  // Runs at most once. A test host gets no tray polling and no window.
  if (started_ || options_.isTestHost) return;
  started_ = true;
  // The start of tray polling, against which `checkTray` switches from the fast interval to the
  // slow one.
  trayLookingSince_ = std::chrono::steady_clock::now();
  checkTray();
  // A launch stays quiet only if the model has started and was launched as a login item; otherwise
  // the main window opens.
  const bool quietLaunch = model_->hasStarted() && model_->launchedAsLoginItem();
  if (!quietLaunch) {
    openMainWindow();
    // What the launch could not set up matters more than where the icon is.
    std::string problems;
    // Problems are joined with single spaces: {"A", "B"} becomes "A B". Any problem replaces the
    // tray hint.
    for (const auto& problem : model_->launchProblems()) problems += (problems.empty() ? "" : " ") + problem;
    if (!problems.empty()) model_->showNotice(problems);
    else if (!trayShown()) model_->showNotice(std::string(WindowCopy::noTrayHint));
  }
}

void DesktopShell::checkTray() {
  const bool host = trayHost_->available();
  // The icon is shown when a host is present and either the icon is not shown or no host was seen
  // on the previous check. For example, a host missing on one poll and present on the next gets
  // the icon again.
  if (host && (!trayShown() || !hostSeen_)) tray_->show();
  hostSeen_ = host;
  const auto looking = std::chrono::steady_clock::now() - trayLookingSince_;
  // With the default options, a check 30 s after `start` waits 2000 ms; a check 130 s after
  // `start` waits 15000 ms.
  trayTimer_.start(looking < options_.trayRetryFastFor ? options_.trayRetryFast : options_.trayRetrySlow);
}

bool DesktopShell::trayShown() const { return tray_ && tray_->isShown(); }

MainWindow* DesktopShell::mainWindow() {
  if (!main_) {
    // The settings callback captures `this`, and the window is destroyed in `~DesktopShell` before
    // the commands it was given.
    main_ = std::make_unique<MainWindow>(model_, *commands_, look_, [this] { openSettings(); },
                                         options_.accountFullName);
  }
  return main_.get();
}

SettingsWindow* DesktopShell::settingsWindow() {
  if (!settings_) settings_ = std::make_unique<SettingsWindow>(model_, *commands_, *updates_);
  return settings_.get();
}

StatusPanel* DesktopShell::panel() {
  if (!panel_) {
    panel_ = std::make_unique<StatusPanel>(*commands_, *updates_,
                                           PanelActions{[this] { openMainWindow(); },
                                                        [this] {
                                                          // The panel is closed before the quit path runs.
                                                          if (panel_) panel_->close();
                                                          if (quit_) quit_();
                                                        }},
                                           options_.panelPlacement);
  }
  return panel_.get();
}

void DesktopShell::openMainWindow() { mainWindow()->present(); }

void DesktopShell::openSettings() { settingsWindow()->present(); }

void DesktopShell::openPanel(QPoint anchor) { panel()->open(anchor); }

void DesktopShell::activate() {
  // The main window wins over the settings window, and only the first visible one is raised.
  // Nothing happens when neither is visible.
  for (QWidget* window : {static_cast<QWidget*>(main_.get()), static_cast<QWidget*>(settings_.get())}) {
    if (window && window->isVisible()) {
      window->raise();
      window->activateWindow();
      return;
    }
  }
}

// Uses the same preference order as `activate`. Null means the dialog has no parent.
QWidget* DesktopShell::dialogParent() const {
  if (main_ && main_->isVisible()) return main_.get();
  if (settings_ && settings_->isVisible()) return settings_.get();
  return nullptr;
}

}  // namespace kv
