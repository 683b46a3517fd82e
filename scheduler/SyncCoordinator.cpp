/*
 * Each public coroutine hops onto the strand and calls its matching *Now method, and only those
 * methods read or write the fields. Runs, retry timers, the schedule loop, the Low Power guardrail
 * and the event subscriptions are spawned tasks that hold the coordinator weakly and report back
 * through callBack or onStrand. A generation counter on each kind of task makes reports from
 * replaced or cancelled tasks change nothing. A run's outcome goes to runFinished, which repeats
 * an interrupted trigger, starts waiting, starts the follow-up or settles. Every state change goes
 * through publish, which fans it out to observer streams.
 */
#include "scheduler/SyncCoordinator.h"

#include <algorithm>

#include "scheduler/Debouncer.h"
#include "scheduler/ScheduleTiming.h"
#include "scheduler/SchedulerTexts.h"

namespace kv {
namespace {

// How often the guardrail re-reads Low Power Mode, in case a change
// notification went missing.
constexpr Seconds kGuardrailInterval{300.0};

// Resetting as well as cancelling makes the slot read as empty at once, because retryFired,
// guardrailPass and snapshotNow treat an engaged slot as a live task.
void cancelAndDrop(std::optional<Task<void>>& task) {
  if (task) task->cancel();
  task.reset();
}

}  // namespace

// The Passkey keeps the constructor from being called directly, so every coordinator lives in a
// shared_ptr. shared_from_this and weak_from_this, used throughout, depend on that.
std::shared_ptr<SyncCoordinator> SyncCoordinator::make(Executor executor, Cadence cadence, SchedulerOptions options,
                                                       std::shared_ptr<Clock> clock,
                                                       std::shared_ptr<PowerMonitor> power,
                                                       std::shared_ptr<SleepAssertion> sleepAssertion,
                                                       std::optional<SignalStream> libraryChanges,
                                                       std::optional<SleepEventStream> sleepEvents, Runner runner) {
  return std::make_shared<SyncCoordinator>(Passkey{}, std::move(executor), cadence, std::move(options),
                                           std::move(clock), std::move(power), std::move(sleepAssertion),
                                           std::move(libraryChanges), std::move(sleepEvents), std::move(runner));
}

// Only stores its arguments. No task is spawned and no stream is read until startNow.
SyncCoordinator::SyncCoordinator(Passkey, Executor executor, Cadence cadence, SchedulerOptions options,
                                 std::shared_ptr<Clock> clock, std::shared_ptr<PowerMonitor> power,
                                 std::shared_ptr<SleepAssertion> sleepAssertion,
                                 std::optional<SignalStream> libraryChanges,
                                 std::optional<SleepEventStream> sleepEvents, Runner runner)
    : strand_(makeStrand(executor)),
      executor_(std::move(executor)),
      cadence_(cadence),
      options_(std::move(options)),
      clock_(std::move(clock)),
      power_(std::move(power)),
      sleepAssertion_(std::move(sleepAssertion)),
      runner_(std::move(runner)),
      pendingLibraryChanges_(std::move(libraryChanges)),
      pendingSystemSleep_(std::move(sleepEvents)) {}

SyncCoordinator::~SyncCoordinator() {
  // Nobody else can reach the fields any more: every task holds us weakly.
  if (runTask_) runTask_->cancel();
  // The coordinator's own reference is released here; the run task still releases its captured
  // copy when the runner returns.
  releaseRunToken();
  cancelAndDrop(scheduleTask_);
  cancelAndDrop(retryTask_);
  cancelAndDrop(guardrailTask_);
  cancelAndDrop(libraryTask_);
  for (auto& task : eventTasks_) task.cancel();
  // The map is moved out first because finishing a stream triggers its termination handler. That
  // handler spawns a removeObserver task, which then finds the coordinator gone instead of
  // touching a map under iteration.
  auto observers = std::move(observers_);
  for (auto& [id, stream] : observers) stream.finish();
}

// Locking before the hop keeps the coordinator alive while the step runs. When it is already gone,
// the step is skipped, which is how late task reports after destruction are dropped.
template <class Step>
Async<void> SyncCoordinator::callBack(std::weak_ptr<SyncCoordinator> weak, Step step) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await onStrand(self->strand_, [self, step]() mutable -> Async<void> {
    step(*self);
    co_return;
  });
}

// ---- Public operations: hop onto the strand and back.

