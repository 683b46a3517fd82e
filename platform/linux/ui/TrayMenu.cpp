/*
 * Builds the menu once, in a fixed order, and keeps a pointer to each action. refresh rewrites
 * texts, checks, visibility and enabled states from commands_.menuItems() and the update watch. It
 * runs once at the end of construction, then on every model change and every change of the watch.
 * Each setter is guarded by a comparison, so unchanged items are left alone. The information lines
 * are disabled actions: their text shows but they cannot be triggered.
 */
#include "platform/linux/ui/TrayMenu.h"

#include <QActionGroup>

#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/ShellCommands.h"
#include "platform/linux/ui/UpdateCheckWatch.h"
#include "ui/WindowCopy.h"

namespace kv {

TrayMenu::TrayMenu(ShellCommands& commands, UpdateCheckWatch& updates, std::function<void()> openMainWindow,
                   std::function<void()> quit, QWidget* parent)
    : QMenu(parent), commands_(commands), updateWatch_(updates) {
  // Disabled, so it shows the status without being clickable.
  status_ = addAction(QString());
  status_->setEnabled(false);
  detail_ = addAction(QString());
  detail_->setEnabled(false);
  addSeparator();
  primary_ = addAction(QString());
  connect(primary_, &QAction::triggered, this, [this] { commands_.performPrimary(); });
  open_ = addAction(qtText(WindowCopy::openKelvane));
  connect(open_, &QAction::triggered, this, [openMainWindow] {
    if (openMainWindow) openMainWindow();
  });
  addSeparator();
  connection_ = addAction(QString());
  connection_->setEnabled(false);
  schedule_ = addMenu(qtText(WindowCopy::syncAutomatically));
  // The group belongs to the submenu and is exclusive, so only one cadence shows as checked.
  auto* group = new QActionGroup(schedule_);
  group->setExclusive(true);
  for (Cadence c : {Cadence::hourly, Cadence::daily, Cadence::manual}) {
    QAction* action = schedule_->addAction(QString::fromStdString(cadenceTitle(c)));
    action->setCheckable(true);
    // The cadence is stored as an int, so refresh can match each action against items.cadence.
    action->setData(static_cast<int>(c));
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, c] {
      // Choosing the cadence already in effect sends nothing.
      if (c != commands_.model()->cadence()) commands_.chooseCadence(c);
    });
  }
  addSeparator();
  verify_ = addAction(qtText(WindowCopy::verifyArchive));
  connect(verify_, &QAction::triggered, this, [this] { commands_.startVerify(); });
  verifyHelp_ = addAction(QString());
  verifyHelp_->setEnabled(false);
  updates_ = addAction(qtText(WindowCopy::checkForUpdates));
  connect(updates_, &QAction::triggered, this, [this] {
    // The action's enabled state comes from the watch, but the click asks commands_ again before
    // starting a check.
    if (commands_.canCheckForUpdates()) commands_.checkForUpdates();
  });
  addSeparator();
  quit_ = addAction(qtText(WindowCopy::quit));
  connect(quit_, &QAction::triggered, this, [quit] {
    if (quit) quit();
  });

  connect(&updateWatch_, &UpdateCheckWatch::changed, this, [this] { refresh(); });
  subscription_ = commands_.model()->observe([this](ModelField) { refresh(); });
  // Fills the texts at once, so the menu is complete before the first notification arrives.
  refresh();
}

// Ends notifications before the QMenu base deletes the actions that refresh writes to.
TrayMenu::~TrayMenu() { subscription_.reset(); }

void TrayMenu::refresh() {
  const MenuItems items = commands_.menuItems();
  QString status = qtText(items.status.title);
  if (items.status.percentText) status += QStringLiteral(" · ") + qtText(*items.status.percentText);
  if (status_->text() != status) status_->setText(status);
  const QString detail = qtText(items.status.detail);
  if (detail_->text() != detail) detail_->setText(detail);
  // An empty detail hides its line instead of leaving a blank row.
  detail_->setVisible(!detail.isEmpty());
  const QString primary = qtText(items.primaryTitle);
  if (primary_->text() != primary) primary_->setText(primary);
  const QString connection = qtText(items.connectionTitle);
  if (connection_->text() != connection) connection_->setText(connection);
  for (QAction* action : schedule_->actions()) {
    const bool current = action->data().toInt() == static_cast<int>(items.cadence);
    if (action->isChecked() != current) action->setChecked(current);
  }
  if (verify_->isEnabled() != items.verifyEnabled) verify_->setEnabled(items.verifyEnabled);
  // The four leading spaces indent the reason under "Verify archive".
  const QString help = items.verifyHelp ? QStringLiteral("    ") + qtText(*items.verifyHelp) : QString();
  if (verifyHelp_->text() != help) verifyHelp_->setText(help);
  verifyHelp_->setVisible(items.verifyHelp.has_value());
  if (updates_->isEnabled() != updateWatch_.canCheck()) updates_->setEnabled(updateWatch_.canCheck());
}

}  // namespace kv
