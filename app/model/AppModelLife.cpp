// The model's life: bootstrap, the launch task, shutdown, and what the
// coordinator's states and the run events say.
#include <charconv>

#include "app/model/AppModel.h"
#include "app/model/ModelTexts.h"
#include "app/notifications/NotificationRules.h"
#include "core/async/Deadline.h"
#include "scheduler/LaunchCatchUp.h"

namespace kv {

namespace {

// "8.0", "7.5", "0.25": a decimal number that always shows a fraction.
std::string secondsText(Seconds duration) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, duration.count());
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

void AppModel::bootstrap() {
  if (bootstrapped_ || shutDown_) return;
  bootstrapped_ = true;
  std::weak_ptr<AppModel> weak = weak_from_this();

  tasks_.push_back(Task<void>::spawn(executor(), [weak, coordinator = deps_.coordinator]() -> Async<void> {
    auto states = co_await coordinator->states();
    while (auto state = co_await states.next()) {
      auto self = weak.lock();
      if (!self) break;
      self->applyState(*state);
    }
    states.cancel();
  }));
  tasks_.push_back(Task<void>::spawn(executor(), [weak, events = deps_.events]() -> Async<void> {
    while (auto event = co_await events.next()) {
      auto self = weak.lock();
      if (!self) break;
      self->applyEvent(*event);
    }
  }));
  tasks_.push_back(Task<void>::spawn(executor(), [weak, ticks = deps_.ticks]() -> Async<void> {
    while (co_await ticks.next()) {
      auto self = weak.lock();
      if (!self) break;
      self->evaluateNotificationsNow();
    }
  }));
  publishedScheduleText_ = scheduleText();
  restartClockTexts();

  Task<void>::spawn(executor(), [cleanup = deps_.legacyCleanup]() -> Async<void> { co_await cleanup(); });
  launchTask_ = Task<void>::spawn(executor(), [weak]() { return launch(weak); });
}

void AppModel::applyAppearance() { deps_.interface->setAppearance(appearance_); }

Task<void> AppModel::strayKill() {
  if (!strayKill_) {
    strayKill_ = Task<void>::spawn(executor(), [kill = deps_.killStrayTunnels]() -> Async<void> {
      try {
        co_await kill();
      } catch (...) {
        // The cleanup reports its own trouble; a launch goes on regardless.
      }
    });
  }
  return *strayKill_;
}

Async<void> AppModel::startCoordinatorOnce() {
  // Nothing starts once the application is quitting: a launch or a Start
  // that was still on its way must not start runs that nobody stops.
  if (coordinatorStarted_ || shutDown_) co_return;
  coordinatorStarted_ = true;
  co_await deps_.coordinator->start();
}

Async<void> AppModel::launch(std::weak_ptr<AppModel> weak) {
  Task<void> kill;
  if (auto self = weak.lock()) kill = self->strayKill();
  else co_return;
  co_await kill.value();

  auto self = weak.lock();
  if (!self || self->shutDown_) co_return;
  co_await self->refreshStateCountingBeside();
  co_await self->refreshTotals();
  if (self->shutDown_) co_return;
  if (self->authorization_ == PhotoAuthorization::authorized) self->deps_.startLibraryObservation();
  if (!self->hasStarted_) co_return;

  co_await self->strayKill().value();
  if (self->shutDown_) co_return;
  co_await self->startCoordinatorOnce();
  std::optional<Date> lastSyncEnd;
  if (self->totals_.lastSyncRun) lastSyncEnd = self->totals_.lastSyncRun->endedAt;
  auto log = self->deps_.log;
  co_await launchCatchUp(self->deps_.coordinator, self->deps_.clock, lastSyncEnd,
                         [log](std::string_view line) { log->append(line); });
}

Async<void> AppModel::shutdown() {
  auto self = shared_from_this();
  shutDown_ = true;
  for (auto& task : tasks_) task.cancel();
  tasks_.clear();
  if (launchTask_) launchTask_->cancel();
  if (countTask_) countTask_->cancel();
  if (verifyTask_) verifyTask_->cancel();
  forgetIdleDisconnect();
  if (noticeTask_) noticeTask_->cancel();
  if (clockTextTask_) clockTextTask_->cancel();
  if (progressFlush_) progressFlush_->cancel();
  resolvePrompt(std::nullopt);

  co_await deps_.coordinator->stop();
  // The cancelled run winds down first: the engine records the run and the
  // pipeline writes its finish line while the share is still there.
  const bool runEnded = co_await withDeadline(deps_.clock, deps_.shutdownDeadline,
                                              [coordinator = deps_.coordinator]() -> Async<void> {
                                                co_await coordinator->runEnded();
                                              });
  if (!runEnded) {
    logLine(std::string(ModelTexts::shutdownRunLatePrefix) + secondsText(deps_.shutdownDeadline) +
            std::string(ModelTexts::shutdownLateSuffix));
  }
  const bool finished = co_await withDeadline(deps_.clock, deps_.shutdownDeadline,
                                              [disconnect = deps_.disconnect]() -> Async<void> { co_await disconnect(); });
  if (finished) {
    log(ModelTexts::shutdownFinished);
  } else {
    logLine(std::string(ModelTexts::shutdownLatePrefix) + secondsText(deps_.shutdownDeadline) +
            std::string(ModelTexts::shutdownLateSuffix));
  }
}

void AppModel::applyState(const CoordinatorState& state) {
  assign(coordinatorState_, state, ModelField::coordinatorState);
  if (auto* idle = state.as<CoordinatorState::Idle>()) {
    assign(nextRun_, idle->nextRun, ModelField::nextRun);
    progressWaiting_ = totalsWaiting_ = false;
    assign(progress_, std::optional<ArchiveProgress>(), ModelField::progress);
    restartIdleDisconnect();
  } else if (state.is<CoordinatorState::Running>()) {
    hasRunSinceLaunch_ = true;
    forgetIdleDisconnect();
  }
  evaluateNotificationsNow();
  // A countdown starts or ends with the state.
  publishScheduleTextIfChanged();
  restartClockTexts();
}

void AppModel::applyEvent(const RunEvent& event) {
  if (auto* p = event.as<RunEvent::Progress>()) {
    applyProgress(p->progress);
  } else if (auto* f = event.as<RunEvent::Failed>()) {
    assign(lastError_, std::optional<KelvaneError>(f->error), ModelField::lastError);
  } else if (event.as<RunEvent::Finished>()) {
    // A run may start and end between two looks at the coordinator's state.
    hasRunSinceLaunch_ = true;
    assign(lastError_, std::optional<KelvaneError>(), ModelField::lastError);
    spawnWeak([](std::shared_ptr<AppModel> self) { return self->refreshTotals(); });
  } else if (auto* e = event.as<RunEvent::Ended>()) {
    hasRunSinceLaunch_ = true;
    lastRunEnd_ = e->end;
    ++runsEnded_;
    notify(ModelField::lastRunEnd);
  }
}

void AppModel::evaluateNotificationsNow() {
  // The policy is written on the blocking executor, in order with the other
  // settings; the rules never wait for it.
  auto policy = notificationPolicy_;
  auto decision = decideNotifications(snapshot(), policy, now());
  if (decision.policy != policy) {
    notificationPolicy_ = decision.policy;
    Task<void>::spawn(blocking_, [changed = decision.policy, defaults = deps_.defaults, log = deps_.log]() -> Async<void> {
      savePolicy(changed, *defaults, *log);
      co_return;
    });
  }
  if (!decision.due.empty()) postNotifications(deps_.notifier, std::move(decision.due), deps_.locale, executor());
}

}  // namespace kv
