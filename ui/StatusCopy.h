#pragma once
// Every sentence the interface shows about the state of the archive: the
// situation messages and their one suggested action, the main card, the menu
// status, the connection pill and its labels, the retry and schedule lines.
//
// All functions are pure: no state, no input or output, time only through
// the `now` they are given. None fails: absent, negative, NaN, infinite or
// far-away values select a rule below or give some sane text, never an
// exception (memory exhaustion aside) or undefined behaviour. Counts said to
// be "formatted" use the locale's digit grouping; counts "written plainly"
// have none. The texts are English; the NAS is "Synology" in every message,
// which the functions that take a NAS label replace by it.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "archive/ArchivePhase.h"
#include "archive/ArchiveProgress.h"
#include "archive/PhotoAuthorization.h"
#include "core/Date.h"
#include "core/RunSummary.h"
#include "core/Situation.h"
#include "scheduler/Cadence.h"
#include "scheduler/CoordinatorState.h"
#include "ui/CardCopy.h"
#include "ui/ConnectionPill.h"
#include "ui/KelvaneError.h"
#include "ui/MenuStatus.h"
#include "ui/StatusInputs.h"
#include "ui/TextCalendar.h"
#include "ui/TextLocale.h"
#include "ui/UserAction.h"

namespace kv {

// The message of a situation. `quantity` is shown for shareFull (gigabytes
// needed, written plainly) and verifyMismatch (files, formatted in `locale`;
// "1 photo needs attention." for one); other situations ignore it.
std::string situationMessage(Situation situation, std::optional<std::int64_t> quantity,
                             const TextLocale& locale = TextLocale::current());

// `message` with every "Synology" (exact case) replaced by `nasLabel`, unless
// the label is exactly "Synology".
std::string replacingNASLabel(std::string message, std::string_view nasLabel);

// The one action offered for a situation; none for those that resolve on
// their own or that the user cannot act on from here.
std::optional<UserAction> userAction(Situation situation);

// The user-facing form of an error: a KelvaneError unchanged; else, for an
// error with the situation capability (found also in a nested chain), its
// situation and redacted detail, with the quantity of the archive engine's
// shareFull (gigabytes needed, rounded up) and verifyMismatch (count) errors;
// else none.
std::optional<KelvaneError> fromError(const std::exception& error);
std::optional<KelvaneError> fromError(const std::exception_ptr& error);

// photosAccessMissing when access is limited or denied; else the situation
// the coordinator waits on; else none.
std::optional<Situation> attentionSituation(PhotoAuthorization authorization, const CoordinatorState& state);

// The main card and the menu status. The locale of the inputs formats every
// count of both, those of the running subline and the attention messages
// included.
CardCopy makeCard(const StatusInputs& inputs);
MenuStatus makeMenuStatus(const StatusInputs& inputs);

// What a sync is doing, by the progress's phase ("Looking for new photos"
// without progress).
std::string runningSubline(const std::optional<ArchiveProgress>& progress, std::string_view nasLabel,
                           const TextLocale& locale = TextLocale::current());

// "about 5 minutes left" …; none for an absent, NaN, infinite or
// non-positive estimate.
std::optional<std::string> timeLeftText(std::optional<double> seconds);

ConnectionPill deriveConnection(const CoordinatorState& state, std::optional<ArchivePhase> phase,
                                const std::optional<RunSummary>& lastSyncRun);

// The short label on the main card's pill and the long title in the menu.
std::string pillLabel(std::string_view nasLabel, const ConnectionPill& pill);
std::string pillTitle(std::string_view nasLabel, const ConnectionPill& pill);

// "Trying again now", "Trying again in 12 s", "Trying again in 3 min".
std::string retryText(Date retryAt, Date now);

// "Syncs when you ask", "Syncs nightly", "Next sync tonight, 2:00 AM",
// "Next sync Friday, 2:00 AM" … in the calendar's time zone.
std::string scheduleText(Cadence cadence, std::optional<Date> nextRun, Date now, const TextCalendar& calendar,
                         const TextLocale& locale);

// The schedule pill's line: the retry line while the coordinator waits on a
// situation it retries on its own at a set time, else the schedule line.
std::string scheduleLine(const CoordinatorState& state, Cadence cadence, std::optional<Date> nextRun, Date now,
                         const TextCalendar& calendar, const TextLocale& locale);

}  // namespace kv
