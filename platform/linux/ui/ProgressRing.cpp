/*
 * Draws a circular progress indicator: a track, an arc from the top running clockwise over the
 * shown fraction, and in the middle either a percentage with a caption or a check mark.
 * setProgress records the target fraction and completion. It then either jumps shown_ to the
 * target or animates shown_ from its current value through the QVariantAnimation, whose
 * valueChanged handler writes shown_ and repaints. The arc is drawn from shown_, while the centre
 * text and the accessible description use fraction_ and complete_ at once. So during an animation
 * the arc can lag behind the number.
 */
#include "platform/linux/ui/ProgressRing.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "platform/linux/ui/Palette.h"
#include "platform/linux/ui/QtText.h"
#include "platform/linux/ui/Symbols.h"
#include "platform/linux/ui/TypeScale.h"
#include "ui/WindowCopy.h"

namespace kv {

namespace {
// Distance from the widget edge to the outer edge of the stroke.
constexpr double kInset = 6;
constexpr double kStroke = 12;

// Maps the stored fraction to an arc length. Completion forces a full circle whatever the
// fraction. NaN and values of 0 or less give 0, because the negated comparison is true for them.
// Values above 1 are capped, so 1.4 draws a full ring.
double arcFraction(double fraction, bool complete) {
  if (complete) return 1;
  if (!(fraction > 0)) return 0;
  return std::min(fraction, 1.0);
}
}  // namespace

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
  setFixedSize(150, 150);
  setAccessibleName(qtText(WindowCopy::photosCopied));
  animation_.setDuration(600);
  animation_.setEasingCurve(QEasingCurve::InOutQuad);
  // The animation only drives shown_, and each step repaints.
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    shown_ = value.toDouble();
    update();
  });
  updateAccessibleValue();
}

void ProgressRing::setProgress(double fraction, bool isComplete, bool reduceMotion) {
  // A repeated call with the same state leaves a running animation untouched.
  if (fraction == fraction_ && isComplete == complete_) return;
  fraction_ = fraction;
  complete_ = isComplete;
  const double target = arcFraction(fraction, isComplete);
  // Stopping first lets a new target take over in mid-animation. The next start begins from
  // wherever shown_ has reached.
  animation_.stop();
  // A hidden ring, or reduced motion, jumps straight to the target, so the ring is already correct
  // when it is next shown.
  if (reduceMotion || !isVisible()) {
    shown_ = target;
    update();
  } else {
    animation_.setStartValue(shown_);
    animation_.setEndValue(target);
    animation_.start();
  }
  updateAccessibleValue();
}

QString ProgressRing::centreText() const {
  if (complete_) return {};
  // The complete case returned above, so completion is passed as false here.
  return QString::number(WindowCopy::ringPercent(fraction_, false)) + QLatin1Char('%');
}

void ProgressRing::updateAccessibleValue() {
  // Called after every state change, so assistive technology reports the same fraction and
  // completion the centre shows.
  setAccessibleDescription(QString::fromStdString(WindowCopy::ringValueText(fraction_, complete_)));
}

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is centred on the ellipse, so the ellipse is inset by 6 + 12/2 = 12 on every side,
  // giving a 126 × 126 circle in the 150 × 150 widget.
  const QRectF circle = QRectF(rect()).adjusted(kInset + kStroke / 2, kInset + kStroke / 2, -kInset - kStroke / 2,
                                                -kInset - kStroke / 2);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(swatchColor(Swatch::surfaceRaised, *this), kStroke));
  p.drawEllipse(circle);

  // For example, a shown_ of 0.25 gives a span of −(0.25 × 360 × 16) = −1440, a quarter turn.
  if (shown_ > 0) {
    QPen arc(swatchColor(complete_ ? Swatch::success : Swatch::accent, *this), kStroke, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    // From the top (90 degrees), clockwise (negative span), in 1/16 degrees.
    p.drawArc(circle, 90 * 16, -static_cast<int>(std::lround(shown_ * 360 * 16)));
  }

  // When complete, a 52 × 52 check mark centred in the widget replaces the text.
  if (complete_) {
    const QRectF mark(rect().center().x() - 26, rect().center().y() - 26, 52, 52);
    paintSymbol(p, Symbol::checkmark, mark, swatchColor(Swatch::success, *this));
    return;
  }
  const QFont number = fontFor(TextStyle::ringNumber);
  const QFont caption = fontFor(TextStyle::subheadSemibold);
  const QFontMetricsF nm(number), cm(caption);
  // The number and the caption form one block centred vertically. For example, heights of 40 and
  // 20 in the 150-high ring give top = 75 − 30 = 45 for the number and 85 for the caption.
  const double block = nm.height() + cm.height();
  const double top = height() / 2.0 - block / 2.0;
  p.setFont(number);
  p.setPen(swatchColor(Swatch::textPrimary, *this));
  p.drawText(QRectF(0, top, width(), nm.height()), Qt::AlignHCenter | Qt::AlignVCenter, centreText());
  p.setFont(caption);
  p.setPen(swatchColor(Swatch::textSecondary, *this));
  p.drawText(QRectF(0, top + nm.height(), width(), cm.height()), Qt::AlignHCenter | Qt::AlignVCenter,
             qtText(WindowCopy::copiedCaption));
}

}  // namespace kv
