/*
 * Renders the model's current state for the control channel in two forms: human-readable lines and
 * a JSON object. Both read the model's accessors once, without waiting. The JSON keeps a fixed set
 * of keys, using null where a state, progress, error or run is absent.
 */
#include "app/control/StatusReport.h"

#include "app/log/Diagnostics.h"
#include "app/log/SingleLine.h"
#include "scheduler/LaunchCatchUp.h"
#include "ui/StatusCopy.h"

namespace kv {

namespace {

nlohmann::json dateOrNull(const std::optional<Date>& date) {
  if (!date) return nullptr;
  return iso8601(*date);
}

// Any state other than Running, Paused or Waiting is reported as idle.
const char* stateName(const CoordinatorState& state) {
  if (state.is<CoordinatorState::Running>()) return "running";
  if (state.is<CoordinatorState::Paused>()) return "paused";
  if (state.is<CoordinatorState::Waiting>()) return "waiting";
  return "idle";
}

}  // namespace

std::string statusLine(const MenuStatus& status) {
  std::string line = status.title;
  // Example: title "Syncing", detail "12 files" and percent "40%" give "Syncing — 12 files (40%)".
  if (!status.detail.empty()) line += " \u2014 " + status.detail;
  if (status.percentText) line += " (" + *status.percentText + ")";
  return line;
}

std::vector<std::string> statusLines(const AppModel& model) {
  // Read once so the state text uses a single moment.
  const Date now = model.now();
  std::vector<std::string> lines;
  lines.push_back(statusLine(model.menuStatus()));
  lines.push_back("state: " + diagnosticsStateText(model.coordinatorState(), now));
  lines.push_back("schedule: " + model.scheduleText());
  const auto& totals = model.totals();
  // Example: "archive: 120 of 150 photos verified, 8 files to copy, 2 failed".
  lines.push_back("archive: " + std::to_string(totals.assetsFullyVerified) + " of " + std::to_string(totals.assets) +
                  " photos verified, " + std::to_string(totals.resourcesPending) + " files to copy, " +
                  std::to_string(totals.resourcesFailed) + " failed");
  // The progress line appears only while the model reports progress.
  if (const auto& progress = model.progress()) {
    lines.push_back("progress: " + runningSubline(progress, kNASLabel, model.dependencies().locale));
  }
  if (const auto& error = model.lastError()) {
    lines.push_back("problem: " + situationMessage(error->situation(), error->quantity(), model.dependencies().locale) +
                    " (" + error->detail() + ")");
  }
  // Each line, including the error detail, is passed through singleLine before it is returned.
  for (auto& line : lines) line = singleLine(line);
  return lines;
}

nlohmann::json statusJSON(const AppModel& model) {
  const auto& state = model.coordinatorState();
  const auto menu = model.menuStatus();
  nlohmann::json j;
  j["title"] = menu.title;
  j["detail"] = menu.detail;
  j["percent"] = menu.percentText ? nlohmann::json(*menu.percentText) : nlohmann::json(nullptr);
  j["state"] = stateName(state);
  // These keys are always present and are filled only for the matching state below.
  j["trigger"] = nullptr;
  j["pauseReason"] = nullptr;
  j["retryAt"] = nullptr;
  if (const auto* running = state.as<CoordinatorState::Running>()) j["trigger"] = storedString(running->trigger);
  if (const auto* paused = state.as<CoordinatorState::Paused>()) j["pauseReason"] = storedString(paused->reason);
  if (const auto* waiting = state.as<CoordinatorState::Waiting>()) {
    // A waiting state holding awaitingUserDate leaves retryAt null rather than giving a time.
    if (waiting->retryAt != awaitingUserDate) j["retryAt"] = iso8601(waiting->retryAt);
  }
  const auto situation = model.attention();
  j["situation"] = situation ? nlohmann::json(storedString(*situation)) : nlohmann::json(nullptr);
  j["nextRun"] = dateOrNull(model.nextRun());
  j["schedule"] = model.scheduleText();
  if (const auto& progress = model.progress()) {
    j["progress"] = {{"phase", storedString(progress->phase)},
                     {"bytesCopiedThisRun", progress->bytesCopiedThisRun},
                     {"etaSeconds", progress->etaSeconds ? nlohmann::json(*progress->etaSeconds) : nlohmann::json(nullptr)}};
  } else {
    j["progress"] = nullptr;
  }
  const auto& totals = model.totals();
  j["totals"] = {{"assets", totals.assets},
                 {"verified", totals.assetsFullyVerified},
                 {"pending", totals.resourcesPending},
                 {"failed", totals.resourcesFailed},
                 {"bytesVerified", totals.bytesVerified}};
  if (const auto& error = model.lastError()) {
    j["lastError"] = {{"situation", storedString(error->situation())}, {"detail", error->detail()}};
  } else {
    j["lastError"] = nullptr;
  }
  // The last run comes from the totals, not from the coordinator state.
  if (const auto& run = totals.lastSyncRun) {
    j["lastRun"] = {{"trigger", storedString(run->trigger)},
                    {"outcome", storedString(run->outcome)},
                    {"endedAt", iso8601(run->endedAt)},
                    {"verified", run->resourcesVerified},
                    {"failed", run->resourcesFailed}};
  } else {
    j["lastRun"] = nullptr;
  }
  j["hasStarted"] = model.hasStarted();
  j["signedIn"] = model.isSignedIn();
  // Only whether a login is saved is reported; neither the username nor the password is included.
  j["nasLoginSaved"] = model.nasUsername().has_value();
  j["verifying"] = model.isVerifying();
  j["photosAccess"] = storedString(model.authorization());
  return j;
}

}  // namespace kv
