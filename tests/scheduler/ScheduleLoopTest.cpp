// The schedule loop, cadence changes and the launch catch-up, driven through
// the coordinator on the manual clock.
#include <gtest/gtest.h>

#include "scheduler/LaunchCatchUp.h"
#include "scheduler/ScheduleTiming.h"
#include "tests/scheduler/CoordinatorFixture.h"

namespace kv::test {
namespace {

using namespace std::chrono;

// Builds a UTC instant from civil fields. The date becomes whole days since the epoch, hours and
// minutes are added to that, and the fractional seconds are scaled by 1e9 and truncated toward
// zero to whole nanoseconds, so a value of 59.9995 lands half a millisecond before the next
// minute.
Date utc(int y, unsigned mo, unsigned d, int h, int mi = 0, double s = 0) {
  const sys_days civil{year{y} / month{mo} / std::chrono::day{d}};
  return Date(duration_cast<nanoseconds>(civil.time_since_epoch() + hours(h) + minutes(mi)) +
              nanoseconds(static_cast<long long>(s * 1e9)));
}

// Adds advanceTo, which moves the manual clock forward by the gap between now and the target and
// hands the loop's drainer to the clock so that every task falling due on the way gets to run.
struct ScheduleLoop : CoordinatorFixture {
  void advanceTo(Date d) { clock->advance(secondsBetween(clock->now(), d), loop.drainer()); }
};

// At 10:20 under an hourly cadence the next slot is 11:00. Nothing fires one second before it, the
// run starts at 11:00, and after success the idle date moves on to 12:00.
TEST_F(ScheduleLoop, HourlySlotFiresAtTheTopOfTheHour) {
  clock->set(utc(2024, 5, 6, 10, 20));
  makeAndStart(Cadence::hourly);
  EXPECT_EQ(state(), State::idle(utc(2024, 5, 6, 11)));
  advanceTo(utc(2024, 5, 6, 10, 59, 59));
  EXPECT_TRUE(runner.triggers().empty());
  // Dereferencing nextDeadline needs a sleeper to be pending. The bound means the loop looks at
  // the slots again at least every 300 s, even when the slot is farther away.
  EXPECT_LE(*clock->nextDeadline() - clock->now(), seconds(300)) << "the loop never sleeps longer than 300 s";
  advanceTo(utc(2024, 5, 6, 11));
  EXPECT_EQ(state(), State::running(RunTrigger::schedule));
  succeed();
  EXPECT_EQ(state(), State::idle(utc(2024, 5, 6, 12)));
  // The anchor records the slot that fired (11:00), not the time the run ended.
  EXPECT_EQ(snapshot().scheduleAnchor, utc(2024, 5, 6, 11));
}

TEST_F(ScheduleLoop, SlotLessThanAMillisecondAwayFiresAtThatPass) {
  // Half a millisecond before 02:00, start treats the daily slot as due and begins the run at once
  // instead of sleeping for less than a millisecond; the anchor is the slot itself.
  clock->set(utc(2024, 5, 6, 1, 59, 59.9995));
  makeAndStart(Cadence::daily);
  EXPECT_EQ(state(), State::running(RunTrigger::schedule));
  EXPECT_EQ(snapshot().scheduleAnchor, utc(2024, 5, 6, 2));
  succeed();
  EXPECT_EQ(state(), State::idle(utc(2024, 5, 7, 2)));
}

// The daily slot is at 02:00. The machine sleeps from 01:30 to 09:00, and the wake starts its own
// schedule run. The loop's first pass then finds 02:00 passed and, because a run is going, records
// a schedule follow-up. That gives two runs in all and no run for each slot that was missed.
TEST_F(ScheduleLoop, SlotMissedWhileAsleepFiresOnceAfterWaking) {
  clock->set(utc(2024, 5, 6, 1, 30));
  makeAndStart(Cadence::daily);
  sleep();
  clock->set(utc(2024, 5, 6, 9));  // the machine slept; no timer ran meanwhile
  wake();
  EXPECT_EQ(state(), State::running(RunTrigger::schedule)) << "the wake follow-up";
  advance(0);  // the loop's first pass after waking
  // The anchor is set to the time of the pass (09:00), not to the missed 02:00, so any number of
  // missed slots collapses into this one pass.
  EXPECT_EQ(snapshot().scheduleAnchor, utc(2024, 5, 6, 9));
  EXPECT_EQ(snapshot().followUp, RunTrigger::schedule);
  succeed();
  EXPECT_EQ(state(), State::running(RunTrigger::schedule));
  succeed();
  EXPECT_EQ(state(), State::idle(utc(2024, 5, 7, 2)));
  advanceTo(utc(2024, 5, 7, 1, 59));
  EXPECT_EQ(runner.triggers().size(), 2u) << "the slots in between do not fire one by one";
}

// After a suspend the loop's own sleep ends late (its timer stood still while
// the machine slept); the wake itself makes the pass that fires the slot.
TEST_F(ScheduleLoop, WakeLooksAtTheSlotsWithoutWaitingForTheLoopsSleep) {
  clock->set(utc(2024, 5, 6, 1, 30));
  makeAndStart(Cadence::daily);
  sleep();
  clock->set(utc(2024, 5, 6, 9));  // no sleeper of the clock wakes
  wake();
  // The pass at the wake is what moved the anchor, even though the clock never woke the loop's
  // sleeper.
  EXPECT_EQ(snapshot().scheduleAnchor, utc(2024, 5, 6, 9)) << "the slot of 02:00 fired at the wake";
  EXPECT_EQ(snapshot().followUp, RunTrigger::schedule);
  // 09:05 is 300 s after the wake, which is the same cap on a single sleep seen at the top of the
  // hour.
  EXPECT_EQ(*clock->nextDeadline(), utc(2024, 5, 6, 9, 5)) << "the loop sleeps anew from the wake";
  EXPECT_EQ(clock->sleeperCount(), 1u) << "the old sleep was cancelled";
}

// While the coordinator waits for the user, the 11:00 slot starts no run (the runner has seen only
// the manual one). The anchor still moves to 11:00, so the slot counts as passed.
TEST_F(ScheduleLoop, SlotWhileWaitingForTheUserIsIgnoredButTheAnchorMoves) {
  clock->set(utc(2024, 5, 6, 10, 20));
  makeAndStart(Cadence::hourly);
  request(RunTrigger::manual);
  fail(Situation::photosAccessMissing);
  advanceTo(utc(2024, 5, 6, 11, 0, 1));
  EXPECT_EQ(state(), State::waiting(Situation::photosAccessMissing, awaitingUserDate));
  EXPECT_EQ(snapshot().scheduleAnchor, utc(2024, 5, 6, 11));
  EXPECT_EQ(runner.triggers().size(), 1u);
}

// A slot that falls while a manual run is going becomes the follow-up, and it starts as soon as
// that run succeeds.
TEST_F(ScheduleLoop, SlotDuringARunBecomesTheFollowUp) {
  clock->set(utc(2024, 5, 6, 10, 50));
  makeAndStart(Cadence::hourly);
  request(RunTrigger::manual);
  advanceTo(utc(2024, 5, 6, 11));
  EXPECT_EQ(snapshot().followUp, RunTrigger::schedule);
  succeed();
  EXPECT_EQ(state(), State::running(RunTrigger::schedule));
}

// The manual cadence ends the loop and leaves the idle state with no date. Switching back to
// hourly at 12:30 anchors at 12:30, so the 11:00 and 12:00 slots passed under manual are not
// caught up; only 13:00 fires.
TEST_F(ScheduleLoop, ManualCadenceStopsTheLoopAndChangingBackCountsFromTheChange) {
  clock->set(utc(2024, 5, 6, 10, 20));
  makeAndStart(Cadence::hourly);
  setCadence(Cadence::manual);
  EXPECT_EQ(state(), State::idle());
  EXPECT_FALSE(snapshot().scheduleLoopActive);
  advanceTo(utc(2024, 5, 6, 12, 30));
  EXPECT_TRUE(runner.triggers().empty());
  setCadence(Cadence::hourly);
  EXPECT_EQ(state(), State::idle(utc(2024, 5, 6, 13)));
  EXPECT_EQ(snapshot().scheduleAnchor, utc(2024, 5, 6, 12, 30));
  advanceTo(utc(2024, 5, 6, 13));
  EXPECT_EQ(runner.triggers(), std::vector<RunTrigger>{RunTrigger::schedule});
}

// A cadence set before start is the one start uses: from 10:20, the daily slot is 02:00 the next
// day.
TEST_F(ScheduleLoop, CadenceSetBeforeStartIsKept) {
  clock->set(utc(2024, 5, 6, 10, 20));
  make(Cadence::manual);
  setCadence(Cadence::daily);
  start();
  EXPECT_EQ(state(), State::idle(utc(2024, 5, 7, 2)));
}

// The power change is not notified, so the pause comes only from the loop's own pass 300 s later,
// which reads low-power mode again.
TEST_F(ScheduleLoop, EachPassRereadsLowPowerMode) {
  clock->set(utc(2024, 5, 6, 10, 20));
  makeAndStart(Cadence::hourly);
  setLowPower(true, /*notify=*/false);
  advance(300);
  EXPECT_EQ(state(), State::paused(PauseReason::lowPower));
}

TEST_F(ScheduleLoop, DaylightSavingDayInBerlin) {
  options.timeZone = "Europe/Berlin";
  clock->set(utc(2024, 3, 31, 0, 30));  // 01:30 CET; 02:00 does not exist today
  makeAndStart(Cadence::hourly);
  // From 01:30 CET the next hour would be 02:00, which does not exist that day, so the slot is
  // 03:00 CEST: one real hour later at 01:00 UTC. The slot after it is 04:00 CEST at 02:00 UTC.
  EXPECT_EQ(state(), State::idle(utc(2024, 3, 31, 1)));  // 03:00 CEST
  advanceTo(utc(2024, 3, 31, 1));
  EXPECT_EQ(runner.triggers().size(), 1u);
  succeed();
  EXPECT_EQ(state(), State::idle(utc(2024, 3, 31, 2)));
}

// catchUp reduces the run list to the end of the last sync run, drives launchCatchUp to completion
// on the loop while collecting its log lines, and then polls so that any run it requested can
// start. It returns the slot that launchCatchUp reported, or nothing.
struct CatchUp : ScheduleLoop {
  std::vector<std::string> lines;
  std::optional<Date> catchUp(std::vector<RunSummary> runs) {
    auto last = lastSyncRunEnd(runs);
    auto result = loop.run([this, last]() -> Async<std::optional<Date>> {
      co_return co_await launchCatchUp(coordinator, clock, last,
                                       [this](std::string_view line) { lines.emplace_back(line); });
    });
    // The poll lets work queued by the catch-up, such as the requested run, progress before the
    // test checks state.
    loop.poll();
    return result;
  }
  // Builds a summary carrying only a trigger and an end time; every other field keeps its default.
  static RunSummary run(RunTrigger trigger, Date ended) {
    RunSummary s;
    s.trigger = trigger;
    s.endedAt = ended;
    return s;
  }
};

// The last sync run ended at 09:10. The first hourly slot after that is 10:00, which is not after
// the current 10:30, so it was missed: one line is logged and one schedule run is requested.
TEST_F(CatchUp, MissedSlotIsLoggedAndRequestedOnce) {
  clock->set(utc(2024, 5, 6, 10, 30));
  makeAndStart(Cadence::hourly);
  // The verification that ended at 10:20 does not count.
  const auto due = catchUp({run(RunTrigger::schedule, utc(2024, 5, 6, 9, 10)),
                            run(RunTrigger::verify, utc(2024, 5, 6, 10, 20))});
  // The result is the missed slot (10:00), not the current time.
  EXPECT_EQ(due, utc(2024, 5, 6, 10));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "catch-up: a scheduled sync was missed (due 2024-05-06T10:00:00Z); running now"});
  EXPECT_EQ(state(), State::running(RunTrigger::schedule));
  EXPECT_EQ(runner.triggers().size(), 1u);
}

