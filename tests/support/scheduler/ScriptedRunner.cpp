/*
 * Serves the sync coordinator with runs whose endings the test dictates. runner() returns a
 * coroutine closure that holds the shared State, so it keeps working after the ScriptedRunner is
 * gone. Each call records a Call, waits on its own control stream, and turns what arrives into a
 * summary, a SituationError or a plain runtime_error. succeed, fail and failWithoutSituation find
 * the newest unfinished call under the mutex and push the ending to it after releasing the lock.
 * An exception while waiting counts as cancellation; the call may then wait on its windDown
 * one-shot before it marks itself finished.
 */
#include "tests/support/scheduler/ScriptedRunner.h"

#include <variant>

#include "core/async/OneShot.h"
#include "core/async/Stream.h"

namespace kv::test {
namespace {

// Marks an ending that fails without any situation.
struct PlainFailure {};
using Ending = std::variant<RunOutcome, Situation, PlainFailure>;

struct Call {
  RunTrigger trigger;
  AsyncStream<Ending> control;
  // This is created with the call, so finishWindDown can reach every call whether or not it was
  // cancelled.
  std::shared_ptr<OneShot<bool>> windDown = std::make_shared<OneShot<bool>>();
  bool cancelled = false;
  bool finished = false;
};

}  // namespace

// Every member is guarded by mu. Calls are kept in start order even after they finish, so
// triggers() reports the whole history.
struct ScriptedRunner::State {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Call>> calls;
  int active = 0;
  int maxActive = 0;
  int cancellations = 0;
  bool slowWindDown = false;
  bool cancelledSummary = false;

  // Searches from the newest call back, so it finds the latest call that has not returned,
  // including one still winding down.
  std::shared_ptr<Call> currentCall() const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (!(*it)->finished) return *it;
    }
    return nullptr;
  }
};

ScriptedRunner::ScriptedRunner() : s_(std::make_shared<State>()) {}

SyncCoordinator::Runner ScriptedRunner::runner() const {
  auto st = s_;
  return [st](RunTrigger trigger) -> Async<RunSummary> {
    auto call = std::make_shared<Call>();
    call->trigger = trigger;
    {
      std::lock_guard lk(st->mu);
      st->calls.push_back(call);
      st->maxActive = std::max(st->maxActive, ++st->active);
    }
    std::optional<Ending> ending;
    bool cancelled = false;
    try {
      // Any exception from the wait is taken as the task's cancellation.
      ending = co_await call->control.next();
    } catch (...) {
      cancelled = true;
    }
    bool summaryWhenCancelled = false;
    if (cancelled) {
      bool slow = false;
      {
        std::lock_guard lk(st->mu);
        call->cancelled = true;
        ++st->cancellations;
        // The settings are read at the moment of cancellation, so changing them later does not
        // affect this call.
        slow = st->slowWindDown;
        summaryWhenCancelled = st->cancelledSummary;
      }
      // The wait happens outside the lock, so finishWindDown can take it.
      if (slow) co_await call->windDown->wait();
    }
    {
      std::lock_guard lk(st->mu);
      call->finished = true;
      --st->active;
    }
    // A summary for a cancelled run takes precedence over the CancelledError.
    if (cancelled && summaryWhenCancelled) {
      RunSummary summary;
      summary.trigger = trigger;
      summary.outcome = RunOutcome::cancelled;
      co_return summary;
    }
    if (cancelled || !ending) throw CancelledError();
    if (auto* outcome = std::get_if<RunOutcome>(&*ending)) {
      RunSummary summary;
      summary.trigger = trigger;
      summary.outcome = *outcome;
      co_return summary;
    }
    if (auto* situation = std::get_if<Situation>(&*ending)) throw SituationError(*situation);
    // This is the only remaining alternative, PlainFailure.
    throw std::runtime_error("run failed without a situation");
  };
}

namespace {
// The call in progress, unless it has already seen its cancellation.
std::shared_ptr<Call> endable(const std::shared_ptr<Call>& call) {
  return call && !call->cancelled ? call : nullptr;
}
// Returns false when there is no endable call, or when yield refuses the ending.
bool endCurrent(const std::shared_ptr<Call>& call, Ending ending) { return call && call->control.yield(ending); }
}  // namespace

bool ScriptedRunner::succeed(RunOutcome outcome) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lk(s_->mu);
    // The call is looked up under the lock, and the ending is yielded after the lock is released,
    // since the yield may resume the call, which then locks mu itself.
    call = endable(s_->currentCall());
  }
  return endCurrent(call, outcome);
}

bool ScriptedRunner::fail(Situation situation) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lk(s_->mu);
    call = endable(s_->currentCall());
  }
  return endCurrent(call, situation);
}

bool ScriptedRunner::failWithoutSituation() {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lk(s_->mu);
    call = endable(s_->currentCall());
  }
  return endCurrent(call, PlainFailure{});
}

void ScriptedRunner::setSlowWindDown(bool slow) {
  std::lock_guard lk(s_->mu);
  s_->slowWindDown = slow;
}

void ScriptedRunner::setCancelledSummary(bool summary) {
  std::lock_guard lk(s_->mu);
  s_->cancelledSummary = summary;
}

void ScriptedRunner::finishWindDown() {
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard lk(s_->mu);
    // The list is copied under the lock so the calls are resumed without holding it.
    calls = s_->calls;
  }
  for (auto& c : calls) c->windDown->resume(true);
}

int ScriptedRunner::active() const {
  std::lock_guard lk(s_->mu);
  return s_->active;
}

int ScriptedRunner::maxActive() const {
  std::lock_guard lk(s_->mu);
  return s_->maxActive;
}

std::optional<RunTrigger> ScriptedRunner::current() const {
  std::lock_guard lk(s_->mu);
  auto call = s_->currentCall();
  if (!call) return std::nullopt;
  return call->trigger;
}

bool ScriptedRunner::currentCancelled() const {
  std::lock_guard lk(s_->mu);
  auto call = s_->currentCall();
  return call && call->cancelled;
}

std::vector<RunTrigger> ScriptedRunner::triggers() const {
  std::lock_guard lk(s_->mu);
  std::vector<RunTrigger> out;
  for (const auto& c : s_->calls) out.push_back(c->trigger);
  return out;
}

int ScriptedRunner::cancellations() const {
  std::lock_guard lk(s_->mu);
  return s_->cancellations;
}

}  // namespace kv::test
