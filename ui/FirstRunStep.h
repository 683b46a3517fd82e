#pragma once
// One step of the first-run checklist (made by makeFirstRunSteps). Its
// identity is its id.
#include <optional>
#include <string>

#include "ui/FirstRunStepID.h"
#include "ui/StepStatus.h"

namespace kv {

struct FirstRunStep {
  FirstRunStepID id = FirstRunStepID::photos;
  std::string title;
  std::string subtitle;
  StepStatus status = StepStatus::todo;
  std::optional<std::string> actionTitle;  // the step's button; absent: no button

  bool operator==(const FirstRunStep&) const = default;
};

}  // namespace kv
