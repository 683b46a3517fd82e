/*
 * Copies the updater's canCheck, then a task on the interface executor stores and emits each
 * change. The task reaches the watch only through the shared Link, which the destructor clears.
 */
#include "platform/linux/ui/UpdateCheckWatch.h"

namespace kv {

// What the reading task reaches: the watch while it lives.
struct UpdateCheckWatch::Link {
  UpdateCheckWatch* watch = nullptr;
};

UpdateCheckWatch::UpdateCheckWatch(std::shared_ptr<Updating> updater, Executor interfaceExecutor)
    : link_(std::make_shared<Link>()) {
  link_->watch = this;
  if (!updater) return;
  canCheck_ = updater->canCheck();
  auto stream = updater->canCheckChanges();
  task_ = Task<void>::spawn(interfaceExecutor, [stream, link = link_]() -> Async<void> {
    while (auto value = co_await stream.next()) {
      UpdateCheckWatch* watch = link->watch;
      if (!watch) break;
      // Repeated values emit nothing.
      if (watch->canCheck_ == *value) continue;
      watch->canCheck_ = *value;
      Q_EMIT watch->changed(*value);
    }
    stream.cancel();
  });
}

UpdateCheckWatch::~UpdateCheckWatch() {
  link_->watch = nullptr;
  if (task_) task_->cancel();
}

}  // namespace kv
