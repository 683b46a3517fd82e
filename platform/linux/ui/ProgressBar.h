#pragma once
// A bar 6 high across its width: a `surfaceRaised` capsule and, from the
// leading edge, a capsule over the fraction (clamped to 0…1) in a gradient
// from `accent` to `accentSoft`. Hidden from assistive technology.
#include <QWidget>

namespace kv {

class ProgressBar final : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressBar(QWidget* parent = nullptr);
  void setFraction(double fraction);
  double fraction() const { return fraction_; }
  // The width of the filled part in the present geometry.
  double fillWidth() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double fraction_ = 0;
};

}  // namespace kv