Async<void> SyncCoordinator::start() {
  // The strong reference captured across the hop keeps the coordinator alive until the step has
  // run, even if the caller drops its own reference.
  auto self = shared_from_this();
  co_await onStrand(strand_, [self]() -> Async<void> {
    self->startNow();
    co_return;
  });
}

Async<void> SyncCoordinator::stop() {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self]() -> Async<void> {
    self->stopNow();
    co_return;
  });
}

// Only the task handle is taken on the strand. The wait happens after hopping back, so the strand
// stays free for the run task's own callback into runFinished.
Async<void> SyncCoordinator::runEnded() {
  auto self = shared_from_this();
  std::optional<Task<void>> run;
  co_await onStrand(strand_, [self, &run]() -> Async<void> {
    run = self->runTask_;
    co_return;
  });
  // The awaited copy is the task that was in flight at the hop, so a run started later is not
  // waited for.
  if (run) co_await run->value();
}

Async<void> SyncCoordinator::request(RunTrigger trigger) {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self, trigger]() -> Async<void> {
    self->requestNow(trigger);
    co_return;
  });
}

Async<void> SyncCoordinator::pause() {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self]() -> Async<void> {
    self->pauseNow();
    co_return;
  });
}

Async<void> SyncCoordinator::resume() {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self]() -> Async<void> {
    self->resumeNow();
    co_return;
  });
}

Async<void> SyncCoordinator::setCadence(Cadence cadence) {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self, cadence]() -> Async<void> {
    self->setCadenceNow(cadence);
    co_return;
  });
}

Async<CoordinatorState> SyncCoordinator::state() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self]() -> Async<CoordinatorState> { co_return self->current_; });
}

// The stream is created and registered in one strand step, so no published change can fall between
// its first value and its registration.
Async<AsyncStream<CoordinatorState>> SyncCoordinator::states() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_,
                              [self]() -> Async<AsyncStream<CoordinatorState>> { co_return self->addObserver(); });
}

Async<bool> SyncCoordinator::beginExternalRun() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self]() -> Async<bool> { co_return self->beginExternalRunNow(); });
}

Async<void> SyncCoordinator::endExternalRun() {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self]() -> Async<void> {
    self->endExternalRunNow();
    co_return;
  });
}

// Answers with the cadence and options in effect now, so the result follows any earlier
// setCadence.
Async<std::optional<Date>> SyncCoordinator::nextScheduledDate(Date after) {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_,
                              [self, after]() -> Async<std::optional<Date>> { co_return self->nextSlot(after); });
}

Async<SyncCoordinator::Snapshot> SyncCoordinator::snapshot() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self]() -> Async<Snapshot> { co_return self->snapshotNow(); });
}

// ---- On the strand.

void SyncCoordinator::startNow() {
  // The started_ check makes a second start do nothing, so subscriptions and the anchor are set
  // once per start.
  if (started_) return;
  started_ = true;
  // Anchoring at the start time means the schedule loop's first slot is the one after start; slots
  // missed before start are not fired by the loop.
  scheduleAnchor_ = clock_->now();
  subscribe();
  // Low Power is read before settle, so a start in Low Power Mode publishes paused rather than
  // idle.
  lowPower_ = power_->isLowPowerModeEnabled();
  if (lowPower_) startGuardrail();
  settle();
  reschedule();
}

