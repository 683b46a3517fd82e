#pragma once
// How one sync run ended, as the run pipeline tells the application model
// (a RunEvent::Ended after every run, whatever became of it), and how one
// verification ended, as the model records it itself. The front ends read
// them from the model to report the run or check they waited for.
//
// Exactly one of the ways is set: the engine's summary (whatever its outcome,
// cancelled included, when the engine ran), a failure with a user-facing
// form, a cancellation before the engine ran (pause, sleep, quit), or another
// failure, described by `detail` (redacted).
#include <cstdint>
#include <optional>
#include <string>

#include "core/RunSummary.h"
#include "core/RunTrigger.h"
#include "ui/KelvaneError.h"

namespace kv {

struct RunEnd {
  RunTrigger trigger = RunTrigger::manual;
  std::optional<RunSummary> summary;
  std::optional<KelvaneError> error;
  bool cancelled = false;
  std::string detail;

  // A complete summary: every resource proven.
  bool isComplete() const { return summary && summary->outcome == RunOutcome::complete; }

  bool operator==(const RunEnd&) const = default;
};

struct VerificationEnd {
  std::optional<std::int64_t> mismatches;  // the check ran to its end
  std::optional<KelvaneError> error;
  bool cancelled = false;
  std::string detail;

  bool operator==(const VerificationEnd&) const = default;
};

}  // namespace kv
