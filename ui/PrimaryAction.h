#pragma once
// What the main button does when no attention action is offered.
#include "core/StoredString.h"

namespace kv {

enum class PrimaryAction {
  pause,
  resume,
  syncNow,
};

template <>
struct StoredStrings<PrimaryAction> {
  static constexpr std::array<std::pair<PrimaryAction, std::string_view>, 3> table{{
      {PrimaryAction::pause, "pause"},
      {PrimaryAction::resume, "resume"},
      {PrimaryAction::syncNow, "syncNow"},
  }};
};

}  // namespace kv