// Each source is taken at most once. The library and sleep streams are moved out of their pending
// optionals and power is guarded by subscribedToPower_, so a start after stop adds no new
// subscription.
void SyncCoordinator::subscribe() {
  std::weak_ptr<SyncCoordinator> weak = weak_from_this();
  if (pendingLibraryChanges_) {
    SignalStream changes = std::move(*pendingLibraryChanges_);
    pendingLibraryChanges_.reset();
    SignalStream debounced = Debouncer(options_.debounce, clock_).debounce(executor_, std::move(changes));
    cancelAndDrop(libraryTask_);
    libraryTask_ = Task<void>::spawn(executor_, [weak, debounced]() -> Async<void> {
      for (;;) {
        std::optional<Signal> event;
        // An error from the stream ends the loop just as the end of the stream does. The loop also
        // ends once the coordinator is gone.
        try {
          event = co_await debounced.next();
        } catch (...) {
          event.reset();
        }
        if (!event || weak.expired()) {
          debounced.cancel();
          co_return;
        }
        // Each debounced signal becomes a `change` request on the strand. requestNow may start a
        // run, record it as the follow-up or drop it.
        co_await callBack(weak, [](SyncCoordinator& c) { c.requestNow(RunTrigger::change); });
      }
    });
  }
  if (!subscribedToPower_) {
    subscribedToPower_ = true;
    SignalStream changes = power_->powerStateChanges();
    // Power and sleep tasks go into eventTasks_, which stopNow leaves running. The pause flags
    // therefore keep being delivered while stopped, and only the destructor cancels these tasks.
    eventTasks_.push_back(Task<void>::spawn(executor_, [weak, changes]() -> Async<void> {
      for (;;) {
        std::optional<Signal> event;
        try {
          event = co_await changes.next();
        } catch (...) {
          event.reset();
        }
        if (!event || weak.expired()) {
          changes.cancel();
          co_return;
        }
        co_await callBack(weak, [](SyncCoordinator& c) { c.powerChanged(); });
      }
    }));
  }
  if (pendingSystemSleep_) {
    SleepEventStream events = std::move(*pendingSystemSleep_);
    pendingSystemSleep_.reset();
    eventTasks_.push_back(Task<void>::spawn(executor_, [weak, events]() -> Async<void> {
      for (;;) {
        std::optional<SleepEvent> event;
        try {
          event = co_await events.next();
        } catch (...) {
          event.reset();
        }
        if (!event || weak.expired()) {
          events.cancel();
          co_return;
        }
        // The event is copied out so the lambda captures a plain value.
        const SleepEvent e = *event;
        co_await callBack(weak, [e](SyncCoordinator& c) { c.sleepEventArrived(e); });
      }
    }));
  }
}

void SyncCoordinator::stopNow() {
  if (!started_) return;
  started_ = false;
  cancelAndDrop(libraryTask_);
  cancelAndDrop(scheduleTask_);
  cancelAndDrop(retryTask_);
  cancelAndDrop(guardrailTask_);
  // The run task stays recorded until it ends; runFinished then sees that we
  // are stopped and changes nothing.
  if (runTask_) runTask_->cancel();
  // The assertion is released at once rather than when the cancelled run ends, so none stays held
  // after stop.
  releaseRunToken();
  followUp_.reset();
  interrupted_.reset();
  waitingTrigger_.reset();
  awaitingUser_.reset();
  externalRunActive_ = false;
  // With the count reset, the first failure after the next start waits only the floor delay.
  consecutiveFailures_ = 0;
  // While stopped, the pause, power, sleep and cadence handlers return early, so this idle state
  // stays until the next start calls settle.
  publish(CoordinatorState::idle());
}

void SyncCoordinator::requestNow(RunTrigger trigger) {
  if (!started_) return;
  // After a failure that does not retry itself, automatic triggers are dropped entirely, not even
  // kept as the follow-up.
  if (awaitingUser_ && trigger != RunTrigger::manual) return;
  if (isFree()) {
    // A pending automatic retry repeats the failed trigger; only the user's
    // own request overtakes it.
    if (waitingTrigger_ && trigger != RunTrigger::manual) return;
    startRun(trigger);
    return;
  }
  // When busy or paused the trigger is only remembered, and a later request overwrites it.
  // resumeIfPossible prefers interrupted_ and discards this follow-up when both are set.
  followUp_ = trigger;
}

// applyPause moves the running or retry-pending trigger into interrupted_, so resume can repeat
// it.
void SyncCoordinator::pauseNow() {
  if (!started_ || userPaused_) return;
  userPaused_ = true;
  applyPause();
}

// Only the user's flag is cleared; resumeIfPossible still stays paused while Low Power or sleep
// holds.
void SyncCoordinator::resumeNow() {
  if (!started_ || !userPaused_) return;
  userPaused_ = false;
  resumeIfPossible();
}

void SyncCoordinator::setCadenceNow(Cadence cadence) {
  // The cadence is stored before the started check, so a cadence set while stopped applies at the
  // next start.
  cadence_ = cadence;
  if (!started_) return;
  // Re-anchoring at now means a slot that passed under the old cadence is not fired by the new
  // one.
  scheduleAnchor_ = clock_->now();
  reschedule();
  // Only an idle state is republished with its new next-slot date. A running, waiting or paused
  // state is left as it is.
  if (current_.is<CoordinatorState::Idle>()) settle();
}

