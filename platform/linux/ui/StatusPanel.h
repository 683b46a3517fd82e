#pragma once
// The panel a click on the tray icon opens where the desktop sends the
// click to the application (KDE Plasma, XFCE): 300 wide, on `background`, a
// column 2 apart inset 10 —
//   the status block; a separator;
//   the primary row (Ctrl+P) and "Open Kelvane" (Ctrl+O); a separator;
//   the connection line; the schedule choice; a separator;
//   "Verify archive" (captioned with why it cannot start, disabled then),
//   "Check for updates…" (while a check may start), "Quit" (Ctrl+Q).
// Every row but Quit closes the panel first; commands are started and not
// waited for. The rows forget the pointer each time the panel opens.
//
// As a popup it closes when it loses the pointer's grab (a click outside);
// where a popup cannot be placed beside the icon (Wayland) it is a small
// ordinary window instead.
//
// A view of the model (through the shared commands); lives on the interface
// thread.
#include <QWidget>
#include <functional>
#include <memory>

#include "app/model/AppModel.h"

namespace kv {

class ConnectionLine;
class MenuRow;
class ScheduleButton;
class ShellCommands;
class StatusBlock;
class UpdateCheckWatch;

struct PanelActions {
  std::function<void()> openMainWindow;
  std::function<void()> quit;
};

class StatusPanel final : public QWidget {
  Q_OBJECT
 public:
  enum class Placement { popup, window };

  StatusPanel(ShellCommands& commands, UpdateCheckWatch& updates, PanelActions actions, Placement placement,
              QWidget* parent = nullptr);
  ~StatusPanel() override;

  // Opens the panel near `anchor` (a point on the screen; the popup keeps
  // inside the screen that holds it).
  void open(QPoint anchor);

  StatusBlock* statusBlock() const { return status_; }
  MenuRow* primaryRow() const { return primary_; }
  MenuRow* openRow() const { return open_; }
  ConnectionLine* connectionLine() const { return connection_; }
  ScheduleButton* scheduleButton() const { return schedule_; }
  MenuRow* verifyRow() const { return verify_; }
  MenuRow* updatesRow() const { return updates_; }
  MenuRow* quitRow() const { return quit_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  void closeThen(const std::function<void()>& action);

  ShellCommands& commands_;
  UpdateCheckWatch& updateWatch_;
  PanelActions actions_;
  AppModel::Subscription subscription_;
  StatusBlock* status_;
  MenuRow* primary_;
  MenuRow* open_;
  ConnectionLine* connection_;
  ScheduleButton* schedule_;
  MenuRow* verify_;
  MenuRow* updates_;
  MenuRow* quit_;
};

}  // namespace kv
