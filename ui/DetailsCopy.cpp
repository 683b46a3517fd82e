/*
 * Builds the details view's rows and the first-run checklist from plain input structs, along with
 * the small texts they share. makeDetails fills four row sections (library, destination,
 * technical, network) with one helper each and copies a capped tail of the log. Both library rows
 * for the last runs go through runText. makeFirstRunSteps builds the photos step in photosStep and
 * then the sign-in and start steps, each unlocked only by the steps before it. No state is kept
 * between calls, so each result depends only on its arguments.
 */
#include "ui/DetailsCopy.h"

#include <cmath>

#include "ui/TextFormat.h"

namespace kv {
namespace {

// Separator joining the parts of every composed text in this file: run lines, network rows, the
// photos subtitle, the per-kind counts and the footer.
constexpr std::string_view kDot = " \u00B7 ";

// One line per run: abbreviated end date, the outcome's stored string, then plain (not
// locale-grouped) counts of verified and failed resources.
std::string runText(const RunSummary& run, const DetailsInputs& in) {
  std::string text = formatDateTimeAbbreviated(run.endedAt, in.calendar, in.locale) + std::string(kDot) +
                     std::string(storedString(run.outcome)) + std::string(kDot) + formatPlain(run.resourcesVerified) +
                     " verified, " + formatPlain(run.resourcesFailed) + " failed";
  // Files of a photo folder that were still being written: copied next time.
  if (run.filesStillBeingWritten > 0) {
    // Added only for a positive count, so a zero or negative count leaves the line as it was.
    text += std::string(kDot) + formatPlain(run.filesStillBeingWritten) + " still being written";
  }
  return text;
}

// Six rows always appear in this fixed order. The per-kind row appears only when some kind has a
// count of at least 1, and the last-sync and last-verify rows only when such a run exists.
std::vector<DetailRow> libraryRows(const DetailsInputs& in) {
  const ArchiveTotals& t = in.totals;
  std::vector<DetailRow> rows;
  rows.push_back({"Photos and videos in your library", formatCount(t.assets, in.locale)});
  rows.push_back({"Copied and verified", formatCount(t.assetsFullyVerified, in.locale)});
  if (auto byKind = verifiedByKindText(t.verifiedByKind, in.locale)) rows.push_back({"Verified by kind", *byKind});
  rows.push_back({"Files waiting to copy", formatCount(t.resourcesPending, in.locale)});
  rows.push_back({"Files that need attention", formatCount(t.resourcesFailed, in.locale)});
  rows.push_back({"Copied so far", formatFileSize(t.bytesVerified, in.locale)});
  if (t.lastSyncRun) rows.push_back({"Last sync", runText(*t.lastSyncRun, in)});
  if (t.lastVerifyRun) rows.push_back({"Last verified", runText(*t.lastVerifyRun, in)});
  return rows;
}

std::vector<DetailRow> destinationRows(const DetailsInputs& in) {
  // Always exactly one row: the folder shows only when both the NAS status and the folder are
  // present, and either one missing gives the not-connected text.
  if (in.nasStatus && in.destinationFolder) return {{"Folder", *in.destinationFolder}};
  return {{"Folder", "Not connected right now"}};
}

std::vector<DetailRow> technicalRows(const DetailsInputs& in) {
  std::vector<DetailRow> rows;
  // The state's case and payloads: trigger, pause reason, situation and dates,
  // nothing that redaction would hide.
  rows.push_back({"Schedule", describe(in.state)});

  // Both stay "unknown" without a NAS status. The tunnel is reported even when the share is not
  // mounted.
  std::string tunnel = "unknown";
  std::string mount = "unknown";
  if (in.nasStatus) {
    tunnel = in.nasStatus->tunnelUp ? "up" : "down";
    if (in.nasStatus->mounted) {
      // `healthy` is read only for a mounted share, so an unmounted share reads "not mounted"
      // whatever its health flag says.
      mount = in.nasStatus->healthy ? "mounted, healthy" : "mounted, not responding";
    } else {
      mount = "not mounted";
    }
  }
  rows.push_back({"Tunnel (molerun)", tunnel});
  rows.push_back({"SMB mount", mount});
  // Relative to `in.now`, not the clock, so the same inputs always give the same text; a fetch
  // that never happened reads "never".
  rows.push_back({"Config fetched", in.configFetchedAt ? formatRelative(*in.configFetchedAt, in.now, in.locale)
                                                       : std::string("never")});
  // The detail here is already redacted, because the KelvaneError constructor redacts it.
  if (in.lastError) {
    rows.push_back(
        {"Last problem", std::string(storedString(in.lastError->situation())) + ": " + in.lastError->detail()});
  }
  return rows;
}

// For example, 1,300,000 now and 850,000 on average give "1.3 MB/s now · 850 KB/s avg".
std::string nowAndAverage(double now, double average) {
  return rateText(now) + " now" + std::string(kDot) + rateText(average) + " avg";
}

std::vector<DetailRow> networkRows(const DetailsInputs& in) {
  // Live rates need both a running state and transfer rates. Without either, the section falls
  // back to the last sync's average speed.
  if (in.state.is<CoordinatorState::Running>() && in.transfer) {
    const TransferRates& r = *in.transfer;
    return {
        {"From iCloud", nowAndAverage(r.downloadBytesPerSecond, r.downloadAverageBytesPerSecond)},
        {"To your Synology", nowAndAverage(r.uploadBytesPerSecond, r.uploadAverageBytesPerSecond)},
        {"Checking copies", nowAndAverage(r.readbackBytesPerSecond, r.readbackAverageBytesPerSecond)},
        {"Waiting on", "iCloud " + roundedPercent(r.waiting.download) + std::string(kDot) + "Synology " +
                           roundedPercent(r.waiting.upload) + std::string(kDot) + "verify " +
                           roundedPercent(r.waiting.readback)},
    };
  }
  // The average speed is the bytes copied divided by the run's duration. For example, 600,000,000
  // bytes over 300 s is 2,000,000 B/s, which reads "2.0 MB/s to your Synology".
  if (const auto& run = in.totals.lastSyncRun) {
    const double seconds = secondsBetweenDates(run->startedAt, run->endedAt);
    // Skips runs that copied nothing and zero or negative durations, which would otherwise divide
    // by zero or give a negative rate.
    if (run->bytesCopied > 0 && seconds > 0) {
      return {{"Last sync", rateText(static_cast<double>(run->bytesCopied) / seconds) + " to your Synology"}};
    }
  }
  // The network section is then empty.
  return {};
}

// The step starts out current with no button, and each authorization case changes only what
// differs from that.
FirstRunStep photosStep(const FirstRunInputs& in) {
  // The photos come from a folder the user chooses: the step speaks of that
  // folder, and its button chooses it.
  constexpr std::string_view kChooseFolder = "Choose folder\u2026";
  FirstRunStep step{FirstRunStepID::photos, "Photos access", "", StepStatus::current, std::nullopt};
  switch (in.authorization) {
    case PhotoAuthorization::notDetermined:
      step.subtitle = "So Kelvane can copy your library";
      step.actionTitle = std::string(kChooseFolder);
      break;
    case PhotoAuthorization::authorized:
      // Authorized shows the chosen folder, or "Allowed" when none is known, plus the
      // locale-formatted item count when one is given.
      step.subtitle = in.photoFolder ? *in.photoFolder : std::string("Allowed");
      if (in.libraryCount) step.subtitle += std::string(kDot) + formatCount(*in.libraryCount, in.locale) + " items";
      step.status = StepStatus::done;
      break;
    // Limited access stays current, not done, because part of the library would be left out.
    case PhotoAuthorization::limited:
      step.subtitle = "Please allow access to all of your photos so none get left out";
      step.actionTitle = std::string(kChooseFolder);
      break;
    case PhotoAuthorization::denied:
      step.subtitle = in.photoFolder ? "Kelvane can't read " + *in.photoFolder + "."
                                     : std::string("Kelvane can't read your photo folder.");
      step.status = StepStatus::blocked;
      step.actionTitle = std::string(kChooseFolder);
      break;
  }
  return step;
}

}  // namespace

DetailsSnapshot makeDetails(const DetailsInputs& in) {
  DetailsSnapshot snapshot;
  snapshot.library = libraryRows(in);
  snapshot.destination = destinationRows(in);
  snapshot.technical = technicalRows(in);
  snapshot.network = networkRows(in);
  // The input is ordered oldest first, so `last` keeps the newest lines: 250 lines keep the 51st
  // through the 250th. A span at or under the limit is copied whole.
  const auto log = in.recentLog.size() > kRecentLogLimit ? in.recentLog.last(kRecentLogLimit) : in.recentLog;
  // Copied into owned strings because the span is not owned and may be gone after the call.
  snapshot.recentLog.assign(log.begin(), log.end());
  return snapshot;
}

std::vector<FirstRunStep> makeFirstRunSteps(const FirstRunInputs& in) {
  // An empty user name is not a known one: "Signed in as " would end in nothing.
  const bool signedIn = in.isSignedIn && in.nasUsername && !in.nasUsername->empty();
  const bool authorized = in.authorization == PhotoAuthorization::authorized;

  FirstRunStep signIn{FirstRunStepID::signIn, "Sign in to Synology", "Your usual login (kept in your Keychain)",
                      StepStatus::todo, std::nullopt};
  if (signedIn) {
    signIn.subtitle = "Signed in as " + *in.nasUsername;
    signIn.status = StepStatus::done;
  } else if (authorized) {
    signIn.status = StepStatus::current;
    signIn.actionTitle = "Sign in";
  }

  FirstRunStep start{FirstRunStepID::start, "Start copying", "Runs in the background. Close this window anytime.",
                     StepStatus::todo, std::nullopt};
  // A started sync marks the step done regardless of the other steps. Otherwise it becomes current
  // only when both earlier steps are done.
  if (in.hasStarted) {
    start.status = StepStatus::done;
  } else if (authorized && signedIn) {
    start.status = StepStatus::current;
    start.actionTitle = "Start";
  }
  // The steps are returned in the order FirstRunStepID declares them.
  return {photosStep(in), std::move(signIn), std::move(start)};
}

std::string rateText(double x) {
  // Bad input falls into the KB/s branch as 0 instead of printing NaN or a negative rate.
  if (!std::isfinite(x) || x < 0) x = 0;
  // Units switch at decimal thresholds: below 10^6 B/s is shown in KB/s with no decimal, below
  // 10^9 in MB/s and above that in GB/s, each with one decimal.
  if (x < 1e6) return formatRounded(x, 0, -3) + " KB/s";
  if (x < 1e9) return formatRounded(x, 1, -6) + " MB/s";
  return formatRounded(x, 1, -9) + " GB/s";
}

std::string roundedPercent(double fraction) { return formatRounded(fraction, 0, 2) + "%"; }

std::optional<std::string> verifiedByKindText(const std::map<AssetKind, std::int64_t>& verifiedByKind,
                                              const TextLocale& locale) {
  struct Kind {
    AssetKind kind;
    const char* one;
    const char* many;
  };
  // Kinds are listed in this fixed order whatever the map's order. Kinds missing from this table
  // are never shown.
  static constexpr Kind kKinds[] = {
      {AssetKind::photo, "photo", "photos"},
      {AssetKind::video, "video", "videos"},
      {AssetKind::livePhoto, "Live Photo", "Live Photos"},
  };
  std::string text;
  for (const auto& k : kKinds) {
    const auto found = verifiedByKind.find(k.kind);
    // Missing kinds and counts below 1 are skipped, so an empty or all-zero map gives no text.
    if (found == verifiedByKind.end() || found->second < 1) continue;
    // The separator goes only between entries, never before the first.
    if (!text.empty()) text += kDot;
    // The singular form is used only for a count of exactly 1.
    text += formatCount(found->second, locale) + " " + (found->second == 1 ? k.one : k.many);
  }
  if (text.empty()) return std::nullopt;
  return text + " verified";
}

std::string greetingText(std::string_view fullName) {
  // Only the space character separates words here; other whitespace stays part of the name.
  const auto start = fullName.find_first_not_of(' ');
  // An empty name or one made only of spaces gets the generic greeting.
  if (start == std::string_view::npos) return "Hi there \U0001F44B";
  // When no space follows, `end` is npos and substr keeps the rest of the string. For "  A B",
  // start is 2 and end is 3, giving "A".
  const auto end = fullName.find(' ', start);
  return "Hi " + std::string(fullName.substr(start, end - start)) + " \U0001F44B";
}

std::string footerText(bool launchAtLogin, Cadence cadence) {
  std::string text = launchAtLogin ? "Opens at login" : "Doesn't open at login";
  text += kDot;
  switch (cadence) {
    case Cadence::hourly:
      return text + "syncs every hour";
    case Cadence::daily:
      return text + "syncs nightly";
    case Cadence::manual:
      return text + "syncs when you ask";
  }
  // Reached only for a value outside the three cases, which then reads like the daily cadence.
  return text + "syncs nightly";
}

}  // namespace kv
