/*
 * Paints a one-line widget with a coloured dot and a title. setConnection stores them, names the
 * widget for accessibility, and asks for relayout and repaint only when something changed.
 */
#include "platform/linux/ui/ConnectionLine.h"

#include <QPainter>

#include "platform/linux/ui/TypeScale.h"

namespace kv {

ConnectionLine::ConnectionLine(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ConnectionLine::setConnection(const QString& title, Swatch dot) {
  if (title == title_ && dot == dot_) return;
  title_ = title;
  dot_ = dot;
  setAccessibleName(title);
  updateGeometry();
  update();
}

QSize ConnectionLine::sizeHint() const {
  const QFontMetrics fm(fontFor(TextStyle::menuRow));
  // Width is 10 of padding on each side + 7 of dot + 8 of gap + the text; height is the text + 7
  // above and 7 below.
  return {20 + 7 + 8 + fm.horizontalAdvance(title_), fm.height() + 14};
}

void ConnectionLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double mid = height() / 2.0;
  p.setPen(Qt::NoPen);
  p.setBrush(swatchColor(dot_, *this));
  p.drawEllipse(QPointF(10 + 3.5, mid), 3.5, 3.5);
  p.setFont(fontFor(TextStyle::menuRow));
  p.setPen(swatchColor(Swatch::textPrimary, *this));
  // The text starts at 25, and its width leaves 35 off: the 25 to its left plus 10 of right
  // padding.
  p.drawText(QRectF(10 + 7 + 8, 0, width() - 35, height()), Qt::AlignLeft | Qt::AlignVCenter, title_);
}

}  // namespace kv
