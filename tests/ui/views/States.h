#pragma once
// Ways to bring the model of a ViewRig into the states the views are shown
// in: a sync held in its copying phase, a verification held open, a run that
// failed with a situation, totals with a given share verified.
#include <memory>

#include "app/composition/UserDefaults.h"
#include "core/async/OneShot.h"
#include "tests/support/ui/ViewRig.h"
#include "ui/KelvaneError.h"

namespace kv::test {

inline ArchiveTotals totalsOf(std::int64_t assets, std::int64_t verified) {
  ArchiveTotals t;
  t.assets = assets;
  t.assetsFullyVerified = verified;
  t.resourcesPending = assets - verified;
  return t;
}

// Every sync reports `progress` once and then waits until the gate opens
// (or the run is cancelled).
inline std::shared_ptr<OneShot<bool>> holdSyncsAt(ViewRig& v, ArchiveProgress progress) {
  auto gate = std::make_shared<OneShot<bool>>();
  v.rig.script->syncStep = [gate, progress](RunTrigger trigger, ArchiveProgressHandler report) -> Async<RunSummary> {
    report(progress);
    RunSummary summary;
    summary.trigger = trigger;
    auto waiter = Task<bool>::spawn(co_await asio::this_coro::executor,
                                    [gate]() -> Async<bool> { co_return co_await gate->wait(); });
    const bool released = co_await waiter.valueCallingOnCancel([gate] { gate->resume(false); });
    summary.outcome = released ? RunOutcome::complete : RunOutcome::cancelled;
    co_return summary;
  };
  return gate;
}

// Verifications wait until the gate opens, then find `mismatches`.
inline std::shared_ptr<OneShot<bool>> holdVerifications(ViewRig& v, std::int64_t mismatches) {
  auto gate = std::make_shared<OneShot<bool>>();
  v.rig.script->verifyStep = [gate, mismatches](ArchiveProgressHandler) -> Async<std::int64_t> {
    co_await gate->wait();
    co_return mismatches;
  };
  return gate;
}

// Every sync fails with `situation` (the coordinator then waits).
inline void failSyncsWith(ViewRig& v, Situation situation) {
  v.rig.script->syncStep = [situation](RunTrigger, ArchiveProgressHandler) -> Async<RunSummary> {
    throw KelvaneError(situation, "scripted");
    co_return RunSummary{};
  };
}

inline ArchiveProgress copyingProgress(std::int64_t assets, std::int64_t verified) {
  ArchiveProgress p;
  p.phase = ArchivePhase::copying;
  p.totals = totalsOf(assets, verified);
  p.etaSeconds = 600;
  return p;
}

// Starts a sync now and lets everything settle.
inline void syncNow(ViewRig& v) {
  v.rig.run([](std::shared_ptr<AppModel> m) { return m->requestSync(); });
  v.settle();
}

}  // namespace kv::test
