#pragma once
// The main card's ring: 150 × 150 with 6 of inset, a track in
// `surfaceRaised` and, from the top clockwise, an arc 12 wide with round
// caps over the fraction copied (the whole circle in `success` when the
// archive is complete, else `accent`); in the centre the percentage above
// "Copied", or a large check mark when complete. A change of the fraction
// moves the arc over 0.6 s (ease in and out) unless motion is reduced.
//
// Assistive technology reads it as one element named "Photos copied" whose
// value is "42 percent", or "All of them, every original verified".
#include <QVariantAnimation>
#include <QWidget>

namespace kv {

class ProgressRing final : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressRing(QWidget* parent = nullptr);

  void setProgress(double fraction, bool isComplete, bool reduceMotion);
  double fraction() const { return fraction_; }
  bool isComplete() const { return complete_; }
  // The fraction the arc shows now (moving towards fraction() while animated).
  double shownFraction() const { return shown_; }
  // The number in the centre ("42%"), empty when the check mark shows.
  QString centreText() const;

  QSize sizeHint() const override { return {150, 150}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void updateAccessibleValue();

  double fraction_ = 0;
  bool complete_ = false;
  double shown_ = 0;
  QVariantAnimation animation_;
};

}  // namespace kv
