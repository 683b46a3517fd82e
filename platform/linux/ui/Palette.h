#pragma once
// The fourteen colours every view draws with, each with a value for a dark
// and a light look, and the Qt palette made from them.
//
// Which of the two a widget uses follows the window colour of its own
// QPalette (`shadeOf`): the application's palette for an ordinary widget,
// a forced one for the appearance miniatures, which set their own.
#include <QColor>
#include <QPalette>

#include "ui/ConnectionPill.h"

class QWidget;

namespace kv {

enum class Swatch {
  background,     // panel and window background
  surface,        // raised areas (cards, fields)
  surfaceRaised,  // raised areas on a surface (tracks, pressed states)
  hairline,       // separators and outlines
  textPrimary,
  textSecondary,
  textTertiary,  // captions, disabled text, neutral dot
  accent,        // accent, hover highlight, tint
  accentSoft,    // gradient end
  success,       // connected dot
  warning,       // waiting or connecting dot
  danger,        // errors
  cardBackground,
  onAccent,  // text on the accent colour
};

enum class Shade { dark, light };

QColor swatchColor(Swatch swatch, Shade shade);

// The shade a widget draws in: dark when its palette's window colour is
// closer to the dark background than to the light one.
Shade shadeOf(const QWidget& widget);
QColor swatchColor(Swatch swatch, const QWidget& widget);

// The colour of a connection pill's dot: connected is success; paused and
// not connected are neutral; waiting, connecting and offline are warning.
Swatch dotSwatch(ConnectionPill::Case pill);

// A Qt palette in the swatches of `shade`: windows on `background`, fields
// on `surface`, text in `textPrimary`, selections in `accent`, disabled
// text in `textTertiary`.
QPalette paletteFor(Shade shade);

}  // namespace kv