AsyncStream<CoordinatorState> SyncCoordinator::addObserver() {
  // With newestOnly buffering, a slow consumer sees only the latest state, never a backlog.
  AsyncStream<CoordinatorState> stream(StreamBuffering::newestOnly);
  const std::uint64_t id = nextObserverId_++;
  observers_.emplace(id, stream);
  stream.yield(current_);
  std::weak_ptr<SyncCoordinator> weak = weak_from_this();
  Executor strand = strand_;
  stream.onTermination([weak, id, strand] {
    // May run on any thread (the consumer's); the map lives on the strand.
    Task<void>::spawn(strand, [weak, id]() -> Async<void> {
      if (auto self = weak.lock()) self->removeObserver(id);
      co_return;
    });
  });
  return stream;
}

void SyncCoordinator::removeObserver(std::uint64_t id) { observers_.erase(id); }

bool SyncCoordinator::beginExternalRunNow() {
  if (!started_ || runTask_ || anyPauseFlag() || externalRunActive_) return false;
  externalRunActive_ = true;
  // Cancelling the timer and bumping its generation keeps a timer that has already fired from
  // starting a run during the verification.
  cancelAndDrop(retryTask_);
  ++retryGeneration_;
  if (waitingTrigger_) {
    if (!followUp_) followUp_ = waitingTrigger_;
    waitingTrigger_.reset();
  }
  releaseRunToken();
  runToken_ = sleepAssertion_->begin(SchedulerTexts::verifyingReason);
  // The verification is shown as a `verify` run, so observers see running while the application
  // does the work.
  publish(CoordinatorState::running(RunTrigger::verify));
  return true;
}

void SyncCoordinator::endExternalRunNow() {
  if (!externalRunActive_) return;
  externalRunActive_ = false;
  releaseRunToken();
  // When stopped, the claim is only released, because stop has already published idle.
  if (!started_) return;
  if (anyPauseFlag()) {
    publishPausedByPriority();
  } else if (followUp_) {
    const RunTrigger next = *followUp_;
    followUp_.reset();
    startRun(next);
  } else {
    settle();
  }
}

SyncCoordinator::Snapshot SyncCoordinator::snapshotNow() const {
  Snapshot s;
  s.current = current_;
  s.cadence = cadence_;
  s.started = started_;
  s.userPaused = userPaused_;
  s.lowPower = lowPower_;
  s.systemAsleep = systemAsleep_;
  s.runInFlight = runTask_.has_value();
  s.runningTrigger = runningTrigger_;
  s.holdsRunToken = runToken_ != nullptr;
  s.followUp = followUp_;
  s.interrupted = interrupted_;
  s.waitingTrigger = waitingTrigger_;
  s.awaitingUser = awaitingUser_;
  s.externalRunActive = externalRunActive_;
  s.consecutiveFailures = consecutiveFailures_;
  s.scheduleAnchor = scheduleAnchor_;
  s.retryPending = retryTask_.has_value();
  s.scheduleLoopActive = scheduleTask_.has_value();
  s.guardrailActive = guardrailTask_.has_value();
  s.observerCount = observers_.size();
  return s;
}

// ---- Internal steps.

bool SyncCoordinator::isFree() const {
  // Free means a run could start now. When not free, requestNow keeps the trigger as the follow-up
  // instead.
  return started_ && !anyPauseFlag() && !runTask_ && !externalRunActive_;
}

// Any one of the three flags pauses everything. pauseReasonByPriority picks which reason is shown.
bool SyncCoordinator::anyPauseFlag() const { return userPaused_ || lowPower_ || systemAsleep_; }

void SyncCoordinator::publishPausedByPriority() {
  if (auto reason = pauseReasonByPriority(userPaused_, lowPower_, systemAsleep_)) {
    publish(CoordinatorState::paused(*reason));
  }
}

void SyncCoordinator::startRun(RunTrigger trigger) {
  // Cancelling the timer and bumping its generation stops a retry timer that has already fired
  // from starting a second run.
  cancelAndDrop(retryTask_);
  ++retryGeneration_;
  waitingTrigger_.reset();
  awaitingUser_.reset();
  runningTrigger_ = trigger;
  publish(CoordinatorState::running(trigger));
  // The previous token is released before a new one begins, so the coordinator holds at most one
  // assertion.
  releaseRunToken();
  runToken_ = sleepAssertion_->begin(SchedulerTexts::copyingReason);

  // The generation lets runFinished ignore a late report from a cancelled run once a newer run has
  // started.
  const std::uint64_t generation = ++runGeneration_;
  std::weak_ptr<SyncCoordinator> weak = weak_from_this();
  runTask_ = Task<void>::spawn(
      executor_, [token = runToken_, runner = runner_, trigger, weak, generation]() -> Async<void> {
        RunResult outcome;
        try {
          outcome = co_await runner(trigger);
        } catch (...) {
          // Any thrown error, a cancellation included, is carried as an exception_ptr for
          // runFinished to classify.
          outcome = std::current_exception();
        }
        // The assertion never outlives the work, however busy the strand is.
        if (token) token->release();
        co_await callBack(weak, [generation, trigger, outcome](SyncCoordinator& c) {
          c.runFinished(generation, trigger, outcome);
        });
      });
}

