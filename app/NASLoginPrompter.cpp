/*
 * Keeps the interface's present and cancel hooks under a mutex; each run copies them, spawns
 * present as a task on the interface executor, and the callback given to valueCallingOnCancel
 * posts cancel to that executor.
 */
#include "app/NASLoginPrompter.h"

#include "core/async/Task.h"

namespace kv {

NASLoginPrompter::NASLoginPrompter(Executor interface) : interface_(std::move(interface)) {}

void NASLoginPrompter::install(Present present, Cancel cancel) {
  std::lock_guard lk(mu_);
  present_ = std::move(present);
  cancel_ = std::move(cancel);
}

Async<std::optional<NASCredentials>> NASLoginPrompter::presentForRun() {
  Present present;
  Cancel cancel;
  {
    std::lock_guard lk(mu_);
    present = present_;
    cancel = cancel_;
  }
  // Before install is called, a run gets no credentials instead of waiting.
  if (!present) co_return std::nullopt;
  auto prompt = Task<std::optional<NASCredentials>>::spawn(interface_, std::move(present));
  co_return co_await prompt.valueCallingOnCancel([interface = interface_, cancel = std::move(cancel)] {
    if (cancel) asio::post(interface, cancel);
  });
}

}  // namespace kv
