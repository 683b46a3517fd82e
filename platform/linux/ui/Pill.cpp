/*
 * Sizes and paints a capsule from a text and an optional dot colour; `setContent` stores both and
 * asks for a new layout and a repaint only when one of them changed.
 */
#include "platform/linux/ui/Pill.h"

#include <QPainter>
#include <cmath>

#include "platform/linux/ui/TypeScale.h"

namespace kv {

namespace {
constexpr int kSide = 11;
constexpr int kVertical = 5;
constexpr int kHalo = 14;
constexpr int kDot = 8;
constexpr int kDotGap = 6;
}  // namespace

Pill::Pill(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Pill::setContent(const QString& text, std::optional<Swatch> dot) {
  if (text == text_ && dot == dot_) return;
  text_ = text;
  dot_ = dot;
  setAccessibleName(text);
  updateGeometry();
  update();
}

QSize Pill::sizeHint() const {
  const QFontMetrics fm(fontFor(TextStyle::calloutMedium));
  const int textWidth = fm.horizontalAdvance(text_);
  // Height is the taller of the text line and the 14 halo, plus 5 above and 5 below.
  const int height = std::max(fm.height(), dot_ ? kHalo : 0) + 2 * kVertical;
  // For instance a 60-wide text with a dot asks for 11 + 14 + 6 + 60 + 11 = 102 across.
  return {2 * kSide + textWidth + (dot_ ? kHalo + kDotGap : 0), height};
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  p.setPen(Qt::NoPen);
  p.setBrush(swatchColor(Swatch::surface, *this));
  // A corner radius of half the height makes both ends fully round.
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  double x = kSide;
  if (dot_) {
    const QColor color = swatchColor(*dot_, *this);
    QColor halo = color;
    halo.setAlphaF(0.18);
    const QPointF centre(x + kHalo / 2.0, r.height() / 2.0);
    p.setBrush(halo);
    p.drawEllipse(centre, kHalo / 2.0, kHalo / 2.0);
    p.setBrush(color);
    p.drawEllipse(centre, kDot / 2.0, kDot / 2.0);
    x += kHalo + kDotGap;
  }
  p.setFont(fontFor(TextStyle::calloutMedium));
  p.setPen(swatchColor(Swatch::textSecondary, *this));
  p.drawText(QRectF(x, 0, r.width() - x - kSide + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

}  // namespace kv
