#pragma once
// Where a first-run step stands.
#include "core/StoredString.h"

namespace kv {

enum class StepStatus {
  done,
  current,  // the next thing to do
  todo,     // comes later
  blocked,  // needs the user's help before anything can go on
};

template <>
struct StoredStrings<StepStatus> {
  static constexpr std::array<std::pair<StepStatus, std::string_view>, 4> table{{
      {StepStatus::done, "done"},
      {StepStatus::current, "current"},
      {StepStatus::todo, "todo"},
      {StepStatus::blocked, "blocked"},
  }};
};

}  // namespace kv