void SyncCoordinator::runFinished(std::uint64_t generation, RunTrigger trigger, const RunResult& outcome) {
  // A report whose generation is stale, or that arrives after the task slot was cleared, changes
  // nothing.
  if (generation != runGeneration_ || !runTask_) return;
  runTask_.reset();
  runningTrigger_.reset();
  releaseRunToken();
  if (!started_) return;  // stopped meanwhile: the state stays as stop left it

  std::optional<Situation> failure;
  // A success resets the failure count and forgets any interruption.
  if (std::holds_alternative<RunSummary>(outcome)) {
    consecutiveFailures_ = 0;
    interrupted_.reset();
  } else if (interrupted_) {
    // A run cut short by a pause: its failure is not reported, the trigger
    // runs again when the pause ends.
  } else if (auto* convertible = situationOf(std::get<std::exception_ptr>(outcome))) {
    // Only errors that situationOf maps to a Situation count as failures.
    failure = convertible->situation();
  } else {
    // An error without a situation resets the count and is then treated like a success.
    consecutiveFailures_ = 0;
  }

  // While paused, interrupted_ and followUp_ are kept for resumeIfPossible.
  if (anyPauseFlag()) {
    publishPausedByPriority();
    return;
  }
  // An interrupted trigger takes precedence over a follow-up, which is discarded.
  if (interrupted_) {
    const RunTrigger again = *interrupted_;
    interrupted_.reset();
    followUp_.reset();
    startRun(again);
  } else if (failure) {
    // The failed trigger is what the retry repeats; a follow-up recorded
    // during the run is dropped.
    followUp_.reset();
    enterWaiting(*failure, trigger);
  } else if (followUp_) {
    const RunTrigger next = *followUp_;
    followUp_.reset();
    startRun(next);
  } else {
    settle();
  }
}

void SyncCoordinator::settle() {
  if (anyPauseFlag()) {
    publishPausedByPriority();
  } else if (awaitingUser_) {
    publish(CoordinatorState::waiting(*awaitingUser_, awaitingUserDate));
  } else {
    // Idle carries the next slot counted from the anchor, or from now before any anchor exists.
    // Under `manual` nextSlot gives none, so idle has no date.
    publish(CoordinatorState::idle(nextSlot(scheduleAnchor_.value_or(clock_->now()))));
  }
}

void SyncCoordinator::enterWaiting(Situation situation, RunTrigger trigger) {
  // A situation that does not retry itself waits for a `manual` request, and requestNow drops
  // every other trigger meanwhile.
  if (!retriesAutomatically(situation)) {
    awaitingUser_ = situation;
    consecutiveFailures_ = 0;
    publish(CoordinatorState::waiting(situation, awaitingUserDate));
    return;
  }
  ++consecutiveFailures_;
  // For example, with a 30 s floor the third failure gives k = 2 and a 120 s delay, unless
  // retryCap is lower.
  const Seconds delay = retryDelay(consecutiveFailures_, options_);
  waitingTrigger_ = trigger;
  // The published date is the retry's planned time, so observers can show when it fires.
  publish(CoordinatorState::waiting(situation, addSeconds(clock_->now(), delay)));

  cancelAndDrop(retryTask_);
  const std::uint64_t generation = ++retryGeneration_;
  std::weak_ptr<SyncCoordinator> weak = weak_from_this();
  retryTask_ = Task<void>::spawn(executor_, [clock = clock_, delay, weak, generation]() -> Async<void> {
    bool cancelled = false;
    try {
      co_await clock->sleep(delay);
    } catch (const std::exception& e) {
      // A cancellation ends the timer quietly. Any other sleep error still reports back, so the
      // retry fires early rather than never.
      cancelled = isCancellation(e);
    } catch (...) {
    }
    if (cancelled) co_return;
    co_await callBack(weak, [generation](SyncCoordinator& c) { c.retryFired(generation); });
  });
}

