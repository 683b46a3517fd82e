// The controls we draw ourselves, at fixed sizes: the tray glyph's fill and
// dot in every look and at two pixel ratios, its cache, the progress bar's
// fill, the headline that shrinks to fit, and the look's choice of shade.
#include <gtest/gtest.h>

#include <QApplication>
#include <cmath>
#include <limits>

#include "platform/linux/ui/FittingLabel.h"
#include "platform/linux/ui/Look.h"
#include "platform/linux/ui/Pill.h"
#include "platform/linux/ui/ProgressBar.h"
#include "platform/linux/ui/TrayGlyph.h"
#include "platform/linux/ui/TypeScale.h"

namespace kv {
namespace {

// A pixel of the glyph at a point given in its logical coordinates.
QColor at(const QImage& image, double x, double y) {
  // Logical coordinates are scaled by the image's device pixel ratio and truncated, so (9, 9.3) at
  // ratio 2 reads pixel (18, 18).
  const qreal r = image.devicePixelRatio();
  return image.pixelColor(static_cast<int>(x * r), static_cast<int>(y * r));
}

// Every channel, alpha included, must differ by less than 24, which tolerates antialiasing.
bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
         std::abs(a.blue() - b.blue()) < 24 && std::abs(a.alpha() - b.alpha()) < 24;
}

// Inside the card's window: near its bottom edge and near its top edge.
constexpr double kLowX = 9, kLowY = 9.3, kHighX = 9.3, kHighY = 5.2;

// Level 0 leaves both points pink, 8 turns only the low point white, 16 turns both; 40 draws like
// 16 and -3 like 0. Each case is drawn at ratio 1 and 2, with the image 18 by 16 times the ratio.
TEST(TrayGlyph, TheWindowFillsFromItsBottomEdgeByLevel) {
  const QColor pink(0xea, 0x76, 0xcb), white(Qt::white);
  struct Row {
    int level;
    QColor low, high;
  };
  const Row rows[] = {{0, pink, pink}, {8, white, pink}, {16, white, white}, {40, white, white}, {-3, pink, pink}};
  for (qreal ratio : {1.0, 2.0}) {
    for (const auto& r : rows) {
      const QImage image = drawTrayGlyph({r.level, false, GlyphLook::color, ratio});
      EXPECT_EQ(image.size(), QSize(static_cast<int>(18 * ratio), static_cast<int>(16 * ratio)));
      EXPECT_EQ(image.devicePixelRatio(), ratio);
      EXPECT_TRUE(near(at(image, kLowX, kLowY), r.low)) << "level " << r.level << " ratio " << ratio;
      EXPECT_TRUE(near(at(image, kHighX, kHighY), r.high)) << "level " << r.level << " ratio " << ratio;
    }
  }
}

TEST(TrayGlyph, TheAttentionDotIsAmberInEveryLookAndOnlyWithAttention) {
  const QColor amber(0xdf, 0x8e, 0x1d);
  for (GlyphLook look : {GlyphLook::color, GlyphLook::onDarkPanel, GlyphLook::onLightPanel}) {
    for (int level : {0, 8, 16}) {
      // The dot is sampled at (15.25, 2.75) at ratio 2: amber in each of the three looks at levels
      // 0, 8 and 16 when attention is set, and not amber there when it is not.
      EXPECT_TRUE(near(at(drawTrayGlyph({level, true, look, 2}), 15.25, 2.75), amber));
      EXPECT_FALSE(near(at(drawTrayGlyph({level, false, look, 2}), 15.25, 2.75), amber));
    }
  }
}

TEST(TrayGlyph, SymbolicLooksContrastWithTheirPanel) {
  // The filled card in the mark colour; the empty window only faintly.
  for (auto [look, light] : {std::pair{GlyphLook::onDarkPanel, true}, std::pair{GlyphLook::onLightPanel, false}}) {
    const QColor filled = at(drawTrayGlyph({16, false, look, 2}), kLowX, kLowY);
    const QColor empty = at(drawTrayGlyph({0, false, look, 2}), kLowX, kLowY);
    // Filled is nearly opaque (alpha above 240) and empty stays faint (below 110).
    EXPECT_GT(filled.alpha(), 240);
    EXPECT_LT(empty.alpha(), 110);
    EXPECT_EQ(filled.lightness() > 128, light);
  }
}

// Counts draws per key: the repeat of level 8 adds none, 99 lands on the level-16 entry, and
// attention and then ratio 2 each add one, giving 1, 2, 4. A second icon call with the same
// arguments draws nothing new.
TEST(TrayGlyph, EachKeyIsDrawnOnce) {
  TrayGlyphCache cache;
  cache.image({8, false, GlyphLook::color, 1});
  cache.image({8, false, GlyphLook::color, 1});
  EXPECT_EQ(cache.drawCount(), 1);
  cache.image({16, false, GlyphLook::color, 1});
  cache.image({99, false, GlyphLook::color, 1});  // clamped to 16
  EXPECT_EQ(cache.drawCount(), 2);
  cache.image({16, true, GlyphLook::color, 1});
  cache.image({16, true, GlyphLook::color, 2});
  EXPECT_EQ(cache.drawCount(), 4);
  const QIcon icon = cache.icon(8, true, GlyphLook::onDarkPanel);
  EXPECT_FALSE(icon.availableSizes().isEmpty());
  const int drawn = cache.drawCount();
  cache.icon(8, true, GlyphLook::onDarkPanel);
  EXPECT_EQ(cache.drawCount(), drawn);
}

TEST(ProgressBar, FillsTheClampedFractionOfItsWidth) {
  ProgressBar bar;
  bar.resize(200, 6);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The fill is the fraction clamped to 0..1 times the 200 px width: 0.25 gives 50, -1 gives 0, 2
  // gives 200, and NaN gives 0.
  for (auto [fraction, width] : {std::pair{0.25, 50.0}, {0.0, 0.0}, {-1.0, 0.0}, {2.0, 200.0}, {nan, 0.0}}) {
    bar.setFraction(fraction);
    EXPECT_DOUBLE_EQ(bar.fillWidth(), width) << fraction;
  }
}

TEST(FittingLabel, ShrinksToNinetyPercentThenCutsShort) {
  // The title font's full size is 20 px here and 0.9 sets the floor at 18 px. A width of the full
  // text plus 2 keeps 20; the text's width at 18 px plus 1 gives a size from 18 to under 20; half
  // the full width stays at 18 and cuts the text short with an ellipsis.
  FittingLabel label(fontFor(TextStyle::title), 0.9);
  const QString text = QStringLiteral("1,204 of 1,250 photos copied");
  QFont full = fontFor(TextStyle::title);
  const int fullWidth = QFontMetrics(full).horizontalAdvance(text);
  label.setText(text);

  label.resize(fullWidth + 2, 30);
  EXPECT_EQ(label.fittedPixelSize(), 20);
  EXPECT_EQ(label.shownText(), text);

  QFont smallest = full;
  smallest.setPixelSize(18);
  label.resize(QFontMetrics(smallest).horizontalAdvance(text) + 1, 30);
  EXPECT_LT(label.fittedPixelSize(), 20);
  EXPECT_GE(label.fittedPixelSize(), 18);
  EXPECT_EQ(label.shownText(), text);

  label.resize(fullWidth / 2, 30);
  EXPECT_EQ(label.fittedPixelSize(), 18);
  EXPECT_TRUE(label.shownText().endsWith(QChar(0x2026)));
}

TEST(Pill, MakesRoomForItsDot) {
  Pill plain, dotted;
  plain.setContent(QStringLiteral("Connected"), std::nullopt);
  dotted.setContent(QStringLiteral("Connected"), Swatch::success);
  // The dot adds 14 + 6 = 20 px to the width, and the accessible name is the text alone.
  EXPECT_EQ(dotted.sizeHint().width() - plain.sizeHint().width(), 14 + 6);
  EXPECT_EQ(dotted.accessibleName(), "Connected");
}

// An explicit light or dark wins over desktop and palette; system takes the desktop's shade when
// there is one, and the palette's shade otherwise.
TEST(Look, TheShadeFollowsTheChoiceThenTheDesktop) {
  using A = Appearance;
  struct Row {
    A appearance;
    std::optional<Shade> desktop;
    Shade palette;
    Shade shade;
  };
  const Row rows[] = {
      {A::light, Shade::dark, Shade::dark, Shade::light},
      {A::dark, Shade::light, Shade::light, Shade::dark},
      {A::system, Shade::dark, Shade::light, Shade::dark},
      {A::system, Shade::light, Shade::dark, Shade::light},
      {A::system, std::nullopt, Shade::dark, Shade::dark},
      {A::system, std::nullopt, Shade::light, Shade::light},
  };
  for (const auto& r : rows) EXPECT_EQ(Look::effectiveShade(r.appearance, r.desktop, r.palette), r.shade);
}

}  // namespace
}  // namespace kv
