#pragma once
// What the running instance does with a second start's request (see
// ControlRequest.h), and the answer it prints there: lines and the status
// the second process ends with (ControlTexts: 0 done, 1 refused or failed).
//
//   activate     the main window comes forward; "Kelvane is already running."
//   status       statusLines, or statusJSON as one line
//   syncNow      refused before Start, during a check of every copy and
//                while the user has paused; "already syncing" during a run;
//                otherwise a manual run (past a problem that waits for the
//                user, such as a full share)
//   pause        refused before Start; a no-op when already paused
//   resume       refused before Start; says so when not paused
//   signIn       the sign-in; refused when it fails or is cancelled
//   nasLogin     the login is saved (and answers a run waiting for it);
//                refused when it is empty or cannot be kept
//   verify       check every copy, after a running sync; the result
//   diagnostics  the diagnostics text with fresh NAS status
//   quit         the ordinary quit path, through `quit`
//
// Runs on the model's executor; the answer comes when the command is done
// (a verification can take hours: the channel keeps the asker waiting).
#include <functional>
#include <memory>

#include "app/control/ControlRequest.h"
#include "app/model/AppLifecycle.h"

namespace kv {

struct ControlAnswer {
  std::vector<std::string> lines;
  int status = 0;

  bool operator==(const ControlAnswer&) const = default;
};

struct ControlContext {
  std::shared_ptr<AppModel> model;
  std::shared_ptr<AppLifecycle> lifecycle;
  // Takes the quit path and ends the process with the status given.
  std::function<void(int status)> quit;
};

Async<ControlAnswer> handleControl(ControlContext context, ControlRequest request);

// "Check every copy" in `model` and its result; a sync that runs is waited
// for first (the model declines to verify during a sync). Refused (status 2)
// before Start.
Async<ControlAnswer> checkEveryCopy(std::shared_ptr<AppModel> model);

}  // namespace kv
