/*
 * Owns the tray menu and, from the first show on, the system tray icon. The glyph and tooltip come
 * from refresh, which runs on every model notification and every look change, keeps the last
 * level, attention, look and tooltip, and touches the icon only when one differs. Before the icon
 * exists, refresh only records the values. Clicks are forwarded to the TrayActions callbacks, each
 * skipped when empty.
 */
#include "platform/linux/ui/TrayIcon.h"

#include <QCursor>
#include <QSystemTrayIcon>

#include "platform/linux/ui/Look.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/ShellCommands.h"
#include "platform/linux/ui/TrayMenu.h"
#include "ui/WindowCopy.h"

namespace kv {

TrayIcon::TrayIcon(ShellCommands& commands, UpdateCheckWatch& updates, Look& look, TrayGlyphCache& glyphs,
                   TrayActions actions, QObject* parent)
    : QObject(parent), commands_(commands), updates_(updates), lookSource_(look), glyphs_(glyphs),
      actions_(std::move(actions)) {
  menu_ = new TrayMenu(commands_, updates_, actions_.openMainWindow, actions_.quit);
  connect(&lookSource_, &Look::changed, this, [this] { refresh(); });
  subscription_ = commands_.model()->observe([this](ModelField) { refresh(); });
}

// The subscription goes first, so no refresh runs while members are torn down; menu_ has no parent
// and is deleted here.
TrayIcon::~TrayIcon() {
  subscription_.reset();
  delete icon_;
  delete menu_;
}

void TrayIcon::show() {
  if (!icon_) {
    icon_ = new QSystemTrayIcon(this);
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      switch (reason) {
        case QSystemTrayIcon::Trigger: {
          // The icon's place when the host tells it, else the pointer's.
          const QRect place = icon_->geometry();
          // The bottom centre of the icon, so the panel opens below it.
          const QPoint at = place.isValid() ? QPoint(place.center().x(), place.bottom()) : QCursor::pos();
          if (actions_.openPanel) actions_.openPanel(at);
          break;
        }
        case QSystemTrayIcon::DoubleClick:
          if (actions_.openMainWindow) actions_.openMainWindow();
          break;
        default:
          break;
      }
    });
    // refresh may already have recorded the current values before the icon existed; this makes the
    // comparison differ so the new icon gets its glyph.
    level_ = -1;  // draw afresh
    refresh();
  } else {
    // A host that went away and came back learns of the icon again.
    icon_->hide();
  }
  icon_->show();
}

bool TrayIcon::isShown() const { return icon_ && icon_->isVisible(); }

void TrayIcon::refresh() {
  const auto& model = *commands_.model();
  const int level = glyphLevel(model.coordinatorState().is<CoordinatorState::Running>(), model.card().isComplete);
  const bool attention = model.attention().has_value();
  const GlyphLook look = lookSource_.panelGlyphLook();
  const MenuStatus status = model.menuStatus();
  QString tooltip = qtText(status.title);
  if (status.percentText) tooltip += QStringLiteral(" · ") + qtText(*status.percentText);
  // The tooltip is not recorded here, so the first refresh with an icon still sets it.
  if (!icon_) {
    level_ = level;
    attention_ = attention;
    look_ = look;
    return;
  }
  if (level != level_ || attention != attention_ || look != look_) {
    level_ = level;
    attention_ = attention;
    look_ = look;
    icon_->setIcon(glyphs_.icon(level, attention, look));
  }
  if (tooltip != tooltip_) {
    tooltip_ = tooltip;
    // The app name is added only when shown; tooltip_ holds the status part that is compared.
    icon_->setToolTip(qtText(WindowCopy::appName) + QStringLiteral(" — ") + tooltip);
  }
}

}  // namespace kv
