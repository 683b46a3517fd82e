/*
 * Builds the tray panel as a fixed-width column of status, command rows, connection line and
 * schedule choice, and keeps it in step with the model. refresh re-reads menuItems from the shared
 * ShellCommands and rewrites every row. It runs at construction, on each model change, on each
 * update-watch change and on each open. The row actions other than Quit go through closeThen, so
 * the panel closes before their command starts. open places the panel near a screen point inside
 * the available area, then shows, raises and activates it.
 */
#include "platform/linux/ui/StatusPanel.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "platform/linux/ui/ConnectionLine.h"
#include "platform/linux/ui/HairlineSeparator.h"
#include "platform/linux/ui/MenuRow.h"
#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/ScheduleButton.h"
#include "platform/linux/ui/ShellCommands.h"
#include "platform/linux/ui/StatusBlock.h"
#include "platform/linux/ui/UpdateCheckWatch.h"
#include "ui/WindowCopy.h"

namespace kv {

namespace {
// A separator: a hairline inset 4, 6 above and below.
QWidget* separator(QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 6, 0, 6);
  layout->addWidget(new HairlineSeparator(4, holder));
  return holder;
}
}  // namespace

// The popup placement uses a frameless Qt::Popup, which Qt closes on a click outside. The window
// placement is an ordinary top-level window.
StatusPanel::StatusPanel(ShellCommands& commands, UpdateCheckWatch& updates, PanelActions actions,
                         Placement placement, QWidget* parent)
    : QWidget(parent, placement == Placement::popup ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window),
      commands_(commands), updateWatch_(updates), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("panel"));
  setWindowTitle(qtText(WindowCopy::appName));
  setAutoFillBackground(true);
  setFixedWidth(300);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(2);
  // With SetFixedSize, the layout sizes the panel to its contents. The width stays 300, and the
  // height follows rows whose captions or text change.
  column->setSizeConstraint(QLayout::SetFixedSize);

  status_ = new StatusBlock(this);
  column->addWidget(status_);
  column->addWidget(separator(this));
  // The title starts empty; refresh fills it from the menu items.
  primary_ = new MenuRow(QString(), QChar('p'), this);
  connect(primary_, &MenuRow::clicked, this, [this] { closeThen([this] { commands_.performPrimary(); }); });
  column->addWidget(primary_);
  open_ = new MenuRow(qtText(WindowCopy::openKelvane), QChar('o'), this);
  connect(open_, &MenuRow::clicked, this, [this] { closeThen(actions_.openMainWindow); });
  column->addWidget(open_);
  column->addWidget(separator(this));
  connection_ = new ConnectionLine(this);
  column->addWidget(connection_);
  schedule_ = new ScheduleButton([this](Cadence c) { commands_.chooseCadence(c); }, this);
  column->addWidget(schedule_);
  column->addWidget(separator(this));
  verify_ = new MenuRow(qtText(WindowCopy::verifyArchive), std::nullopt, this);
  connect(verify_, &MenuRow::clicked, this, [this] { closeThen([this] { commands_.startVerify(); }); });
  column->addWidget(verify_);
  updates_ = new MenuRow(qtText(WindowCopy::checkForUpdates), std::nullopt, this);
  connect(updates_, &MenuRow::clicked, this, [this] {
    closeThen([this] {
      if (commands_.canCheckForUpdates()) commands_.checkForUpdates();
    });
  });
  column->addWidget(updates_);
  quit_ = new MenuRow(qtText(WindowCopy::quit), QChar('q'), this);
  connect(quit_, &MenuRow::clicked, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  column->addWidget(quit_);

  // Only these three rows have a shortcut letter, which the loop dereferences. Ctrl plus the
  // upper-cased letter clicks the row while the panel's window is active, but only if the row is
  // enabled.
  for (MenuRow* row : {primary_, open_, quit_}) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(row->shortcutLetter()->toUpper().unicode())), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, row, [row] {
      if (row->isEnabled()) row->click();
    });
  }

  connect(&updateWatch_, &UpdateCheckWatch::changed, this, [this] { refresh(); });
  // The subscription lives in a member so that model changes keep reaching refresh for the panel's
  // lifetime.
  subscription_ = commands_.model()->observe([this](ModelField) { refresh(); });
  refresh();
}

// Releases the model subscription first, before the panel's members and child widgets are
// destroyed.
StatusPanel::~StatusPanel() { subscription_.reset(); }

// Closing comes before the action, so the panel is already gone when the command starts. A null
// action only closes.
void StatusPanel::closeThen(const std::function<void()>& action) {
  close();
  if (action) action();
}

void StatusPanel::refresh() {
  const MenuItems items = commands_.menuItems();
  status_->setStatus(items.status);
  primary_->setText(QString::fromStdString(items.primaryTitle));
  primary_->setAccessibleName(primary_->text());
  connection_->setConnection(QString::fromStdString(items.connectionTitle),
                             dotSwatch(commands_.model()->connection().kind()));
  schedule_->setCadence(items.cadence);
  verify_->setEnabled(items.verifyEnabled);
  verify_->setCaption(items.verifyHelp ? std::optional<QString>(qtText(*items.verifyHelp)) : std::nullopt);
  updates_->setEnabled(updateWatch_.canCheck());
  // Recomputes the panel's size after captions or texts may have changed its height.
  adjustSize();
}

void StatusPanel::paintEvent(QPaintEvent*) {
  // A popup has no frame of its own: a hairline keeps it apart from what
  // lies beneath.
  if (windowType() != Qt::Popup) return;
  QPainter p(this);
  p.setPen(swatchColor(Swatch::hairline, *this));
  // The rect is shrunk by one on the right and bottom so that the one-pixel outline stays inside
  // the widget.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void StatusPanel::open(QPoint anchor) {
  // Clears any hover left from the last time the panel was shown.
  for (MenuRow* row : {primary_, open_, verify_, updates_, quit_}) row->resetHover();
  refresh();
  adjustSize();
  QPoint at = anchor;
  // Uses the screen under the anchor, falling back to the primary screen. With neither, the panel
  // moves to the anchor unchanged.
  if (QScreen* screen = QGuiApplication::screenAt(anchor) ? QGuiApplication::screenAt(anchor)
                                                          : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Centres the panel on the anchor horizontally, clamped into the area. The max keeps the upper
    // bound at or right of the left edge when the panel is wider than the area. Example: area
    // 0–1919, width 300, anchor x 1900 gives 1750, clamped to 1619. Vertically, the panel goes
    // below the anchor unless it would pass the bottom, in which case it goes above. Example:
    // bottom 1079, height 400, anchor y 1070 gives y 670. Either way, y stays at or below the top.
    at.setX(std::clamp(anchor.x() - width() / 2, area.left(), std::max(area.left(), area.right() - width())));
    at.setY(anchor.y() + height() > area.bottom() ? std::max(area.top(), anchor.y() - height())
                                                   : std::max(area.top(), anchor.y()));
  }
  move(at);
  // Showing, raising and activating puts the panel on top with focus, so its window shortcuts work
  // at once.
  show();
  raise();
  activateWindow();
}

}  // namespace kv
