#pragma once
// The small named images the views use, drawn as vector paths so they stay
// sharp at every device pixel ratio: a check mark, an exclamation mark, pause
// and play, a turning arrow, a gear, a chevron, an exclamation mark or a
// check mark in a filled circle, an information sign, two stacked documents.
#include <QColor>
#include <QRectF>

class QPainter;

namespace kv {

enum class Symbol {
  checkmark,
  exclamationmark,
  pauseFill,
  playFill,
  arrowClockwise,
  gearshape,
  chevronDown,
  exclamationmarkCircleFill,
  checkmarkCircleFill,
  infoCircle,
  docOnDoc,
};

// Draws `symbol` centred in the largest square inside `box`, in `color`. The
// filled-circle symbols draw their mark in `inner` (white when not given):
// pass the colour beneath, so the mark reads as cut out.
void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color,
                 const QColor& inner = QColor());

}  // namespace kv
