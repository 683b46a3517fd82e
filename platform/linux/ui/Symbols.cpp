/*
 * Draws the app's symbols from vector paths in a unit square. paintSymbol maps that square onto
 * the largest square centred in the given box, then strokes or fills the symbol's paths. The
 * helpers build the paths and set the pen or brush for each draw. The painter's state is saved
 * before drawing and restored after, so the transforms, pens, brushes and clipping set here do not
 * reach the caller.
 */
#include "platform/linux/ui/Symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace kv {

namespace {

// Paths in a unit square (y down), scaled to the box by the painter.
QPainterPath polyline(std::initializer_list<QPointF> points) {
  // Moves to the first point and draws lines through the rest; an empty list gives an empty path.
  QPainterPath path;
  bool first = true;
  for (const auto& p : points) {
    if (first) path.moveTo(p);
    else path.lineTo(p);
    first = false;
  }
  return path;
}

void stroke(QPainter& p, const QPainterPath& path, const QColor& color, qreal width) {
  // Round caps and joins soften stroke ends and corners at any scale.
  QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  // With no brush, a closed path is outlined rather than filled.
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

void fill(QPainter& p, const QPainterPath& path, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(path);
}

QPainterPath checkPath() { return polyline({{0.2, 0.53}, {0.42, 0.74}, {0.8, 0.29}}); }

QPainterPath gearPath() {
  QPainterPath path;
  // The tops of the teeth reach outer, the gaps between them reach root, and hole is the radius of
  // the centre hole.
  constexpr int teeth = 8;
  constexpr double outer = 0.47, root = 0.36, hole = 0.15;
  QPolygonF polygon;
  for (int i = 0; i < teeth; ++i) {
    const double base = 2 * M_PI * i / teeth;
    // half is half a tooth pitch, π/8. The flanks run from 0.55 to 0.3 of it, so tooth 0's top
    // spans −0.3·π/8 to +0.3·π/8.
    const double half = M_PI / teeth;
    // A tooth: rising flank, flat top, falling flank, flat root.
    for (auto [angle, radius] : {std::pair{base - half * 0.55, root}, {base - half * 0.3, outer},
                                 {base + half * 0.3, outer}, {base + half * 0.55, root}}) {
      polygon << QPointF(0.5 + radius * std::cos(angle), 0.5 + radius * std::sin(angle));
    }
  }
  // Returning to the first point completes the last root.
  polygon << polygon.first();
  path.addPolygon(polygon);
  path.addEllipse(QPointF(0.5, 0.5), hole, hole);
  // Odd-even fill makes the inner circle a hole instead of filling it.
  path.setFillRule(Qt::OddEvenFill);
  return path;
}

QPainterPath arrowPath() {
  // Clockwise from two o'clock round to twelve, where the head points on.
  QPainterPath path;
  const QRectF circle(0.5 - 0.32, 0.56 - 0.32, 0.64, 0.64);
  // Qt measures arc angles in degrees, counter-clockwise from three o'clock. So 30 is two o'clock,
  // and a sweep of −300 ends at 90, which is twelve o'clock at (0.5, 0.24).
  path.arcMoveTo(circle, 30);
  path.arcTo(circle, 30, -300);
  return path;
}

QPainterPath arrowHead() {
  // At twelve o'clock (0.5, 0.24), pointing right, along the circle.
  QPainterPath head;
  // The tip is at x 0.72, and the base at x 0.44 spans y 0.06 to 0.42, centred on 0.24 where the
  // arc ends.
  head.moveTo(0.72, 0.24);
  head.lineTo(0.44, 0.06);
  head.lineTo(0.44, 0.42);
  head.closeSubpath();
  return head;
}

}  // namespace

void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color, const QColor& inner) {
  // The shorter side sets the scale, so a 20 × 14 box draws the symbol 14 across, centred.
  const qreal side = std::min(box.width(), box.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side, side);
  // Stroke widths below are fractions of the side.
  switch (symbol) {
    case Symbol::checkmark:
      stroke(painter, checkPath(), color, 0.14);
      break;
    case Symbol::exclamationmark: {
      stroke(painter, polyline({{0.5, 0.16}, {0.5, 0.58}}), color, 0.15);
      QPainterPath dot;
      dot.addEllipse(QPointF(0.5, 0.82), 0.09, 0.09);
      fill(painter, dot, color);
      break;
    }
    case Symbol::pauseFill: {
      QPainterPath bars;
      bars.addRoundedRect(QRectF(0.24, 0.16, 0.18, 0.68), 0.05, 0.05);
      bars.addRoundedRect(QRectF(0.58, 0.16, 0.18, 0.68), 0.05, 0.05);
      fill(painter, bars, color);
      break;
    }
    case Symbol::playFill: {
      QPainterPath triangle = polyline({{0.28, 0.15}, {0.86, 0.5}, {0.28, 0.85}});
      triangle.closeSubpath();
      fill(painter, triangle, color);
      // Stroking the filled triangle with round joins rounds off its corners.
      stroke(painter, triangle, color, 0.06);
      break;
    }
    case Symbol::arrowClockwise:
      stroke(painter, arrowPath(), color, 0.11);
      fill(painter, arrowHead(), color);
      break;
    case Symbol::gearshape:
      fill(painter, gearPath(), color);
      break;
    case Symbol::chevronDown:
      stroke(painter, polyline({{0.2, 0.36}, {0.5, 0.66}, {0.8, 0.36}}), color, 0.13);
      break;
    case Symbol::exclamationmarkCircleFill:
    case Symbol::checkmarkCircleFill: {
      QPainterPath circle;
      circle.addEllipse(QRectF(0.04, 0.04, 0.92, 0.92));
      fill(painter, circle, color);
      // An invalid inner color falls back to white.
      const QColor mark = inner.isValid() ? inner : QColor(Qt::white);
      if (symbol == Symbol::checkmarkCircleFill) {
        // Draws the check in the inner 0.6 of the circle, starting 0.2 in. Its 0.2 pen scales too,
        // to 0.12 of the side.
        painter.translate(0.2, 0.2);
        painter.scale(0.6, 0.6);
        stroke(painter, checkPath(), mark, 0.2);
      } else {
        stroke(painter, polyline({{0.5, 0.24}, {0.5, 0.55}}), mark, 0.12);
        QPainterPath dot;
        dot.addEllipse(QPointF(0.5, 0.74), 0.07, 0.07);
        fill(painter, dot, mark);
      }
      break;
    }
    case Symbol::infoCircle: {
      QPainterPath circle;
      circle.addEllipse(QRectF(0.08, 0.08, 0.84, 0.84));
      stroke(painter, circle, color, 0.08);
      stroke(painter, polyline({{0.5, 0.46}, {0.5, 0.72}}), color, 0.1);
      QPainterPath dot;
      dot.addEllipse(QPointF(0.5, 0.3), 0.06, 0.06);
      fill(painter, dot, color);
      break;
    }
    case Symbol::docOnDoc: {
      QPainterPath back;
      back.addRoundedRect(QRectF(0.3, 0.1, 0.52, 0.62), 0.08, 0.08);
      QPainterPath front;
      front.addRoundedRect(QRectF(0.16, 0.28, 0.52, 0.62), 0.08, 0.08);
      // The back page shows only where the front one does not cover it.
      QPainterPath visible;
      visible.addRect(QRectF(-0.1, -0.1, 1.2, 1.2));
      QPainterPath cover;
      cover.addRoundedRect(QRectF(0.12, 0.24, 0.6, 0.7), 0.1, 0.1);
      // The cover is 0.04 larger than the front page on each side, so the clip leaves a gap
      // between the two outlines.
      painter.setClipPath(visible.subtracted(cover));
      stroke(painter, back, color, 0.08);
      painter.setClipping(false);
      stroke(painter, front, color, 0.08);
      break;
    }
  }
  painter.restore();
}

}  // namespace kv
