#pragma once
// The steps of the first-run checklist, in the order they are shown
// (allCases<FirstRunStepID>() iterates them). Stored strings = case names.
#include "core/StoredString.h"

namespace kv {

enum class FirstRunStepID {
  photos,
  signIn,
  start,
};

template <>
struct StoredStrings<FirstRunStepID> {
  static constexpr std::array<std::pair<FirstRunStepID, std::string_view>, 3> table{{
      {FirstRunStepID::photos, "photos"},
      {FirstRunStepID::signIn, "signIn"},
      {FirstRunStepID::start, "start"},
  }};
};

}  // namespace kv
