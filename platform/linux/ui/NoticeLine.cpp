/*
 * Shows and hides a notice banner by animating an opacity effect on the whole widget. `showing_`
 * holds the wanted state: `setNotice` flips it and starts a fade from the current opacity, and the
 * animation's end hides the widget only after a fade-out.
 */
#include "platform/linux/ui/NoticeLine.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>

#include "platform/linux/ui/Ink.h"
#include "platform/linux/ui/SymbolView.h"
#include "platform/linux/ui/TypeScale.h"

namespace kv {

NoticeLine::NoticeLine(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  // 28 at the sides and 18 vertically; on the right also room for the
  // window's gear, which stays above the line.
  row->setContentsMargins(28, 18, 44, 18);
  row->setSpacing(6);
  row->addWidget(new SymbolView(Symbol::infoCircle, Swatch::textSecondary, 14, this, Swatch::surface), 0, Qt::AlignTop);
  label_ = new QLabel(this);
  label_->setFont(fontFor(TextStyle::callout));
  label_->setWordWrap(true);
  setInk(*label_, Swatch::textSecondary);
  row->addWidget(label_, 1);
  opacity_ = new QGraphicsOpacityEffect(this);
  // Starts transparent and hidden until the first notice arrives.
  opacity_->setOpacity(0);
  setGraphicsEffect(opacity_);
  fade_ = new QPropertyAnimation(opacity_, "opacity", this);
  fade_->setDuration(200);
  fade_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(fade_, &QPropertyAnimation::finished, this, [this] {
    if (!showing_) hide();
  });
  hide();
}

QString NoticeLine::text() const { return label_->text(); }

void NoticeLine::setNotice(const std::optional<QString>& text, bool reduceMotion) {
  const bool show = text.has_value();
  if (show) {
    label_->setText(*text);
    setAccessibleName(*text);
  }
  // A new text while already showing replaces the words without fading again.
  if (show == showing_) return;
  showing_ = show;
  fade_->stop();
  if (show) QWidget::show();
  raise();
  if (reduceMotion) {
    opacity_->setOpacity(show ? 1 : 0);
    if (!show) hide();
    return;
  }
  // Starting from the current opacity lets a fade reversed midway continue from where it stopped
  // instead of jumping.
  fade_->setStartValue(opacity_->opacity());
  fade_->setEndValue(show ? 1.0 : 0.0);
  fade_->start();
}

void NoticeLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A banner over the content: a raised band with a hairline below.
  p.fillRect(rect(), swatchColor(Swatch::surface, *this));
  p.fillRect(QRect(0, height() - 1, width(), 1), swatchColor(Swatch::hairline, *this));
}

}  // namespace kv
