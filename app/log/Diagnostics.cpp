/*
 * Builds the diagnostics report from a DiagnosticsInputs. Each state field becomes one "label:
 * value" line, often through one of the small formatters here (state, duration, run, transfer,
 * NAS), and the recent log lines follow after "log:". diagnosticsStateText relies on
 * diagnosticsDurationText for the retry wait. Every line is escaped on its own before the join, so
 * escaping happens per line rather than across line boundaries.
 */
#include "app/log/Diagnostics.h"

#include <cmath>

#include "app/log/SingleLine.h"
#include "core/Redaction.h"
#include "scheduler/LaunchCatchUp.h"
#include "ui/DetailsCopy.h"
#include "ui/StatusCopy.h"
#include "ui/TextFormat.h"

namespace kv {

namespace {

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// Lets std::visit take one lambda per CoordinatorState alternative; the deduction guide below lets
// Overloaded{...} be built without naming the lambdas' types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Rounds first, then picks a unit by range: 45 gives "45s", 600 gives "10m", 3661 gives "1h 1m",
// 86399 gives "23h 59m", 90061 gives "1d 1h". Any negative value passes the first test, so -7200
// reads "-7200s".
std::string diagnosticsDurationText(double seconds) {
  const double rounded = roundHalfAwayFromZero(seconds);
  // Beyond any real interval; keeps the conversion defined.
  constexpr double kLimit = 9.0e18;
  // A NaN becomes 0 ("0s"), and the clamp keeps the double inside int64 range, since casting an
  // out-of-range double to an integer is undefined.
  const std::int64_t s =
      std::isnan(rounded) ? 0 : static_cast<std::int64_t>(std::clamp(rounded, -kLimit, kLimit));
  if (s <= 59) return formatPlain(s) + "s";
  if (s <= 3599) return formatPlain(s / 60) + "m";
  if (s >= 86'400) return formatPlain(s / 86'400) + "d " + formatPlain(s % 86'400 / 3600) + "h";
  return formatPlain(s / 3600) + "h " + formatPlain(s % 3600 / 60) + "m";
}

std::string diagnosticsStateText(const CoordinatorState& state, Date now) {
  return std::visit(
      Overloaded{
          [](const CoordinatorState::Idle& idle) {
            return "idle(next: " + (idle.nextRun ? iso8601(*idle.nextRun) : std::string("none")) + ")";
          },
          [](const CoordinatorState::Running& running) {
            return "running(" + std::string(storedString(running.trigger)) + ")";
          },
          [](const CoordinatorState::Paused& paused) {
            return "paused(" + std::string(storedString(paused.reason)) + ")";
          },
          [now](const CoordinatorState::Waiting& waiting) {
            std::string text = "waiting(" + std::string(storedString(waiting.situation));
            // The awaitingUserDate sentinel is matched by equality and means no timed retry, so no
            // countdown is written.
            if (waiting.retryAt == awaitingUserDate) return text + ", for the person)";
            // A retry time already past is floored at 0 and reads "retry in 0s" rather than a
            // negative wait.
            const double left = std::max(0.0, secondsBetweenDates(now, waiting.retryAt));
            return text + ", retry in " + diagnosticsDurationText(left) + ")";
          },
      },
      state.value());
}

std::string diagnosticsRunText(const RunSummary& run) {
  return iso8601(run.endedAt) + " trigger=" + std::string(storedString(run.trigger)) +
         " outcome=" + std::string(storedString(run.outcome)) + " verified=" + formatPlain(run.resourcesVerified) +
         " failed=" + formatPlain(run.resourcesFailed);
}

std::string diagnosticsTransferText(const TransferRates& r) {
  return "down " + rateText(r.downloadBytesPerSecond) + " (avg " + rateText(r.downloadAverageBytesPerSecond) +
         ") up " + rateText(r.uploadBytesPerSecond) + " (avg " + rateText(r.uploadAverageBytesPerSecond) +
         ") readback " + rateText(r.readbackBytesPerSecond) + " waiting down " + roundedPercent(r.waiting.download) +
         " up " + roundedPercent(r.waiting.upload) + " readback " + roundedPercent(r.waiting.readback);
}

std::string diagnosticsNASStatusText(const NASStatus& status) {
  return "tunnelUp=" + yesNo(status.tunnelUp) + " mounted=" + yesNo(status.mounted) +
         " healthy=" + yesNo(status.healthy);
}

std::string diagnosticsText(const DiagnosticsInputs& in) {
  const ModelSnapshot& m = in.model;
  std::vector<std::string> lines;
  // 19 is the count of fixed lines pushed below, from the title through "log:".
  lines.reserve(19 + in.recentLines.size());
  lines.push_back("Kelvane diagnostics");
  lines.push_back("version: " + in.appVersion);
  lines.push_back(in.system.platform + ": " + in.system.text);
  lines.push_back("generated: " + iso8601(in.now));
  lines.push_back("state: " + diagnosticsStateText(m.coordinatorState, in.now));
  // The situation comes from both the photos authorization and the coordinator state, so it can
  // differ from a Waiting state's own situation.
  const auto situation = attentionSituation(m.authorization, m.coordinatorState);
  lines.push_back("situation: " + (situation ? std::string(storedString(*situation)) : std::string("none")));
  lines.push_back("last error: " + (m.lastError ? std::string(storedString(m.lastError->situation())) +
                                                      " \u2014 " + m.lastError->detail()
                                                : std::string("none")));
  lines.push_back("photos access: " + std::string(storedString(m.authorization)));
  lines.push_back("signed in: " + yesNo(m.isSignedIn));
  lines.push_back("nas login saved: " + yesNo(m.nasUsername.has_value()));
  lines.push_back("cadence: " + std::string(storedString(m.cadence)));
  lines.push_back("network: " + (m.progress && m.progress->transfer ? diagnosticsTransferText(*m.progress->transfer)
                                                                     : std::string("idle")));
  // "on" wins over a pending approval; "needs approval" shows only while launch at login is off.
  lines.push_back(std::string("launch at login: ") +
                  (m.launchAtLogin ? "on" : m.loginItemNeedsApproval ? "needs approval" : "off"));
  lines.push_back("last sync: " +
                  (m.totals.lastSyncRun ? diagnosticsRunText(*m.totals.lastSyncRun) : std::string("never")));
  lines.push_back("last verified: " +
                  (m.totals.lastVerifyRun ? diagnosticsRunText(*m.totals.lastVerifyRun) : std::string("never")));
  lines.push_back("totals: assets=" + formatPlain(m.totals.assets) +
                  " verified=" + formatPlain(m.totals.assetsFullyVerified) +
                  " pending=" + formatPlain(m.totals.resourcesPending) +
                  " failed=" + formatPlain(m.totals.resourcesFailed) + " bytes=" + formatPlain(m.totals.bytesVerified));
  lines.push_back("nas: " + (m.nasStatus ? diagnosticsNASStatusText(*m.nasStatus) : std::string("unknown")));
  // Measured from the fetch to now; a fetch time in the future gives a negative interval, written
  // in seconds.
  lines.push_back("config age: " +
                  (m.configFetchedAt ? diagnosticsDurationText(secondsBetweenDates(*m.configFetchedAt, in.now))
                                     : std::string("never fetched")));
  lines.push_back("log:");
  for (const auto& line : in.recentLines) lines.push_back(line);

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    // A free text (an error from the server, a version from Info.json) with a
    // line break must not pass for lines of its own.
    text += singleLine(lines[i]);
  }
  return redact(text);
}

}  // namespace kv
