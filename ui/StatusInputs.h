#pragma once
// What the main card and the menu status read: the application model's
// coordinator state, progress, totals and Photos access, the quantity of its
// last error, the NAS label and the model's locale.
#include <cstdint>
#include <optional>
#include <string>

#include "archive/ArchiveProgress.h"
#include "archive/ArchiveTotals.h"
#include "archive/PhotoAuthorization.h"
#include "scheduler/CoordinatorState.h"
#include "ui/TextLocale.h"

namespace kv {

// The label the application passes to every status text.
inline constexpr std::string_view kNASLabel = "Synology";

struct StatusInputs {
  CoordinatorState state;
  std::optional<ArchiveProgress> progress;  // absent: no progress yet
  ArchiveTotals totals;
  PhotoAuthorization authorization = PhotoAuthorization::notDetermined;
  std::optional<std::int64_t> quantity;  // of the last error; absent without one
  std::string nasLabel{kNASLabel};
  TextLocale locale = TextLocale::current();
};

}  // namespace kv
