#pragma once
// Text colours of standard widgets (labels, fields) in our swatches, kept
// right when the look changes: `setInk` colours one role of a widget's
// palette now and remembers the swatch; `reinkAll` (called by Look after
// every change of the application palette) colours every such widget again
// in the application's new shade. Inked widgets are never inside a forced
// look (the appearance miniatures are painted).
#include <QPalette>

#include "platform/linux/ui/Palette.h"

class QWidget;

namespace kv {

// The shade of the application's palette.
Shade applicationShade();

void setInk(QWidget& widget, Swatch swatch, QPalette::ColorRole role = QPalette::WindowText);
void reinkAll();

}  // namespace kv
