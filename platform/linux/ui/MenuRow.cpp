/*
 * A clickable menu row that paints its own title, an optional caption under it and an optional
 * shortcut hint aligned right. It is lit with a rounded accent background when enabled and either
 * hovered or focused from the keyboard. `focusInEvent` records the focus reason in
 * FocusVisibility, so focus gained by a click or by opening the window draws no highlight.
 */
#include "platform/linux/ui/MenuRow.h"

#include <QFocusEvent>
#include <QPainter>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/TypeScale.h"

namespace kv {

MenuRow::MenuRow(const QString& title, std::optional<QChar> shortcut, QWidget* parent)
    : QAbstractButton(parent), shortcut_(shortcut) {
  setText(title);
  setAccessibleName(title);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MenuRow::setCaption(const std::optional<QString>& caption) {
  // An equal caption skips relayout.
  if (caption == caption_) return;
  caption_ = caption;
  setAccessibleDescription(caption.value_or(QString()));
  updateGeometry();
  update();
}

QString MenuRow::shortcutHint() const {
  // The panel's key combinations use Ctrl on Linux.
  return shortcut_ ? QStringLiteral("Ctrl+") + shortcut_->toUpper() : QString();
}

void MenuRow::resetHover() {
  // Clears the highlight without waiting for a leave event.
  hovered_ = false;
  update();
}

QSize MenuRow::sizeHint() const {
  const QFontMetrics title(fontFor(TextStyle::menuRow));
  int height = title.height();
  if (caption_) height += QFontMetrics(fontFor(TextStyle::caption)).height();
  // 10 px of padding at each side gives the 20, a hint adds a 16 px gap, and 7 px above and below
  // gives the 14 in height. For example, a title 17 px high with a 14 px caption asks for 45.
  int width = title.horizontalAdvance(text()) + 20;
  if (shortcut_) width += QFontMetrics(fontFor(TextStyle::menuSmall)).horizontalAdvance(shortcutHint()) + 16;
  return {width, height + 14};
}

void MenuRow::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hovered_ = true;
  update();
}

void MenuRow::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hovered_ = false;
  update();
}

void MenuRow::focusInEvent(QFocusEvent* event) {
  // The reason is recorded before the base handler schedules the repaint, so that repaint sees it.
  focus_.focusIn(event->reason());
  QAbstractButton::focusInEvent(event);
}

void MenuRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Disabled rows are never lit, even when hovered or focused.
  const bool lit = isEnabled() && (hovered_ || focus_.shows(*this));
  QColor titleInk, smallInk;
  if (lit) {
    p.setPen(Qt::NoPen);
    p.setBrush(swatchColor(Swatch::accent, *this));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    titleInk = swatchColor(Swatch::onAccent, *this);
    smallInk = titleInk;
    // On the accent, the caption and hint are drawn at 75% of the title's ink.
    smallInk.setAlphaF(0.75);
  } else {
    titleInk = swatchColor(isEnabled() ? Swatch::textPrimary : Swatch::textTertiary, *this);
    smallInk = swatchColor(Swatch::textTertiary, *this);
  }
  const QFont titleFont = fontFor(TextStyle::menuRow);
  const QFontMetrics tm(titleFont);
  const QRect inner = rect().adjusted(10, 7, -10, -7);
  int hintWidth = 0;
  if (shortcut_) {
    const QFont hintFont = fontFor(TextStyle::menuSmall);
    hintWidth = QFontMetrics(hintFont).horizontalAdvance(shortcutHint());
    p.setFont(hintFont);
    p.setPen(smallInk);
    p.drawText(QRect(inner.right() - hintWidth, inner.top(), hintWidth + 1, tm.height()),
               Qt::AlignRight | Qt::AlignVCenter, shortcutHint());
  }
  p.setFont(titleFont);
  p.setPen(titleInk);
  // The title's box ends 8 px before the hint, so a long title is cut off before it reaches the
  // hint.
  p.drawText(QRect(inner.left(), inner.top(), inner.width() - hintWidth - 8, tm.height()),
             Qt::AlignLeft | Qt::AlignVCenter, text());
  if (caption_) {
    const QFont captionFont = fontFor(TextStyle::caption);
    p.setFont(captionFont);
    p.setPen(smallInk);
    // The caption sits under the title line and spans the full inner width, since the hint stays
    // on the title line.
    p.drawText(QRect(inner.left(), inner.top() + tm.height(), inner.width(), QFontMetrics(captionFont).height()),
               Qt::AlignLeft | Qt::AlignVCenter, *caption_);
  }
}

}  // namespace kv
