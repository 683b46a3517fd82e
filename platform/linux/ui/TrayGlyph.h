#pragma once
// The status glyph of the tray: a rounded square holding a card turned by a
// few degrees whose window fills up as the archive completes (empty while
// idle and incomplete, half full during a sync, full when complete), with an
// amber dot when something needs the user. It is 18 × 16 logical pixels,
// drawn at the device pixel ratio asked for.
//
// Two looks: `color` (the pink tile with a white card, for places that keep
// colours) and the symbolic looks of panels, `onDarkPanel` (light marks) and
// `onLightPanel` (dark marks), where the tile is a faint shade of the mark
// colour, the card and its filled part the full mark colour; the amber dot
// keeps its colour in every look.
//
// TrayGlyphCache draws each key once for the life of the cache (the process,
// for the tray): level clamped to 0…16, attention, look, device pixel ratio.
// Not thread-safe: the interface thread uses it.
#include <QIcon>
#include <QImage>
#include <map>
#include <tuple>

namespace kv {

enum class GlyphLook { color, onDarkPanel, onLightPanel };

struct GlyphKey {
  int level = 0;  // 0…16 (clamped)
  bool attention = false;
  GlyphLook look = GlyphLook::color;
  qreal devicePixelRatio = 1;
  auto operator<=>(const GlyphKey&) const = default;
};

// The glyph's size in logical pixels.
inline constexpr int kGlyphWidth = 18;
inline constexpr int kGlyphHeight = 16;

// Draws the glyph (no cache): an image of 18 × 16 times the ratio, rounded
// up, carrying that device pixel ratio.
QImage drawTrayGlyph(const GlyphKey& key);

class TrayGlyphCache {
 public:
  const QImage& image(GlyphKey key);
  // An icon for the tray with the glyph at the sizes panels ask for, each
  // centred on a square canvas.
  QIcon icon(int level, bool attention, GlyphLook look);
  // How many images were drawn (each key once).
  int drawCount() const { return drawCount_; }

 private:
  std::map<GlyphKey, QImage> images_;
  std::map<std::tuple<int, bool, GlyphLook>, QIcon> icons_;
  int drawCount_ = 0;
};

}  // namespace kv
