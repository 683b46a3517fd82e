#pragma once
// The card's "Show details" / "Hide details" button: quiet, the title then a
// small chevron that turns by 180 degrees while the details are shown (over
// 0.2 s unless motion is reduced). It keeps keyboard focus without drawing
// an outline of its own.
#include <QVariantAnimation>

#include "platform/linux/ui/PrimaryButton.h"

namespace kv {

class DetailsToggle final : public PrimaryButton {
  Q_OBJECT
 public:
  explicit DetailsToggle(QWidget* parent = nullptr);

  void setShown(bool shown, bool reduceMotion);
  bool shown() const { return shown_; }
  double chevronAngle() const { return angle_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool shown_ = false;
  double angle_ = 0;
  QVariantAnimation turn_;
};

}  // namespace kv
