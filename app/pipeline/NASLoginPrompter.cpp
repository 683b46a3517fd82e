#include "app/pipeline/NASLoginPrompter.h"

#include <atomic>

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
  if (!present) co_return std::nullopt;
  if (co_await isCancelled()) co_return std::nullopt;

  // The run may be cancelled at any moment of the prompt's life on the
  // interface thread: before the sheet is shown (the flag stops it), while
  // the prompt prepares it (its task is cancelled) or while it is up
  // (`cancel` withdraws it).
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  auto prompt = Task<std::optional<NASCredentials>>::spawn(
      interface_, [present = std::move(present), withdrawn]() -> Async<std::optional<NASCredentials>> {
        if (withdrawn->load()) co_return std::nullopt;
        co_return co_await present();
      });
  co_return co_await prompt.valueCallingOnCancel(
      [interface = interface_, cancel = std::move(cancel), withdrawn, prompt] {
        withdrawn->store(true);
        prompt.cancel();
        if (cancel) asio::post(interface, cancel);
      });
}

}  // namespace kv
