#pragma once
// The status of a running Kelvane as `kelvane --status` prints it: what the
// menu shows, then the state, the schedule line, the progress and the
// problem, each on a line of its own; or, with --json, one JSON object for
// scripts. Both are read from the model on its executor; pure otherwise.
//
// The JSON object (keys always present; null where there is nothing):
//   title, detail, percent     the menu status ("42%" or null)
//   state                      "idle", "running", "paused" or "waiting"
//   trigger                    the running run's trigger, or null
//   pauseReason                "user", "lowPower", "systemSleep", or null
//   situation                  what waits for attention, or null
//   retryAt, nextRun           ISO 8601 times, or null
//   schedule                   the schedule or retry line
//   progress                   {phase, bytesCopiedThisRun, etaSeconds} or null
//   totals                     {assets, verified, pending, failed, bytesVerified}
//   lastError                  {situation, detail} or null
//   lastRun                    {trigger, outcome, endedAt, verified, failed} of
//                              the catalog's last sync, or null
//   hasStarted, signedIn, nasLoginSaved, verifying    booleans
//   photosAccess               the access case name
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/AppModel.h"

namespace kv {

// "<title> — <detail> (<percent>)"; without the parts that are empty.
std::string statusLine(const MenuStatus& status);

std::vector<std::string> statusLines(const AppModel& model);
nlohmann::json statusJSON(const AppModel& model);

}  // namespace kv
