/*
 * Paints a one-pixel line in the hairline swatch across the width, leaving `inset_` pixels at each
 * end; for example, width 300 with inset 12 draws 276 pixels from x 12.
 */
#include "platform/linux/ui/HairlineSeparator.h"

#include <QPainter>

#include "platform/linux/ui/Palette.h"

namespace kv {

HairlineSeparator::HairlineSeparator(int inset, QWidget* parent) : QWidget(parent), inset_(inset) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HairlineSeparator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(inset_, 0, width() - 2 * inset_, 1), swatchColor(Swatch::hairline, *this));
}

}  // namespace kv
