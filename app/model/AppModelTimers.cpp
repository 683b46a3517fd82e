// The model's timers: the idle disconnect, the notice line, the texts that
// change with the time alone, and the throttle of progress notifications.
// Each timer that must not act after being replaced compares a generation
// when it wakes: a cancellation can come after its sleep's end is on its way.
#include "app/model/AppModel.h"

namespace kv {

namespace {

// How often the schedule line is looked at: every second while it counts
// down to a retry, every minute otherwise ("today at 02:00" becomes
// "tomorrow at 02:00").
Seconds clockTextInterval(const CoordinatorState& state) {
  const auto* waiting = state.as<CoordinatorState::Waiting>();
  if (waiting && retriesAutomatically(waiting->situation) && waiting->retryAt != awaitingUserDate) return Seconds(1);
  return Seconds(60);
}

}  // namespace

void AppModel::restartIdleDisconnect() {
  if (idleDisconnectTask_) idleDisconnectTask_->cancel();
  // The generation, not the cancellation, decides: a sleep whose end is
  // already on its way when a run starts must not disconnect under it.
  const auto generation = ++idleGeneration_;
  std::weak_ptr<AppModel> weak = weak_from_this();
  idleDisconnectTask_ = Task<void>::spawn(executor(), [weak, generation, clock = deps_.clock,
                                                       after = deps_.idleDisconnectAfter,
                                                       disconnect = deps_.disconnect]() -> Async<void> {
    co_await clock->sleep(after);
    {
      auto self = weak.lock();
      if (!self || self->idleGeneration_ != generation) co_return;
    }
    co_await disconnect();
  });
}
void AppModel::forgetIdleDisconnect() {
  if (idleDisconnectTask_) idleDisconnectTask_->cancel();
  idleDisconnectTask_.reset();
  ++idleGeneration_;
}
void AppModel::showNotice(std::string text) {
  assign(notice_, std::optional<std::string>(std::move(text)), ModelField::notice);
  if (noticeTask_) noticeTask_->cancel();
  // The generation, not the cancellation, decides: a timer whose end is
  // already on its way when a newer notice comes must not clear the newer one.
  const auto generation = ++noticeGeneration_;
  std::weak_ptr<AppModel> weak = weak_from_this();
  noticeTask_ = Task<void>::spawn(
      executor(), [weak, generation, clock = deps_.clock, duration = deps_.noticeDuration]() -> Async<void> {
        co_await clock->sleep(duration);
        auto self = weak.lock();
        if (!self || self->noticeGeneration_ != generation) co_return;
        self->assign(self->notice_, std::optional<std::string>(), ModelField::notice);
      });
}

void AppModel::restartClockTexts() {
  if (clockTextTask_) clockTextTask_->cancel();
  if (shutDown_ || !bootstrapped_) return;
  const auto generation = ++clockTextGeneration_;
  std::weak_ptr<AppModel> weak = weak_from_this();
  clockTextTask_ = Task<void>::spawn(executor(), [weak, generation, clock = deps_.clock]() -> Async<void> {
    for (;;) {
      Seconds interval;
      {
        auto self = weak.lock();
        if (!self || self->clockTextGeneration_ != generation) co_return;
        interval = clockTextInterval(self->coordinatorState_);
      }
      co_await clock->sleep(interval);
      auto self = weak.lock();
      if (!self || self->clockTextGeneration_ != generation) co_return;
      self->publishScheduleTextIfChanged();
    }
  });
}

void AppModel::publishScheduleTextIfChanged() {
  auto text = scheduleText();
  if (text == publishedScheduleText_) return;
  publishedScheduleText_ = std::move(text);
  notify(ModelField::scheduleText);
}

void AppModel::applyProgress(const ArchiveProgress& progress) {
  const bool progressChanged = progress_ != progress;
  const bool totalsChanged = totals_ != progress.totals;
  if (!progressChanged && !totalsChanged) return;
  // Readers always find the newest value; only the notifications wait.
  progress_ = progress;
  totals_ = progress.totals;
  progressWaiting_ = progressWaiting_ || progressChanged;
  totalsWaiting_ = totalsWaiting_ || totalsChanged;

  const Seconds now = deps_.clock->monotonicNow();
  if (!lastProgressNotice_ || now - *lastProgressNotice_ >= kProgressNoticeInterval) {
    flushProgress();
    return;
  }
  if (progressFlush_ && !progressFlush_->isFinished()) return;  // the next notice is on its way
  const Seconds wait = *lastProgressNotice_ + kProgressNoticeInterval - now;
  std::weak_ptr<AppModel> weak = weak_from_this();
  progressFlush_ = Task<void>::spawn(executor(), [weak, wait, clock = deps_.clock]() -> Async<void> {
    co_await clock->sleep(wait);
    if (auto self = weak.lock()) self->flushProgress();
  });
}

void AppModel::flushProgress() {
  lastProgressNotice_ = deps_.clock->monotonicNow();
  if (std::exchange(progressWaiting_, false)) notify(ModelField::progress);
  if (std::exchange(totalsWaiting_, false)) notify(ModelField::totals);
}

}  // namespace kv
