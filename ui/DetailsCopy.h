#pragma once
// The details view's rows, the first-run checklist and the small texts they
// use: transfer rates, percentages, verified counts per kind of asset, the
// greeting and the checklist's footer.
//
// Pure like ui/StatusCopy.h: no state, no input or output, time only through
// the inputs' `now`; nothing fails, whatever the values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/AssetKind.h"
#include "scheduler/Cadence.h"
#include "ui/DetailsInputs.h"
#include "ui/DetailsSnapshot.h"
#include "ui/FirstRunInputs.h"
#include "ui/FirstRunStep.h"
#include "ui/TextLocale.h"

namespace kv {

// The details view shows at most this many of the newest log lines, so that
// a redraw never copies the log's whole in-memory buffer.
inline constexpr std::size_t kRecentLogLimit = 200;

DetailsSnapshot makeDetails(const DetailsInputs& inputs);

// The photos, sign-in and start steps, in that order.
std::vector<FirstRunStep> makeFirstRunSteps(const FirstRunInputs& inputs);

// "850 KB/s", "1.3 MB/s", "2.0 GB/s" (decimal units, written plainly). A
// negative, NaN or infinite rate counts as 0.
std::string rateText(double bytesPerSecond);

// "13%" for 0.125: the fraction × 100, rounded halves away from zero, written
// plainly. NaN and infinities count as 0.
std::string roundedPercent(double fraction);

// "1,204 photos · 37 videos · 1 Live Photo verified"; none when no kind has a
// count of at least 1.
std::optional<std::string> verifiedByKindText(const std::map<AssetKind, std::int64_t>& verifiedByKind,
                                              const TextLocale& locale);

// "Hi Anna 👋" from the first word of the user's full name; "Hi there 👋"
// without one.
std::string greetingText(std::string_view fullName);

// "Opens at login · syncs nightly" …
std::string footerText(bool launchAtLogin, Cadence cadence);

}  // namespace kv
