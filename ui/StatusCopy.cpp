/*
 * Turns archive totals, coordinator state, Photos authorization and progress into user-facing
 * status texts: the main card, the menu status, the connection pill and the schedule or retry
 * line. It also maps situations to messages and buttons and converts arbitrary exceptions into
 * KelvaneError. makeMenuStatus builds on makeCard, reusing its completeness, fraction and
 * sublines. Waiting messages pass through replacingNASLabel so the user's own NAS label replaces
 * the built-in word. Every function is pure; time enters only through the `now` argument.
 */
#include "ui/StatusCopy.h"

#include <algorithm>
#include <cmath>

#include "archive/ZovarIviduvaError.h"
#include "ui/TextFormat.h"

namespace kv {
namespace {

// The word in the built-in messages that replacingNASLabel swaps for the user's label.
constexpr std::string_view kSynology = "Synology";

bool accessIsMissing(PhotoAuthorization a) {
  // Both limited and denied count as missing; notDetermined does not.
  return a == PhotoAuthorization::limited || a == PhotoAuthorization::denied;
}

std::string photosNeedAttention(std::int64_t count, const TextLocale& locale) {
  if (count == 1) return "1 photo needs attention.";
  return formatCount(count, locale) + " photos need attention.";
}

// The share of assets fully verified, 0…1.
double verifiedFraction(const ArchiveTotals& totals) {
  // A zero or negative total gives 0 instead of dividing by zero.
  if (totals.assets <= 0) return 0;
  const double fraction = static_cast<double>(totals.assetsFullyVerified) / static_cast<double>(totals.assets);
  // The clamp keeps counts that are inconsistent, such as more verified than assets, inside 0…1.
  return std::clamp(fraction, 0.0, 1.0);
}

// The whole percent of assets fully verified, rounded down, from the counts
// themselves: 29 of 100 is 29 % (0.29 × 100 in binary is 28.999…), 999 of
// 1000 is 99 %.
std::int64_t verifiedPercentFloor(const ArchiveTotals& totals) {
  if (totals.assets <= 0) return 0;
  const std::int64_t verified = std::clamp<std::int64_t>(totals.assetsFullyVerified, 0, totals.assets);
  // The product is computed in 128 bits so that multiplying a large count by 100 cannot overflow.
  // Integer division then rounds down.
  return static_cast<std::int64_t>(static_cast<__int128>(verified) * 100 / totals.assets);
}

// Gigabytes (decimal), rounded up: 1,000,000,001 bytes need 2 GB.
std::int64_t gigabytesNeeded(std::int64_t bytes) {
  constexpr std::int64_t kGigabyte = 1'000'000'000;
  // A partial gigabyte adds one; exact multiples do not, so 2,000,000,000 bytes need 2 GB and 0
  // bytes need 0.
  return bytes / kGigabyte + (bytes % kGigabyte > 0 ? 1 : 0);
}

std::string progressText(const ArchiveTotals& totals, const TextLocale& locale) {
  return formatCount(totals.assetsFullyVerified, locale) + " of " + formatCount(totals.assets, locale);
}

std::string waitingMessage(Situation situation, std::optional<std::int64_t> quantity, std::string_view nasLabel,
                           const TextLocale& locale) {
  // The built-in message is made first, then the label is swapped in.
  return replacingNASLabel(situationMessage(situation, quantity, locale), nasLabel);
}

}  // namespace

// The quantity matters only for shareFull and verifyMismatch; a missing quantity gives their
// generic wording.
std::string situationMessage(Situation situation, std::optional<std::int64_t> quantity, const TextLocale& locale) {
  switch (situation) {
    case Situation::photosAccessMissing:
      return "Kelvane needs access to your Photos.";
    case Situation::notSignedIn:
      return "Please sign in again to reach the Synology.";
    case Situation::configUnavailable:
      return "Can't check in with Vossel's server \u2014 I'll keep trying.";
    case Situation::nasUnreachable:
      return "Can't reach the Synology \u2014 is it turned on? I'll keep trying.";
    case Situation::nasLoginRejected:
      return "The Synology didn't accept your login.";
    case Situation::shareFull:
      if (!quantity) return "The Synology is out of space.";
      // The number is written plainly: a quantity of 2 gives "(2 GB needed)".
      return "The Synology is out of space (" + formatPlain(*quantity) + " GB needed).";
    case Situation::icloudDownloadFailing:
      return "Some photos couldn't be downloaded from iCloud yet \u2014 I'll retry.";
    case Situation::verifyMismatch:
      if (!quantity) return "Some photos need attention.";
      return photosNeedAttention(*quantity, locale);
  }
  // Reached only for a value outside the enum.
  return "Kelvane needs your attention.";
}

std::string replacingNASLabel(std::string message, std::string_view nasLabel) {
  // A label equal to the built-in word returns the message untouched, with no copy work.
  if (nasLabel == kSynology) return message;
  std::string out;
  out.reserve(message.size());
  std::size_t from = 0;
  // Each search resumes after the replaced word in the original message, so a label that contains
  // the word cannot cause repeated replacement. For example, "Can't reach the Synology" with the
  // label "NAS" gives "Can't reach the NAS"; an empty label just removes the word.
  for (std::size_t at = message.find(kSynology); at != std::string::npos; at = message.find(kSynology, from)) {
    out.append(message, from, at - from);
    out.append(nasLabel);
    from = at + kSynology.size();
  }
  out.append(message, from, std::string::npos);
  return out;
}

// Only four situations offer a button; the other four return none.
std::optional<UserAction> userAction(Situation situation) {
  switch (situation) {
    case Situation::photosAccessMissing:
      return UserAction{"Open System Settings", UserAction::Kind::openSystemSettings};
    case Situation::notSignedIn:
      return UserAction{"Sign in", UserAction::Kind::signIn};
    case Situation::nasLoginRejected:
      return UserAction{"Update login", UserAction::Kind::updateLogin};
    case Situation::verifyMismatch:
      return UserAction{"Show details", UserAction::Kind::showDetails};
    case Situation::configUnavailable:
    case Situation::nasUnreachable:
    case Situation::shareFull:
    case Situation::icloudDownloadFailing:
      return std::nullopt;
  }
  return std::nullopt;
}

// Resolution order: the error itself if it is a KelvaneError, else whatever situationOf finds in
// it. A KelvaneError found there is copied as is; anything else is rebuilt, and its detail is
// redacted by the constructor.
std::optional<KelvaneError> fromError(const std::exception& error) {
  if (const auto* kelvane = dynamic_cast<const KelvaneError*>(&error)) return *kelvane;
  const SituationConvertible* convertible = situationOf(error);
  if (!convertible) return std::nullopt;
  if (const auto* kelvane = dynamic_cast<const KelvaneError*>(convertible)) return *kelvane;

  std::optional<std::int64_t> quantity;
  if (const auto* engine = dynamic_cast<const ZovarIviduvaError*>(convertible)) {
    // Only this error type supplies a quantity: needed bytes become whole gigabytes, rounded up,
    // for shareFull, and the mismatch count for verifyMismatch.
    if (engine->kind() == ZovarIviduvaError::Case::shareFull) quantity = gigabytesNeeded(engine->neededBytes());
    if (engine->kind() == ZovarIviduvaError::Case::verifyMismatch) quantity = engine->count();
  }
  std::string detail;
  // detail() may throw; the error is still converted, with an empty detail.
  try {
    detail = convertible->detail();
  } catch (...) {
    // A detail that cannot be made leaves the row empty; the situation still counts.
  }
  return KelvaneError(convertible->situation(), std::move(detail), quantity);
}

std::optional<KelvaneError> fromError(const std::exception_ptr& error) {
  // A null pointer is not an error and gives none.
  if (!error) return std::nullopt;
  try {
    // Rethrowing recovers the dynamic type. Anything not derived from std::exception gives none.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fromError(e);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Situation> attentionSituation(PhotoAuthorization authorization, const CoordinatorState& state) {
  // Missing Photos access is checked first, so it outranks any waiting situation.
  if (accessIsMissing(authorization)) return Situation::photosAccessMissing;
  if (const auto* waiting = state.as<CoordinatorState::Waiting>()) return waiting->situation;
  return std::nullopt;
}

CardCopy makeCard(const StatusInputs& in) {
  const ArchiveTotals& totals = in.totals;
  const std::string& label = in.nasLabel;
  CardCopy card;
  card.fraction = verifiedFraction(totals);

  const auto* paused = in.state.as<CoordinatorState::Paused>();
  const auto* running = in.state.as<CoordinatorState::Running>();
  const auto* waiting = in.state.as<CoordinatorState::Waiting>();
  const bool idle = in.state.is<CoordinatorState::Idle>();

  // Resume is offered only for a user pause. Low Power and sleep pauses offer sync now, since
  // resuming would not change them.
  if (running) {
    card.primary = PrimaryAction::pause;
  } else if (paused && paused->reason == PauseReason::user) {
    card.primary = PrimaryAction::resume;
  } else {
    card.primary = PrimaryAction::syncNow;
  }

  // Complete requires no running or waiting state, full authorization, a nonzero library, every
  // asset verified and no pending or failed resources. An empty library is never complete.
  card.isComplete = (idle || paused) && in.authorization == PhotoAuthorization::authorized && totals.assets > 0 &&
                    totals.assetsFullyVerified == totals.assets && totals.resourcesPending == 0 &&
                    totals.resourcesFailed == 0;
  if (card.isComplete) {
    // One photo is "All 1 photo is …", as the progress headline says "0 of 1 photo".
    card.headline = totals.assets == 1 ? "All 1 photo is on your " + label
                                       : "All " + formatCount(totals.assets, in.locale) + " photos are on your " + label;
    card.subline = "Every original verified \u00B7 " + formatFileSize(totals.bytesVerified, in.locale) +
                   " \u00B7 Watching for new photos";
    // Forced to 1 so that a complete card always shows a full bar.
    card.fraction = 1;
    card.isAttention = false;
    return card;
  }

  if (totals.assets > 0) {
    // For example, 3 verified of 10 gives "3 of 10 photos copied"; a single asset uses "photo".
    card.headline = progressText(totals, in.locale) + (totals.assets == 1 ? " photo copied" : " photos copied");
  } else {
    card.headline = "Getting ready to copy your photos";
  }

  // Subline precedence: missing access, then pause, waiting, running, and finally the idle cases.
  if (accessIsMissing(in.authorization)) {
    card.subline = "Kelvane needs access to your Photos.";
    card.isAttention = true;
  } else if (paused) {
    switch (paused->reason) {
      case PauseReason::user:
        card.subline = "Paused \u00B7 Resume whenever you like";
        break;
      case PauseReason::lowPower:
        card.subline = "Paused while Low Power Mode is on";
        break;
      case PauseReason::systemSleep:
        card.subline = "Paused while your Mac sleeps";
        break;
    }
  } else if (waiting) {
    // The quantity is the last error's, whichever situation the coordinator reports.
    card.subline = waitingMessage(waiting->situation, in.quantity, label, in.locale);
    card.isAttention = true;
  } else if (running) {
    card.subline = running->trigger == RunTrigger::verify ? std::string("Double-checking the copies")
                                                          : runningSubline(in.progress, label, in.locale);
  } else if (totals.resourcesFailed <= 0) {
    card.subline = "Waiting for the next sync";
  } else {
    card.subline = photosNeedAttention(totals.resourcesFailed, in.locale);
    card.isAttention = true;
  }
  return card;
}

std::string runningSubline(const std::optional<ArchiveProgress>& progress, std::string_view nasLabel,
                           const TextLocale& locale) {
  // No progress, the idle phase and a missing enumeration all read as looking for new photos.
  if (!progress) return "Looking for new photos";
  switch (progress->phase) {
    case ArchivePhase::idle:
      return "Looking for new photos";
    case ArchivePhase::enumerating: {
      const auto& e = progress->enumeration;
      if (!e) return "Looking for new photos";
      // The checked-of-total form needs both counts present and a positive total; otherwise only
      // the found count is shown.
      if (e->checked && e->toCheck && *e->toCheck > 0) {
        return "Checking what's new \u00B7 " + formatCount(*e->checked, locale) + " of " +
               formatCount(*e->toCheck, locale);
      }
      return "Looking through your photos \u00B7 " + formatCount(e->found, locale) + " found";
    }
    case ArchivePhase::fetchingMetadata:
      return "Reading captions and keywords from Photos";
    case ArchivePhase::copying: {
      std::string text = "Copying originals to your " + std::string(nasLabel);
      // The time left is appended only when timeLeftText gives one.
      if (auto left = timeLeftText(progress->etaSeconds)) text += " \u00B7 " + *left;
      return text;
    }
    case ArchivePhase::verifying:
      return "Double-checking the copies";
  }
  return "Looking for new photos";
}

std::optional<std::string> timeLeftText(std::optional<double> seconds) {
  // A missing, non-finite, zero or negative estimate shows nothing.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  const double s = *seconds;
  // Bands: under 90 s is "about a minute"; up to 55 minutes (3300 s) in minutes; up to 90 minutes
  // (5400 s) "about an hour"; up to 48 hours (172800 s) in hours; otherwise days. For example, 600
  // s gives "about 10 minutes left" and 7200 s "about 2 hours left".
  if (s < 90) return "about a minute left";
  if (s < 3300) return "about " + formatRounded(s / 60) + " minutes left";
  if (s < 5400) return "about an hour left";
  if (s < 172800) return "about " + formatRounded(s / 3600) + " hours left";
  return "about " + formatRounded(s / 86400) + " days left";
}

MenuStatus makeMenuStatus(const StatusInputs& in) {
  // The card decides completeness, the fraction and the reused sublines, so the menu and the card
  // stay consistent.
  const CardCopy card = makeCard(in);
  const std::string& label = in.nasLabel;
  MenuStatus status;
  if (card.isComplete) {
    status.title = "All photos are on your " + label;
    status.detail = "Every original verified";
    status.fraction = 1;
    return status;
  }
  status.fraction = card.fraction;
  // Rounded down, so 999 of 1000 shows 99% and 100% appears only through the complete branch,
  // which sets no percent.
  status.percentText = formatPlain(verifiedPercentFloor(in.totals)) + "%";
  const std::string progress = progressText(in.totals, in.locale);

  if (in.state.is<CoordinatorState::Paused>()) {
    status.title = "Paused";
    status.detail = card.subline;
  } else if (const auto* waiting = in.state.as<CoordinatorState::Waiting>()) {
    // Only an unreachable NAS reads as waiting; every other situation asks for attention.
    if (waiting->situation == Situation::nasUnreachable) {
      status.title = "Waiting for the " + label + "\u2026";
    } else {
      status.title = "Needs attention";
    }
    status.detail = waitingMessage(waiting->situation, in.quantity, label, in.locale);
  } else if (const auto* running = in.state.as<CoordinatorState::Running>()) {
    if (running->trigger == RunTrigger::verify) {
      status.title = "Double-checking the copies";
      status.detail = progress;
    } else {
      status.title = "Copying to " + label;
      status.detail = progress;
      // The time left is shown only in the copying phase, not while enumerating or verifying.
      if (in.progress && in.progress->phase == ArchivePhase::copying) {
        if (auto left = timeLeftText(in.progress->etaSeconds)) status.detail += " \u00B7 " + *left;
      }
    }
  } else {  // idle
    // This branch takes every state not matched above.
    status.title = in.totals.assets > 0 ? progress + " copied" : std::string("Ready");
    status.detail = card.subline;
  }
  return status;
}

// Checked in order: pause, waiting situation, running phase, then the last sync's outcome when
// nothing is in progress.
ConnectionPill deriveConnection(const CoordinatorState& state, std::optional<ArchivePhase> phase,
                                const std::optional<RunSummary>& lastSyncRun) {
  if (state.is<CoordinatorState::Paused>()) return ConnectionPill::paused();
  if (const auto* waiting = state.as<CoordinatorState::Waiting>()) {
    switch (waiting->situation) {
      case Situation::nasUnreachable:
        return ConnectionPill::offline();
      case Situation::notSignedIn:
      case Situation::configUnavailable:
      case Situation::nasLoginRejected:
        return ConnectionPill::waiting(waiting->situation);
      default:
        // The link worked; the problem lies elsewhere.
        return ConnectionPill::connected();
    }
  }
  if (state.is<CoordinatorState::Running>()) {
    // Phases that use the share count as connected; enumerating, idle or an unknown phase reads as
    // still connecting.
    if (phase && (*phase == ArchivePhase::fetchingMetadata || *phase == ArchivePhase::copying ||
                  *phase == ArchivePhase::verifying)) {
      return ConnectionPill::connected();
    }
    return ConnectionPill::connecting();
  }
  // With no sync run on record, nothing has connected yet.
  if (!lastSyncRun) return ConnectionPill::notConnected();
  switch (lastSyncRun->outcome) {
    case RunOutcome::complete:
    case RunOutcome::partial:
      return ConnectionPill::connected();
    case RunOutcome::cancelled:
    case RunOutcome::failed:
      return ConnectionPill::notConnected();
  }
  return ConnectionPill::notConnected();
}

std::string pillLabel(std::string_view nasLabel, const ConnectionPill& pill) {
  const std::string label(nasLabel);
  switch (pill.kind()) {
    case ConnectionPill::Case::connected:
      return "Connected";
    case ConnectionPill::Case::connecting:
      return "Connecting\u2026";
    case ConnectionPill::Case::paused:
      return "Paused";
    case ConnectionPill::Case::offline:
      return "Can't reach the " + label;
    case ConnectionPill::Case::notConnected:
      return "Not connected yet";
    case ConnectionPill::Case::waiting:
      break;
  }
  // Only the waiting case reaches this point; sign-in problems get their own label, and other
  // waiting situations read as reconnecting.
  const auto s = pill.situation();
  if (s == Situation::notSignedIn || s == Situation::nasLoginRejected) return "Needs sign-in";
  return "Waiting to reconnect\u2026";
}

std::string pillTitle(std::string_view nasLabel, const ConnectionPill& pill) {
  const std::string label(nasLabel);
  switch (pill.kind()) {
    case ConnectionPill::Case::connected:
      return label + " connected";
    case ConnectionPill::Case::connecting:
      return "Connecting to the " + label + "\u2026";
    case ConnectionPill::Case::notConnected:
      return label + " not connected yet";
    case ConnectionPill::Case::paused:
    case ConnectionPill::Case::offline:
    case ConnectionPill::Case::waiting:
      break;
  }
  // For these cases the long title equals the short label; offline's label already names the NAS.
  return pillLabel(nasLabel, pill);
}

std::string retryText(Date retryAt, Date now) {
  // Seconds from now until the retry, rounded; a retry time already past is negative and reads as
  // now.
  const double d = roundHalfAwayFromZero(secondsBetweenDates(now, retryAt));
  if (d <= 4) return "Trying again now";
  // From 5 to 89 s in seconds; from 90 s on in minutes, so 120 s gives "2 min".
  if (d <= 89) return "Trying again in " + formatRounded(d) + " s";
  return "Trying again in " + formatRounded(d / 60) + " min";
}

std::string scheduleText(Cadence cadence, std::optional<Date> nextRun, Date now, const TextCalendar& calendar,
                         const TextLocale& locale) {
  // Manual is checked first, so it ignores any next-run date.
  if (cadence == Cadence::manual) return "Syncs when you ask";
  if (!nextRun) return cadence == Cadence::hourly ? "Syncs every hour" : "Syncs nightly";

  const std::string time = formatTimeOfDay(*nextRun, calendar, locale);
  const int hour = localHour(*nextRun, calendar);
  const LocalDay today = localDay(now, calendar);
  const LocalDay day = localDay(*nextRun, calendar);
  // On the same local day, a run before 17:00 reads "today" and later "tonight".
  if (day == today) return "Next sync " + std::string(hour < 17 ? "today" : "tonight") + ", " + time;
  // On the next day, a run before 06:00 still reads "tonight", so a run at 02:00 after an evening
  // check is not called tomorrow. Later dates give the weekday.
  if (day == today.next()) return "Next sync " + std::string(hour < 6 ? "tonight" : "tomorrow") + ", " + time;
  return "Next sync " + formatWeekday(*nextRun, calendar, locale) + ", " + time;
}

std::string scheduleLine(const CoordinatorState& state, Cadence cadence, std::optional<Date> nextRun, Date now,
                         const TextCalendar& calendar, const TextLocale& locale) {
  const auto* waiting = state.as<CoordinatorState::Waiting>();
  // Retry text is shown only for a waiting situation that retries by itself and has a real retry
  // date rather than the awaitingUserDate marker; anything else shows the schedule.
  if (waiting && retriesAutomatically(waiting->situation) && waiting->retryAt != awaitingUserDate) {
    return retryText(waiting->retryAt, now);
  }
  return scheduleText(cadence, nextRun, now, calendar, locale);
}

}  // namespace kv