void SyncCoordinator::retryFired(std::uint64_t generation) {
  if (generation != retryGeneration_ || !retryTask_) return;
  retryTask_.reset();
  // If something started or paused meanwhile, the timer is consumed and nothing starts here.
  if (isFree() && waitingTrigger_) startRun(*waitingTrigger_);
}

void SyncCoordinator::applyPause() {
  // Callers set a flag first; with no flag set this does nothing.
  if (!anyPauseFlag()) return;
  cancelAndDrop(retryTask_);
  ++retryGeneration_;
  if (waitingTrigger_) {
    // An existing interruption is kept, so the first trigger cut short is the one repeated.
    if (!interrupted_) interrupted_ = waitingTrigger_;
    waitingTrigger_.reset();
  }
  if (runningTrigger_) {
    if (!interrupted_) interrupted_ = runningTrigger_;
    // The run is only cancelled. runTask_ stays until runFinished, which sees interrupted_ and
    // ignores the outcome.
    if (runTask_) runTask_->cancel();
  }
  // No assertion is held while paused. An external verification keeps going
  // (the application decides about it), but it no longer holds off sleep;
  // resumeIfPossible takes the assertion again.
  releaseRunToken();
  publishPausedByPriority();
}

void SyncCoordinator::resumeIfPossible() {
  if (anyPauseFlag()) {
    publishPausedByPriority();
    return;
  }
  if (runTask_) return;  // a cancelled run is still winding down; runFinished decides
  if (externalRunActive_) {
    // A verification claimed before or during the pause takes an assertion again here.
    if (!runToken_) runToken_ = sleepAssertion_->begin(SchedulerTexts::verifyingReason);
    publish(CoordinatorState::running(RunTrigger::verify));
    return;
  }
  // The interrupted trigger is repeated ahead of any follow-up, and that follow-up is dropped.
  if (interrupted_) {
    const RunTrigger again = *interrupted_;
    interrupted_.reset();
    followUp_.reset();
    startRun(again);
  } else if (followUp_) {
    const RunTrigger next = *followUp_;
    followUp_.reset();
    startRun(next);
  } else {
    settle();
  }
}

void SyncCoordinator::powerChanged() {
  if (!started_) return;
  const bool enabled = power_->isLowPowerModeEnabled();
  // Notifications that change nothing are ignored, so the repeated calls from scheduleTick cost
  // only one read.
  if (enabled == lowPower_) return;
  applyLowPower(enabled);
}

void SyncCoordinator::applyLowPower(bool enabled) {
  lowPower_ = enabled;
  if (enabled) {
    // The guardrail polls while Low Power is on, so a missed notification that it was turned off
    // is still noticed.
    startGuardrail();
    applyPause();
  } else {
    cancelAndDrop(guardrailTask_);
    resumeIfPossible();
  }
}

void SyncCoordinator::startGuardrail() {
  // Only one guardrail runs at a time; a call while one is active does nothing.
  if (guardrailTask_) return;
  const std::uint64_t generation = ++guardrailGeneration_;
  std::weak_ptr<SyncCoordinator> weak = weak_from_this();
  guardrailTask_ = Task<void>::spawn(executor_, [clock = clock_, weak, generation]() -> Async<void> {
    for (;;) {
      try {
        co_await clock->sleep(kGuardrailInterval);
      } catch (...) {
        // Any sleep error, cancellation included, ends the loop.
        co_return;
      }
      auto self = weak.lock();
      if (!self) co_return;
      const bool again = co_await onStrand(self->strand_, [self, generation]() -> Async<bool> {
        co_return self->guardrailPass(generation);
      });
      // The strong reference is dropped before sleeping again, so the loop never keeps the
      // coordinator alive.
      self.reset();
      if (!again) co_return;
    }
  });
}

bool SyncCoordinator::guardrailPass(std::uint64_t generation) {
  if (generation != guardrailGeneration_ || !guardrailTask_) return false;
  // The guardrail clears its own slot when it has no reason to run, so a later startGuardrail can
  // spawn a fresh one.
  if (!started_ || !lowPower_) {
    guardrailTask_.reset();
    return false;
  }
  const bool enabled = power_->isLowPowerModeEnabled();
  if (enabled != lowPower_) applyLowPower(enabled);
  // If Low Power turned off, applyLowPower has already dropped the slot, and returning false ends
  // the loop.
  return lowPower_;
}

