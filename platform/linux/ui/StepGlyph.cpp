/*
 * Paints the round mark for a step in one of four StepStatus states. setStatus stores the status
 * and repaints only when it changes. paintEvent draws a circle, then either a symbol or the step
 * number fixed at construction.
 */
#include "platform/linux/ui/StepGlyph.h"

#include <QPainter>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/Symbols.h"
#include "platform/linux/ui/TypeScale.h"

namespace kv {

// At 34 × 34, the halo of radius 17 about (17, 17) fills the widget exactly, and the inner circle
// sits 4 in from each side.
StepGlyph::StepGlyph(int number, QWidget* parent) : QWidget(parent), number_(number) { setFixedSize(34, 34); }

void StepGlyph::setStatus(StepStatus status) {
  if (status == status_) return;
  status_ = status;
  update();
}

void StepGlyph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QPointF centre(17, 17);
  const QRectF inner(4, 4, 26, 26);
  // The symbol box is the inner circle less 7 on each side: 12 × 12 at (11, 11).
  const QRectF mark = inner.adjusted(7, 7, -7, -7);
  // Draws the step number in bold callout type, centred in the inner circle, in the given ink.
  auto number = [&](Swatch ink) {
    QFont font = fontFor(TextStyle::callout);
    font.setBold(true);
    p.setFont(font);
    p.setPen(swatchColor(ink, *this));
    p.drawText(inner, Qt::AlignCenter, QString::number(number_));
  };
  switch (status_) {
    case StepStatus::done:
      p.setBrush(swatchColor(Swatch::success, *this));
      p.drawEllipse(inner);
      paintSymbol(p, Symbol::checkmark, mark, swatchColor(Swatch::onAccent, *this));
      break;
    case StepStatus::current: {
      QColor halo = swatchColor(Swatch::accent, *this);
      // The halo is drawn first at full size. The accent circle over it then leaves a ring 4 wide
      // at 20 % opacity.
      halo.setAlphaF(0.2);
      p.setBrush(halo);
      p.drawEllipse(centre, 17, 17);
      p.setBrush(swatchColor(Swatch::accent, *this));
      p.drawEllipse(inner);
      number(Swatch::onAccent);
      break;
    }
    case StepStatus::todo:
      p.setBrush(swatchColor(Swatch::surfaceRaised, *this));
      p.drawEllipse(inner);
      number(Swatch::textTertiary);
      break;
    case StepStatus::blocked:
      p.setBrush(swatchColor(Swatch::danger, *this));
      p.drawEllipse(inner);
      paintSymbol(p, Symbol::exclamationmark, mark, swatchColor(Swatch::cardBackground, *this));
      break;
  }
}

}  // namespace kv
