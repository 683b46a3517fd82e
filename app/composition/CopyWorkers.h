#pragma once
// How many copies run at once: the counts the settings offer, and what a
// stored value (user defaults "copyWorkers") counts as. Read by the model
// and, at the start of every run, by the engine's options.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace kv {

// The copy worker counts the settings offer; anything else is ignored.
inline constexpr std::array<int, 5> kCopyWorkerChoices{2, 4, 6, 8, 12};
inline constexpr int kDefaultCopyWorkers = 6;

inline bool isCopyWorkerChoice(std::int64_t count) {
  return std::find(kCopyWorkerChoices.begin(), kCopyWorkerChoices.end(), count) != kCopyWorkerChoices.end();
}

// The stored count when it is one of the choices, else the default.
inline int copyWorkersFromStored(std::optional<std::int64_t> stored) {
  return stored && isCopyWorkerChoice(*stored) ? static_cast<int>(*stored) : kDefaultCopyWorkers;
}

}  // namespace kv
