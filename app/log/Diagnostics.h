#pragma once
// The diagnostics text: the plain-text report the user copies from the
// details view — a fixed list of state lines, then the newest log lines.
//
// Pure: a function of the model's fields, the version texts, the log lines
// and the time it is given. The whole text is passed through `redact` once
// more before it is returned, so a secret that reached a detail or a log line
// by some other road is still not shown. Lines are joined with single line
// feeds, with none at the end.
#include <optional>
#include <string>
#include <vector>

#include "app/model/ModelSnapshot.h"
#include "app/log/OperatingSystemVersion.h"
#include "archive/TransferRates.h"
#include "core/Date.h"
#include "core/RunSummary.h"
#include "naslink/NASStatus.h"
#include "scheduler/CoordinatorState.h"

namespace kv {

// How many log lines the diagnostics text carries.
inline constexpr std::size_t kDiagnosticsLogLines = 50;

struct DiagnosticsInputs {
  ModelSnapshot model;
  std::string appVersion;
  OperatingSystemVersion system;
  std::vector<std::string> recentLines;  // the rolling log's newest lines, oldest first
  Date now{};
};

std::string diagnosticsText(const DiagnosticsInputs& inputs);

// "idle(next: <date>|none)", "running(<trigger>)", "paused(<reason>)",
// "waiting(<situation>, for the person)", "waiting(<situation>, retry in <duration>)".
std::string diagnosticsStateText(const CoordinatorState& state, Date now);

// Whole seconds (halves away from zero): "45s", "10m", "1h 1m", "1d 1h";
// negative intervals as negative seconds ("-30s").
std::string diagnosticsDurationText(double seconds);

// "<endedAt> trigger=<t> outcome=<o> verified=<n> failed=<n>".
std::string diagnosticsRunText(const RunSummary& run);

// "down R (avg R) up R (avg R) readback R waiting down P% up P% readback P%".
std::string diagnosticsTransferText(const TransferRates& rates);

// "tunnelUp=yes mounted=no healthy=no".
std::string diagnosticsNASStatusText(const NASStatus& status);

}  // namespace kv
