#pragma once
// NASLoginPrompter: how a run that found its saved NAS login rejected asks
// the user for a new one. One shared object, created by the composition; the
// application model installs the two hooks that show and withdraw its login
// sheet.
//
//   present  shows the sheet and waits for the answer: a login, or nothing
//            (the sheet closed, no main window, another prompt pending);
//   cancel   withdraws a shown prompt (its `present` then answers nothing).
//
// `presentForRun` is what a run calls: `present` on the interface executor,
// nothing when no hook is installed or the caller is already cancelled. If
// the calling task is cancelled while the prompt is up, `cancel` is
// scheduled on the interface executor (and the task running `present` is
// cancelled, for a prompt still getting ready; one not yet started never
// shows); the answer (normally nothing) is still awaited, so no prompt is
// left behind. Safe for concurrent use; hooks may be replaced at any time (a run
// already waiting keeps the ones it started with).
#include <functional>
#include <mutex>
#include <optional>

#include "core/NASCredentials.h"
#include "core/async/Async.h"

namespace kv {

class NASLoginPrompter {
 public:
  using Present = std::function<Async<std::optional<NASCredentials>>()>;
  using Cancel = std::function<void()>;

  // `interface`: the executor the hooks run on (the interface thread).
  explicit NASLoginPrompter(Executor interface);

  void install(Present present, Cancel cancel);

  Async<std::optional<NASCredentials>> presentForRun();

 private:
  Executor interface_;
  std::mutex mu_;
  Present present_;  // guarded by mu_
  Cancel cancel_;    // guarded by mu_
};

}  // namespace kv
