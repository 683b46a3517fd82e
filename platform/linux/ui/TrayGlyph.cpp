#include "platform/linux/ui/TrayGlyph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr QRgb kTile = 0xea76cb;
constexpr QRgb kAttention = 0xdf8e1d;

struct Inks {
  QColor tile, card, window, fill;
  bool cutCard;  // the card is cut out of the tile before it is drawn
};

Inks inksFor(GlyphLook look) {
  switch (look) {
    case GlyphLook::onDarkPanel: {
      const QColor mark(0xf2, 0xf2, 0xf2);
      QColor faint = mark;
      faint.setAlphaF(0.32);
      return {faint, mark, faint, mark, true};
    }
    case GlyphLook::onLightPanel: {
      const QColor mark(0x2e, 0x34, 0x36);
      QColor faint = mark;
      faint.setAlphaF(0.28);
      return {faint, mark, faint, mark, true};
    }
    case GlyphLook::color:
      break;
  }
  return {QColor::fromRgb(kTile), Qt::white, QColor::fromRgb(kTile), Qt::white, false};
}

// The drawing is described with the origin at the bottom left (y up), as the
// glyph was designed; `up` turns such a rectangle into Qt's coordinates.
QRectF up(qreal x, qreal y, qreal w, qreal h) { return QRectF(x, kGlyphHeight - y - h, w, h); }

}  // namespace

QImage drawTrayGlyph(const GlyphKey& key) {
  const int level = std::clamp(key.level, 0, 16);
  const qreal ratio = key.devicePixelRatio > 0 ? key.devicePixelRatio : 1;
  QImage image(static_cast<int>(std::ceil(kGlyphWidth * ratio)), static_cast<int>(std::ceil(kGlyphHeight * ratio)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  const Inks inks = inksFor(key.look);

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);

  // 1. The tile.
  p.setBrush(inks.tile);
  p.drawRoundedRect(up(1, 0, 16, 16), 4, 4);

  // 2. The card, turned by 7 degrees (clockwise on screen) about (9, 8.2).
  p.save();
  const QPointF pivot(9, kGlyphHeight - 8.2);
  p.translate(pivot);
  p.rotate(7);
  p.translate(-pivot);
  const QRectF card = up(4.5, 3, 9, 10.5);
  const QRectF window = up(5.5, 5.3, 7, 7.2);
  if (inks.cutCard) {
    // A symbolic glyph is one colour at two strengths: the card must not
    // blend with the faint tile beneath it.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setBrush(Qt::black);
    p.drawRoundedRect(card, 0.6, 0.6);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  p.setBrush(inks.card);
  p.drawRoundedRect(card, 0.6, 0.6);
  if (inks.cutCard) {
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawRect(window);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  p.setBrush(inks.window);
  p.drawRect(window);

  // 3. The window's fill, from its bottom edge, f of its inset height.
  const double f = std::min(level / 16.0, 1.0);
  if (f > 0) {
    const QRectF inset = window.adjusted(0.6, 0.6, -0.6, -0.6);
    QRectF filled = inset;
    filled.setTop(inset.bottom() - inset.height() * f);
    if (inks.cutCard) {
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.drawRect(filled);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    p.setBrush(inks.fill);
    p.drawRect(filled);
  }
  p.restore();

  // 4. The attention dot, not turned; in the symbolic looks a thin gap
  // separates it from the marks beneath.
  if (key.attention) {
    const QRectF dot = up(12.5, 10.5, 5.5, 5.5);
    if (inks.cutCard) {
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.setBrush(Qt::black);
      p.drawEllipse(dot.adjusted(-0.8, -0.8, 0.8, 0.8));
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    p.setBrush(QColor::fromRgb(kAttention));
    p.drawEllipse(dot);
  }
  return image;
}

const QImage& TrayGlyphCache::image(GlyphKey key) {
  key.level = std::clamp(key.level, 0, 16);
  auto it = images_.find(key);
  if (it == images_.end()) {
    it = images_.emplace(key, drawTrayGlyph(key)).first;
    ++drawCount_;
  }
  return it->second;
}

QIcon TrayGlyphCache::icon(int level, bool attention, GlyphLook look) {
  level = std::clamp(level, 0, 16);
  const auto iconKey = std::make_tuple(level, attention, look);
  if (auto it = icons_.find(iconKey); it != icons_.end()) return it->second;
  QIcon icon;
  // Panels ask for square icons of these sizes; the glyph is drawn at the
  // ratio that makes it fill the width and is centred on the square.
  for (int side : {16, 22, 24, 32, 44, 48, 64}) {
    const qreal ratio = static_cast<qreal>(side) / kGlyphWidth;
    const QImage& glyph = image({level, attention, look, ratio});
    QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter p(&square);
    QImage plain = glyph;
    plain.setDevicePixelRatio(1);
    p.drawImage(QPointF((side - plain.width()) / 2.0, (side - plain.height()) / 2.0), plain);
    p.end();
    icon.addPixmap(QPixmap::fromImage(square));
  }
  icons_.emplace(iconKey, icon);
  return icon;
}

}  // namespace kv
