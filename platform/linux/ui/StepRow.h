#pragma once
// One step of the first-run checklist: its glyph, the title (heading style;
// `textTertiary` while not yet reachable, else `textPrimary`) with the
// subtitle under it (callout; `danger` when blocked, else `textSecondary`),
// and the step's button when it has one, which reports the step's id.
// Assistive technology reads the row as one element: the title as its name,
// the subtitle as its description, and its status ("Done", "Next step",
// "Not yet", "Needs your help") as its value.
#include <QWidget>
#include <functional>

#include "ui/FirstRunStep.h"

class QLabel;

namespace kv {

class PrimaryButton;
class StepGlyph;

class StepRow final : public QWidget {
  Q_OBJECT
 public:
  StepRow(int number, std::function<void(FirstRunStepID)> onAction, QWidget* parent = nullptr);

  void setStep(const FirstRunStep& step);
  const FirstRunStep& step() const { return step_; }
  // The step's button (hidden when the step has none).
  PrimaryButton* actionButton() const { return button_; }
  // The status value read by assistive technology.
  QString statusValue() const;

 private:
  FirstRunStep step_;
  std::function<void(FirstRunStepID)> onAction_;
  StepGlyph* glyph_;
  QLabel* title_;
  QLabel* subtitle_;
  PrimaryButton* button_;
};

}  // namespace kv
