/*
 * A single-line, centred label that steps its font down one pixel at a time until the text fits
 * the present width, stopping at the size `smallestScale_` allows, and elides on the right beyond
 * that. `fittedFont` is recomputed on every query, so painting, `shownText` and `fittedPixelSize`
 * always agree with the current width.
 */
#include "platform/linux/ui/FittingLabel.h"

#include <QPainter>

#include "platform/linux/ui/Palette.h"

namespace kv {

FittingLabel::FittingLabel(QFont font, double smallestScale, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), smallestScale_(smallestScale) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FittingLabel::setText(const QString& text) {
  // Unchanged text skips relayout and repaint.
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

QFont FittingLabel::fittedFont() const {
  QFont font = font_;
  const int full = font_.pixelSize();
  // Rounded up, so the smallest size never falls below the scale: for example, full 20 px at 0.9
  // gives 18, so 20, 19 and 18 are tried.
  const int smallest = static_cast<int>(std::ceil(full * smallestScale_));
  for (int size = full; size >= smallest; --size) {
    font.setPixelSize(size);
    if (QFontMetrics(font).horizontalAdvance(text_) <= width()) return font;
  }
  // Nothing fit, so the text stays at the smallest size and `shownText` elides it.
  font.setPixelSize(smallest);
  return font;
}

double FittingLabel::fittedPixelSize() const { return fittedFont().pixelSize(); }

QString FittingLabel::shownText() const {
  return QFontMetrics(fittedFont()).elidedText(text_, Qt::ElideRight, width());
}

QSize FittingLabel::sizeHint() const {
  const QFontMetrics fm(font_);
  return {fm.horizontalAdvance(text_), fm.height()};
}

// Zero minimum width lets layouts squeeze the label; shrinking and eliding absorb the loss.
QSize FittingLabel::minimumSizeHint() const { return {0, QFontMetrics(font_).height()}; }

void FittingLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(fittedFont());
  p.setPen(swatchColor(Swatch::textPrimary, *this));
  p.drawText(rect(), Qt::AlignCenter, shownText());
}

}  // namespace kv