TEST_F(CatchUp, NothingWhenTheSlotIsStillAheadTheCadenceIsManualOrNothingRan) {
  clock->set(utc(2024, 5, 6, 10, 30));
  makeAndStart(Cadence::hourly);
  // A change run counts as a sync run. It ended at 10:05, and the next slot is 11:00, which is
  // still ahead.
  EXPECT_FALSE(catchUp({run(RunTrigger::change, utc(2024, 5, 6, 10, 5))}));
  // The verify run is left out, so this list has no sync run, just like the empty list on the next
  // line.
  EXPECT_FALSE(catchUp({run(RunTrigger::verify, utc(2024, 5, 6, 8))}));
  EXPECT_FALSE(catchUp({}));
  setCadence(Cadence::manual);
  // Under the manual cadence nothing is due, however old the last run is.
  EXPECT_FALSE(catchUp({run(RunTrigger::manual, utc(2024, 5, 1, 8))}));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(runner.triggers().empty());
}

// The launch starts the catch-up and goes on: the coroutine outlives the
// lambda that started it and every local it was given.
TEST_F(CatchUp, OutlivesTheCodeThatStartedIt) {
  clock->set(utc(2024, 5, 6, 10, 30));
  makeAndStart(Cadence::hourly);
  auto lines = std::make_shared<std::vector<std::string>>();
  auto due = std::make_shared<std::optional<Date>>();
  // The task holds copies of the coordinator and clock pointers, then spawns launchCatchUp
  // detached and returns at once. The catch-up keeps going after the spawning lambda and its
  // locals are gone.
  Task<void>::spawn(loop.executor(), [c = coordinator, k = clock, lines, due]() -> Async<void> {
    auto local = c;
    std::shared_ptr<Clock> localClock = k;
    const auto last = lastSyncRunEnd(std::vector<RunSummary>{run(RunTrigger::schedule, utc(2024, 5, 6, 9, 10))});
    asio::co_spawn(
        co_await asio::this_coro::executor,
        launchCatchUp(local, localClock, last, [lines](std::string_view line) { lines->emplace_back(line); }),
        [due](std::exception_ptr, std::optional<Date> slot) { *due = slot; });
    co_return;
  });
  // Only the coordinator's own tasks still hold it.
  auto weak = std::weak_ptr<SyncCoordinator>(coordinator);
  coordinator.reset();
  loop.poll();
  EXPECT_EQ(*due, utc(2024, 5, 6, 10));
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_EQ(runner.triggers(), std::vector<RunTrigger>{RunTrigger::schedule});
  // lock yields the coordinator if something still holds it, and null otherwise.
  coordinator = weak.lock();
}

// Now is exactly 10:00 and the last run ended at 09:10. The 10:00 slot equals now and counts as
// missed.
TEST_F(CatchUp, SlotExactlyNowCounts) {
  clock->set(utc(2024, 5, 6, 10));
  makeAndStart(Cadence::manual);
  setCadence(Cadence::hourly);
  EXPECT_EQ(catchUp({run(RunTrigger::manual, utc(2024, 5, 6, 9, 10))}), utc(2024, 5, 6, 10));
}

}  // namespace
}  // namespace kv::test
