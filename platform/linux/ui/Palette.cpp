/*
 * Maps each Swatch to a dark and a light colour and picks one by shade, where a widget's shade is
 * inferred from its palette's window colour. `paletteFor` fills a whole QPalette from the same
 * table, so widgets Qt draws and widgets that paint swatches directly use one set of colours.
 */
#include "platform/linux/ui/Palette.h"

#include <QWidget>
#include <array>

namespace kv {

namespace {

struct Pair {
  QRgb dark;
  QRgb light;
};

// In the order of Swatch.
constexpr std::array<Pair, 14> kSwatches{{
    {0x1e1e2e, 0xf6f0f4},  // background
    {0x2a2739, 0xefe6ec},  // surface
    {0x3a3549, 0xe6dae2},  // surfaceRaised
    {0x343145, 0xe3d6de},  // hairline
    {0xcdd6f4, 0x4c4f69},  // textPrimary
    {0xa6adc8, 0x6c6f85},  // textSecondary
    {0x7f849c, 0x9ca0b0},  // textTertiary
    {0xf5c2e7, 0xea76cb},  // accent
    {0xf9dcf0, 0xf3a6dd},  // accentSoft
    {0xa6e3a1, 0x40a02b},  // success
    {0xf9e2af, 0xdf8e1d},  // warning
    {0xf38ba8, 0xd20f39},  // danger
    {0x262536, 0xffffff},  // cardBackground
    {0x1e1e2e, 0xffffff},  // onAccent
}};

// Sum of the absolute channel differences; it is only used to compare two candidates, so no
// scaling is needed.
int distance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

}  // namespace

QColor swatchColor(Swatch swatch, Shade shade) {
  // Indexes by the enum's value, so the table must hold exactly one pair per Swatch, in
  // declaration order.
  const auto& pair = kSwatches[static_cast<std::size_t>(swatch)];
  return QColor::fromRgb(shade == Shade::dark ? pair.dark : pair.light);
}

Shade shadeOf(const QWidget& widget) {
  const QColor window = widget.palette().color(QPalette::Window);
  // A tie counts as dark. A widget whose window colour is the dark background itself has distance
  // 0 to it and so gets the dark shade.
  return distance(window, swatchColor(Swatch::background, Shade::dark)) <=
                 distance(window, swatchColor(Swatch::background, Shade::light))
             ? Shade::dark
             : Shade::light;
}

QColor swatchColor(Swatch swatch, const QWidget& widget) { return swatchColor(swatch, shadeOf(widget)); }

Swatch dotSwatch(ConnectionPill::Case pill) {
  switch (pill) {
    case ConnectionPill::Case::connected:
      return Swatch::success;
    case ConnectionPill::Case::paused:
    case ConnectionPill::Case::notConnected:
      return Swatch::textTertiary;
    case ConnectionPill::Case::waiting:
    case ConnectionPill::Case::connecting:
    case ConnectionPill::Case::offline:
      break;
  }
  // Waiting, connecting and offline break out of the switch to reach this warning return.
  return Swatch::warning;
}

QPalette paletteFor(Shade shade) {
  auto c = [shade](Swatch s) { return swatchColor(s, shade); };
  QPalette p;
  // The three colour groups get the same colours except for text and selection, which the disabled
  // group dims.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    const QColor text = disabled ? c(Swatch::textTertiary) : c(Swatch::textPrimary);
    p.setColor(group, QPalette::Window, c(Swatch::background));
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, c(Swatch::surface));
    p.setColor(group, QPalette::AlternateBase, c(Swatch::surfaceRaised));
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::PlaceholderText, c(Swatch::textTertiary));
    p.setColor(group, QPalette::Button, c(Swatch::surfaceRaised));
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::BrightText, c(Swatch::onAccent));
    p.setColor(group, QPalette::Highlight, disabled ? c(Swatch::surfaceRaised) : c(Swatch::accent));
    p.setColor(group, QPalette::HighlightedText, c(Swatch::onAccent));
    p.setColor(group, QPalette::Link, c(Swatch::accent));
    p.setColor(group, QPalette::LinkVisited, c(Swatch::accent));
    p.setColor(group, QPalette::ToolTipBase, c(Swatch::surface));
    p.setColor(group, QPalette::ToolTipText, c(Swatch::textPrimary));
    // Fusion draws bevels and frames from these.
    p.setColor(group, QPalette::Light, c(Swatch::surfaceRaised));
    p.setColor(group, QPalette::Midlight, c(Swatch::surfaceRaised));
    p.setColor(group, QPalette::Mid, c(Swatch::hairline));
    p.setColor(group, QPalette::Dark, c(Swatch::hairline));
    // In the dark shade the shadow is plain black rather than a swatch.
    p.setColor(group, QPalette::Shadow, shade == Shade::dark ? QColor(0, 0, 0) : c(Swatch::hairline));
  }
  return p;
}

}  // namespace kv
