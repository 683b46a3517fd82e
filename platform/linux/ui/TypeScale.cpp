/*
 * Returns a copy of the application font with the size and weight of each style set; monospaced
 * starts instead from the system's fixed-width font. Sizes are logical pixels, so whole values go
 * through setPixelSize.
 */
#include "platform/linux/ui/TypeScale.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace kv {

QFont fontFor(TextStyle style) {
  QFont font = QGuiApplication::font();
  auto set = [&font](double pixels, QFont::Weight weight) {
    // Pixel sizes are whole numbers; 10.5 is reached through the point size
    // at the logical 96 dpi Qt uses for pixels.
    if (pixels == static_cast<int>(pixels)) font.setPixelSize(static_cast<int>(pixels));
    else font.setPointSizeF(pixels * 72.0 / 96.0);
    font.setWeight(weight);
  };
  switch (style) {
    case TextStyle::display:
      set(44, QFont::Bold);
      break;
    case TextStyle::ringNumber:
      set(30, QFont::Bold);
      // Asks for antialiased glyphs for the large ring digits.
      font.setStyleStrategy(QFont::PreferAntialias);
      break;
    case TextStyle::title:
      set(20, QFont::Bold);
      break;
    case TextStyle::heading:
      set(15, QFont::DemiBold);
      break;
    case TextStyle::button:
      set(14, QFont::DemiBold);
      break;
    case TextStyle::body:
      set(13, QFont::Normal);
      break;
    case TextStyle::bodyMedium:
      set(13, QFont::Medium);
      break;
    case TextStyle::callout:
      set(12, QFont::Normal);
      break;
    case TextStyle::calloutMedium:
      set(12, QFont::Medium);
      break;
    case TextStyle::subheadSemibold:
      set(11, QFont::DemiBold);
      break;
    case TextStyle::subheadBold:
      set(11, QFont::Bold);
      break;
    case TextStyle::menuTitle:
      set(13, QFont::DemiBold);
      break;
    case TextStyle::menuRow:
      set(13, QFont::Normal);
      break;
    case TextStyle::menuSmall:
      set(12, QFont::Normal);
      break;
    case TextStyle::caption:
      set(11, QFont::Normal);
      break;
    case TextStyle::monospaced:
      // This replaces the application font entirely, so the family is the system's; size and
      // weight are set after, on top of it.
      font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      set(10.5, QFont::Normal);
      break;
  }
  return font;
}

}  // namespace kv
