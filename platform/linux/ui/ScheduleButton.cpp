/*
 * A button that shows a fixed title on the left and the current cadence on the right, and on a
 * click pops up a menu of cadences below itself. The menu's checkable actions form an exclusive
 * group, and each action is tagged with its cadence as an int. Choosing an action calls onChoose_
 * only when its cadence differs from cadence_, and it does not change cadence_. cadence_ changes
 * only through setCadence, which re-checks the matching action, updates the accessible name and
 * repaints.
 */
#include "platform/linux/ui/ScheduleButton.h"

#include <QActionGroup>
#include <QFocusEvent>
#include <QMenu>
#include <QPainter>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/MenuItems.h"
#include "ui/WindowCopy.h"

namespace kv {

ScheduleButton::ScheduleButton(std::function<void(Cadence)> onChoose, QWidget* parent)
    : QAbstractButton(parent), onChoose_(std::move(onChoose)) {
  setText(qtText(WindowCopy::syncAutomatically));
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The menu is parented to the button, so it is deleted with it.
  menu_ = new QMenu(this);
  menu_->addSection(qtText(WindowCopy::syncAutomatically));
  auto* group = new QActionGroup(menu_);
  group->setExclusive(true);
  for (Cadence c : {Cadence::hourly, Cadence::daily, Cadence::manual}) {
    QAction* action = menu_->addAction(QString::fromStdString(cadenceTitle(c)));
    action->setCheckable(true);
    // The int tag is what setCadence compares against to find the action to check.
    action->setData(static_cast<int>(c));
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, c] {
      // Only a different cadence is reported, and cadence_ is left alone. The exclusive group has
      // already moved the check, so the menu and the face can disagree until setCadence is called.
      if (c != cadence_ && onChoose_) onChoose_(c);
    });
  }
  // Pops up at the button's bottom-left corner, mapped to screen coordinates.
  connect(this, &QAbstractButton::clicked, this, [this] { menu_->popup(mapToGlobal(QPoint(0, height()))); });
  // Must come after the menu is built, since setCadence walks its actions.
  setCadence(kDefaultCadence);
}

void ScheduleButton::setCadence(Cadence cadence) {
  cadence_ = cadence;
  for (QAction* action : menu_->actions()) {
    // The section header from addSection is not checkable and is skipped. Each cadence action is
    // checked exactly when its tag matches.
    if (action->isCheckable()) action->setChecked(action->data().toInt() == static_cast<int>(cadence));
  }
  // Assistive technology hears the title, a colon, then the cadence title.
  setAccessibleName(text() + QStringLiteral(": ") + QString::fromStdString(cadenceTitle(cadence)));
  update();
}

QString ScheduleButton::faceValue() const {
  return QString::fromStdString(cadenceTitle(cadence_)) + qtText(WindowCopy::checkMarkSuffix);
}

QSize ScheduleButton::sizeHint() const {
  const QFontMetrics title(fontFor(TextStyle::menuRow));
  const QFontMetrics value(fontFor(TextStyle::menuSmall));
  // The width adds 10 of padding on each side plus a 12 gap between title and value, and the
  // height adds 7 above and 7 below. For example, advances of 120 and 60 with a line height of 16
  // give 212 × 30.
  return {20 + title.horizontalAdvance(text()) + 12 + value.horizontalAdvance(faceValue()), title.height() + 14};
}

void ScheduleButton::focusInEvent(QFocusEvent* event) {
  // The focus reason is recorded so that shows() can decide later whether to draw the highlight.
  focus_.focusIn(event->reason());
  QAbstractButton::focusInEvent(event);
}

void ScheduleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The raised background shows while focus is visible or the pointer is over the button.
  if (focus_.shows(*this) || underMouse()) {
    p.setPen(Qt::NoPen);
    p.setBrush(swatchColor(Swatch::surfaceRaised, *this));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  // Both texts share one padded rectangle. The value is drawn first, so a long title is painted
  // over it.
  const QRect inner = rect().adjusted(10, 7, -10, -7);
  p.setFont(fontFor(TextStyle::menuSmall));
  p.setPen(swatchColor(Swatch::textTertiary, *this));
  p.drawText(inner, Qt::AlignRight | Qt::AlignVCenter, faceValue());
  p.setFont(fontFor(TextStyle::menuRow));
  p.setPen(swatchColor(Swatch::textPrimary, *this));
  p.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace kv
