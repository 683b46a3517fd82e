/*
 * A quiet button whose title and chevron follow the shown state. `setShown` changes the title and
 * either sets the chevron angle directly or animates it between 0 and 180 degrees. Each animation
 * step stores the angle and repaints, and `paintEvent` draws the title and the rotated chevron
 * centred together across the button's width.
 */
#include "platform/linux/ui/DetailsToggle.h"

#include <QPainter>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/WindowCopy.h"

namespace kv {

DetailsToggle::DetailsToggle(QWidget* parent) : PrimaryButton(parent) {
  setStyle(Style::quiet);
  setText(qtText(WindowCopy::detailsToggleTitle(false)));
  turn_.setDuration(200);
  turn_.setEasingCurve(QEasingCurve::InOutQuad);
  connect(&turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toDouble();
    update();
  });
}

void DetailsToggle::setShown(bool shown, bool reduceMotion) {
  // Repeating the current state is a no-op, so an animation already running is not restarted.
  if (shown == shown_) return;
  shown_ = shown;
  setText(qtText(WindowCopy::detailsToggleTitle(shown)));
  const double target = shown ? 180 : 0;
  turn_.stop();
  // When the button is hidden nothing would show the turn, so the chevron jumps straight to its
  // end angle.
  if (reduceMotion || !isVisible()) {
    angle_ = target;
    update();
  } else {
    // Starts from the current angle, so reversing halfway (at 90) turns back to 0 over the full
    // 200 ms.
    turn_.setStartValue(angle_);
    turn_.setEndValue(target);
    turn_.start();
  }
}

QSize DetailsToggle::sizeHint() const {
  const QFontMetrics fm(fontFor(TextStyle::bodyMedium));
  const int chevron = fm.height() * 2 / 3;
  // The width is 10 + title + 6 + chevron + 10 + 12. With a font 18 high the chevron is 12 and the
  // height is 42.
  return {10 + fm.horizontalAdvance(text()) + 6 + chevron + 10 + 12, fm.height() + 12 + 12};
}

void DetailsToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isDown()) p.setOpacity(0.75);
  const QFont font = fontFor(TextStyle::bodyMedium);
  const QFontMetricsF fm(font);
  const double chevron = fm.height() * 2 / 3;
  const double textWidth = fm.horizontalAdvance(text());
  const double total = textWidth + 6 + chevron;
  // Centres the title, the gap and the chevron as one group; `x` then advances past the title to
  // the chevron's box.
  double x = width() / 2.0 - total / 2;
  // No outline of its own; focus shows as the brighter text.
  const QColor ink = swatchColor(showsFocus() ? Swatch::textPrimary : Swatch::textSecondary, *this);
  p.setFont(font);
  p.setPen(ink);
  p.drawText(QRectF(x, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  x += textWidth + 6;
  const QRectF box(x, height() / 2.0 - chevron / 2, chevron, chevron);
  p.save();
  // The painter is rotated about the chevron box's centre, so the chevron turns in place.
  p.translate(box.center());
  p.rotate(angle_);
  p.translate(-box.center());
  paintSymbol(p, Symbol::chevronDown, box, ink);
  p.restore();
}

}  // namespace kv
