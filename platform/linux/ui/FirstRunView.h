#pragma once
// The main window's face while setup is incomplete: the greeting (title
// style, a header for assistive technology), the introduction, the three
// steps with a hairline between them, and the footer with the schedule
// summary and "Change…" (quiet), which opens the settings.
//
// Holds nothing the model does not: `setContent` shows what it is given.
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/FirstRunStep.h"

class QLabel;

namespace kv {

class PrimaryButton;
class StepRow;

class FirstRunView final : public QWidget {
  Q_OBJECT
 public:
  FirstRunView(std::function<void(FirstRunStepID)> onAction, std::function<void()> onChangeSchedule,
               QWidget* parent = nullptr);

  void setContent(const QString& greeting, const std::vector<FirstRunStep>& steps, const QString& footer);

  StepRow* stepRow(std::size_t index) const { return rows_.at(index); }
  PrimaryButton* changeButton() const { return change_; }
  QString greeting() const;
  QString footer() const;

 private:
  QLabel* greeting_;
  QLabel* footer_;
  PrimaryButton* change_;
  std::vector<StepRow*> rows_;
};

}  // namespace kv
