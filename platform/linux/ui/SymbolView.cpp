/*
 * Paints one symbol over its whole fixed square. Both the outer and the inner swatch are resolved
 * against this widget at each paint.
 */
#include "platform/linux/ui/SymbolView.h"

#include <QPainter>

namespace kv {

SymbolView::SymbolView(Symbol symbol, Swatch swatch, int side, QWidget* parent, Swatch inner)
    : QWidget(parent), symbol_(symbol), swatch_(swatch), inner_(inner) {
  setFixedSize(side, side);
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSymbol(p, symbol_, QRectF(rect()), swatchColor(swatch_, *this), swatchColor(inner_, *this));
}

}  // namespace kv
