#pragma once
// What the details view reads: the application model's totals, coordinator
// state, NAS status, configuration fetch date, last error and transfer
// rates, the rolling log's recent lines, the current time, the model's
// locale and the calendar in which dates are shown.
#include <optional>
#include <span>
#include <string>

#include "archive/ArchiveTotals.h"
#include "archive/TransferRates.h"
#include "core/Date.h"
#include "naslink/NASStatus.h"
#include "scheduler/CoordinatorState.h"
#include "ui/KelvaneError.h"
#include "ui/TextCalendar.h"
#include "ui/TextLocale.h"

namespace kv {

struct DetailsInputs {
  ArchiveTotals totals;
  CoordinatorState state;
  // Of the NAS status only `tunnelUp`, `mounted` and `healthy` are read.
  std::optional<NASStatus> nasStatus;
  // Where the copies go on the connected share, as it should be shown;
  // absent while not connected. Shown only together with a NAS status.
  std::optional<std::string> destinationFolder;
  std::optional<Date> configFetchedAt;
  std::optional<KelvaneError> lastError;
  // The rolling log's in-memory lines, oldest first. Not owned: it must stay
  // valid during the call; only the last kRecentLogLimit lines are copied.
  std::span<const std::string> recentLog;
  Date now{};
  TextLocale locale = TextLocale::current();
  TextCalendar calendar = TextCalendar::current();
  // The transfer rates of the current progress; absent without progress.
  std::optional<TransferRates> transfer;
};

}  // namespace kv
