#pragma once
// The tray icon's menu, which desktops of the AppIndicator kind open on any
// click (and which every desktop offers on a right click):
//   the status line and its detail (not clickable); the primary action
//   ("Pause", "Resume", "Sync now"); "Open Kelvane";
//   the connection (not clickable); "Sync automatically" with "Every hour",
//   "Nightly" and "Only when I ask", the current one checked;
//   "Verify archive" (disabled while a sync or a verification runs, with
//   the reason on a line under it); "Check for updates…" (while a check may
//   start); "Quit" (through the confirmation while something runs).
// Rebuilt from the model whenever a field changes.
#include <QMenu>
#include <functional>

#include "app/model/AppModel.h"

namespace kv {

class ShellCommands;
class UpdateCheckWatch;

class TrayMenu final : public QMenu {
  Q_OBJECT
 public:
  TrayMenu(ShellCommands& commands, UpdateCheckWatch& updates, std::function<void()> openMainWindow,
           std::function<void()> quit, QWidget* parent = nullptr);
  ~TrayMenu() override;

  QAction* statusAction() const { return status_; }
  QAction* detailAction() const { return detail_; }
  QAction* primaryAction() const { return primary_; }
  QAction* openAction() const { return open_; }
  QAction* connectionAction() const { return connection_; }
  QMenu* scheduleMenu() const { return schedule_; }
  QAction* verifyAction() const { return verify_; }
  QAction* verifyHelpAction() const { return verifyHelp_; }
  QAction* updatesAction() const { return updates_; }
  QAction* quitAction() const { return quit_; }

 private:
  void refresh();

  ShellCommands& commands_;
  UpdateCheckWatch& updateWatch_;
  AppModel::Subscription subscription_;
  QAction* status_;
  QAction* detail_;
  QAction* primary_;
  QAction* open_;
  QAction* connection_;
  QMenu* schedule_;
  QAction* verify_;
  QAction* verifyHelp_;
  QAction* updates_;
  QAction* quit_;
};

}  // namespace kv