void SyncCoordinator::sleepEventArrived(SleepEvent event) {
  if (!started_) return;
  switch (event) {
    case SleepEvent::willSleep:
      systemAsleep_ = true;
      applyPause();
      break;
    case SleepEvent::didWake:
      systemAsleep_ = false;
      // Whatever the cadence: after a sleep, look once whether anything is
      // new, unless only the user can get us going again.
      if (!awaitingUser_) followUp_ = RunTrigger::schedule;
      resumeIfPossible();
      // The loop's sleep began before the machine slept and may end late; a
      // slot that came meanwhile is looked at now, not when it ends.
      reschedule();
      break;
  }
}

void SyncCoordinator::reschedule() {
  cancelAndDrop(scheduleTask_);
  // Bumping the generation makes any tick still queued from the old loop return none, which ends
  // that loop.
  ++scheduleGeneration_;
  if (!started_ || cadence_ == Cadence::manual) return;
  const std::uint64_t generation = scheduleGeneration_;
  std::weak_ptr<SyncCoordinator> weak = weak_from_this();
  scheduleTask_ = Task<void>::spawn(executor_, [clock = clock_, weak, generation]() -> Async<void> {
    for (;;) {
      // This check runs on each pass, so a cancelled loop ends even if its sleep finished before
      // the cancellation arrived.
      const bool cancelled = co_await isCancelled();
      if (cancelled) co_return;
      std::optional<Seconds> delay;
      {
        auto self = weak.lock();
        // The strong reference lives only across the tick, never across the sleep.
        if (!self) co_return;
        delay = co_await onStrand(self->strand_, [self, generation]() -> Async<std::optional<Seconds>> {
          co_return self->scheduleTick(generation);
        });
      }
      // No delay means the loop is stale or stopped, the cadence is `manual`, or there is no next
      // slot.
      if (!delay) co_return;
      try {
        co_await clock->sleep(*delay);
      } catch (...) {
        co_return;
      }
    }
  });
}

std::optional<Seconds> SyncCoordinator::scheduleTick(std::uint64_t generation) {
  if (generation != scheduleGeneration_) return std::nullopt;
  if (!started_ || cadence_ == Cadence::manual) return std::nullopt;
  // The read happens before the slot check, so a Low Power change pauses the coordinator before
  // any scheduled request.
  powerChanged();  // re-read Low Power Mode at least once per pass
  const Date t = clock_->now();
  const std::optional<Date> due = nextSlot(scheduleAnchor_.value_or(t));
  if (!due) return std::nullopt;
  const Seconds untilDue = secondsBetween(t, *due);
  // Far from the slot, the loop sleeps until the slot but no longer than kScheduleTickLimit, so
  // the remaining wait is measured again at least that often.
  if (untilDue > kSlotTolerance) return std::min(untilDue, kScheduleTickLimit);

  // The slot has come. The anchor moves on whatever the request decides, so
  // a slot fires once, however long it was overdue.
  scheduleAnchor_ = std::max(*due, t);
  requestNow(RunTrigger::schedule);
  // Refreshes the idle state's next-run date after the anchor moved, unless the request started a
  // run.
  if (current_.is<CoordinatorState::Idle>()) settle();
  const std::optional<Date> next = nextSlot(*scheduleAnchor_);
  if (!next) return std::nullopt;
  return std::min(secondsBetween(t, *next), kScheduleTickLimit);
}

std::optional<Date> SyncCoordinator::nextSlot(Date after) const {
  return kv::nextScheduledDate(cadence_, options_, after);
}

void SyncCoordinator::publish(const CoordinatorState& state) {
  // The comparison lets settle and the pause paths call publish freely without repeating a state.
  if (state == current_) return;
  current_ = state;
  for (auto it = observers_.begin(); it != observers_.end();) {
    // A false yield means the consumer has finished, and the stream is removed here without
    // waiting for its termination task.
    if (it->second.yield(current_)) {
      ++it;
    } else {
      it = observers_.erase(it);  // its consumer has gone
    }
  }
}

// Resetting the pointer is what snapshotNow and resumeIfPossible read as no assertion held.
void SyncCoordinator::releaseRunToken() {
  if (runToken_) {
    runToken_->release();
    runToken_.reset();
  }
}

}  // namespace kv
