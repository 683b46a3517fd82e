/*
 * Paints one appearance choice as a checkable button. Its rounded preview is built from
 * paintMiniWindow in the light shade, the dark shade, or both split along a diagonal. Around it go
 * an outline that thickens when checked and a focus ring drawn when focus_ says so; below it a
 * centred caption with an optional check mark. sizeHint reserves the preview, the caption and
 * kFocusRoom on every side, and paintEvent lays everything out from the same constants.
 */
#include "platform/linux/ui/AppearanceSwatch.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/PrimaryButton.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/Symbols.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/WindowCopy.h"

namespace kv {

namespace {
constexpr QSizeF kPreview(92, 60);
constexpr int kGap = 6;
// Margin around the preview; the focus ring drawn 3 outside the preview with a 2-wide pen fits
// within it.
constexpr int kFocusRoom = 5;
}  // namespace

QString appearanceLabel(Appearance appearance) {
  switch (appearance) {
    case Appearance::light:
      return qtText(WindowCopy::appearanceLight);
    case Appearance::dark:
      return qtText(WindowCopy::appearanceDark);
    case Appearance::system:
      break;
  }
  // Appearance::system, and any value the switch does not list, both get the Auto label.
  return qtText(WindowCopy::appearanceAuto);
}

AppearanceSwatch::AppearanceSwatch(Appearance appearance, QWidget* parent)
    : QAbstractButton(parent), appearance_(appearance) {
  setCheckable(true);
  // Exclusivity comes from AppearancePicker::setSelection, not from Qt's auto-exclusive grouping.
  setAutoExclusive(false);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setText(appearanceLabel(appearance));
  setAccessibleName(text());
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void AppearanceSwatch::setSelected(bool selected) {
  setChecked(selected);
  update();
}

QSize AppearanceSwatch::sizeHint() const {
  const QFontMetrics fm(fontFor(TextStyle::menuSmall));
  // E.g. with a caption font 16 high this gives 102 × 92: 92 + 10 across, and 60 + 6 + 16 + 10
  // down.
  return {static_cast<int>(kPreview.width()) + 2 * kFocusRoom,
          static_cast<int>(kPreview.height()) + kGap + fm.height() + 2 * kFocusRoom};
}

void AppearanceSwatch::paintMiniWindow(QPainter& p, const QRectF& area, bool dark) {
  const Shade shade = dark ? Shade::dark : Shade::light;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(area, swatchColor(Swatch::background, shade));
  // A column, 5 apart, centred: a ring, a text line, a shorter one.
  const double total = 20 + 5 + 4 + 5 + 3;
  double y = area.center().y() - total / 2;
  const double cx = area.center().x();
  // A 16-wide circle inset 2 in its 20 box, so the 4-wide pen centred on it stays within the box.
  const QRectF ring(cx - 10 + 2, y + 2, 16, 16);
  p.setPen(QPen(swatchColor(Swatch::surfaceRaised, shade), 4));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(ring);
  p.setPen(QPen(swatchColor(Swatch::accent, shade), 4, Qt::SolidLine, Qt::RoundCap));
  // Qt angles are in sixteenths of a degree: the arc starts at twelve o'clock and its negative
  // span runs clockwise over 72% of the circle.
  p.drawArc(ring, 90 * 16, -static_cast<int>(0.72 * 360 * 16));
  y += 20 + 5;
  p.setPen(Qt::NoPen);
  p.setBrush(swatchColor(Swatch::textPrimary, shade));
  p.drawRoundedRect(QRectF(cx - 18, y, 36, 4), 2, 2);
  y += 4 + 5;
  p.setBrush(swatchColor(Swatch::surfaceRaised, shade));
  p.drawRoundedRect(QRectF(cx - 13, y, 26, 3), 1.5, 1.5);
  p.restore();
}

void AppearanceSwatch::focusInEvent(QFocusEvent* event) {
  // focus_ is told the focus reason before the base class handles the event.
  focus_.focusIn(event->reason());
  QAbstractButton::focusInEvent(event);
}

void AppearanceSwatch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF preview(kFocusRoom, kFocusRoom, kPreview.width(), kPreview.height());
  QPainterPath shape;
  shape.addRoundedRect(preview, 9, 9);
  p.save();
  p.setClipPath(shape);
  switch (appearance_) {
    case Appearance::light:
      paintMiniWindow(p, preview, false);
      break;
    case Appearance::dark:
      paintMiniWindow(p, preview, true);
      break;
    case Appearance::system: {
      // Auto paints the whole light miniature, then paints the dark one over it, clipped to the
      // rounded shape intersected with the lower-right triangle.
      paintMiniWindow(p, preview, false);
      // The lower-right half: the triangle below the diagonal from the top
      // right to the bottom left corner.
      QPainterPath half;
      half.moveTo(preview.topRight());
      half.lineTo(preview.bottomRight());
      half.lineTo(preview.bottomLeft());
      half.closeSubpath();
      p.setClipPath(shape.intersected(half));
      paintMiniWindow(p, preview, true);
      break;
    }
  }
  p.restore();
  const bool selected = isChecked();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(swatchColor(selected ? Swatch::accent : Swatch::hairline, *this), selected ? 2 : 1));
  // Insetting by half the pen width keeps the whole outline stroke inside the preview; the radius
  // shrinks by the same amount so the curves stay concentric.
  const double inset = selected ? 1 : 0.5;
  p.drawRoundedRect(preview.adjusted(inset, inset, -inset, -inset), 9 - inset, 9 - inset);
  if (focus_.shows(*this)) {
    p.setPen(QPen(PrimaryButton::focusColor(), 2));
    p.drawRoundedRect(preview.adjusted(-3, -3, 3, 3), 11, 11);
  }

  QFont font = fontFor(TextStyle::menuSmall);
  font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
  const QFontMetricsF fm(font);
  const double markSide = selected ? 11 : 0;
  const double markGap = selected ? 4 : 0;
  const double width = markSide + markGap + fm.horizontalAdvance(text());
  // The mark, its gap and the label are centred as one group under the preview.
  double x = preview.center().x() - width / 2;
  const double top = preview.bottom() + kGap;
  if (selected) {
    paintSymbol(p, Symbol::checkmarkCircleFill, QRectF(x, top + (fm.height() - markSide) / 2, markSide, markSide),
                swatchColor(Swatch::accent, *this), swatchColor(Swatch::surface, *this));
    x += markSide + markGap;
  }
  p.setFont(font);
  p.setPen(swatchColor(selected ? Swatch::textPrimary : Swatch::textSecondary, *this));
  p.drawText(QRectF(x, top, width + 2, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace kv
