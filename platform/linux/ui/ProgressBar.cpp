/*
 * Paints a thin horizontal bar. A rounded track fills the full width, and over it a rounded
 * segment in a gradient is as wide as the stored fraction, clamped to 0…1, times the current
 * width. setFraction stores the value and asks for a repaint only when the value changes.
 * paintEvent calls fillWidth each time, so the fill follows resizes without another call.
 */
#include "platform/linux/ui/ProgressBar.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

#include "platform/linux/ui/Palette.h"

namespace kv {

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(6);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressBar::setFraction(double fraction) {
  // This is an exact comparison. A NaN never equals itself, so setting NaN again still repaints.
  if (fraction == fraction_) return;
  fraction_ = fraction;
  update();
}

// For example, a width of 200 and a fraction of 0.3 give 60, and a fraction of 1.7 gives the full
// 200.
double ProgressBar::fillWidth() const {
  const double f = fraction_ > 0 ? std::min(fraction_, 1.0) : 0;  // NaN counts as 0
  return width() * f;
}

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(swatchColor(Swatch::surfaceRaised, *this));
  p.drawRoundedRect(QRectF(rect()), 3, 3);
  const double fill = fillWidth();
  // A fraction of 0, a negative fraction or NaN leaves only the track showing.
  if (fill <= 0) return;
  // The gradient spans only the filled width, so both end colours show however little is filled.
  QLinearGradient gradient(0, 0, fill, 0);
  gradient.setColorAt(0, swatchColor(Swatch::accent, *this));
  gradient.setColorAt(1, swatchColor(Swatch::accentSoft, *this));
  p.setBrush(gradient);
  // A sliver narrower than the bar is high is still a capsule.
  const QRectF filled(0, 0, std::max(fill, 6.0), height());
  p.drawRoundedRect(filled, 3, 3);
}

}  // namespace kv
