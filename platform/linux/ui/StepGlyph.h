#pragma once
// The round mark before a first-run step, 34 × 34, inner circle 26 across:
//   done     `success` circle with a check mark in `onAccent`
//   current  `accent` circle on a 34-across `accent` halo at 20 %, the step
//            number in `onAccent`
//   todo     `surfaceRaised` circle, the number in `textTertiary`
//   blocked  `danger` circle with an exclamation mark in `cardBackground`
// Hidden from assistive technology (the row speaks for it).
#include <QWidget>

#include "ui/StepStatus.h"

namespace kv {

class StepGlyph final : public QWidget {
  Q_OBJECT
 public:
  explicit StepGlyph(int number, QWidget* parent = nullptr);

  void setStatus(StepStatus status);
  StepStatus status() const { return status_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int number_;
  StepStatus status_ = StepStatus::todo;
};

}  // namespace kv
