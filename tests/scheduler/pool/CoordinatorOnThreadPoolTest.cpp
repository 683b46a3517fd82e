// The sync coordinator as production runs it: its strand on a thread pool,
// its operations called from coroutines co_spawned on the pool (not on a
// strand), runs and timers on the system clock, and events arriving from
// other threads. Built under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/Clock.h"
#include "scheduler/LaunchCatchUp.h"
#include "scheduler/SyncCoordinator.h"
#include "tests/support/ThreadPoolLoop.h"
#include "tests/support/scheduler/CountingSleepAssertion.h"
#include "tests/support/scheduler/FakePowerMonitor.h"
#include "tests/support/scheduler/ScriptedRunner.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using State = CoordinatorState;

// A runner that ends each run by itself after a short pause on the pool,
// cycling through a summary, a failure that retries automatically, one that
// waits for the user and one without a situation. It counts overlapping calls.
struct CyclingRunner {
  struct Counts {
    std::atomic<int> calls{0};
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
  };
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

  SyncCoordinator::Runner runner(std::shared_ptr<Clock> clock) const {
    return [counts = counts, clock](RunTrigger trigger) -> Async<RunSummary> {
      const int n = counts->calls++;
      const int now = ++counts->active;
      int seen = counts->maxActive.load();
      while (now > seen && !counts->maxActive.compare_exchange_weak(seen, now)) {
      }
      struct Leave {
        std::shared_ptr<Counts> c;
        ~Leave() { --c->active; }
      } leave{counts};
      co_await clock->sleep(Seconds(0.0005));  // throws when the run is cancelled
      switch (n % 4) {
        case 0:
          throw SituationError(Situation::nasUnreachable);
        case 1:
          throw SituationError(Situation::nasLoginRejected);
        case 2:
          throw std::runtime_error("no situation");
        default: {
          RunSummary summary;
          summary.trigger = trigger;
          co_return summary;
        }
      }
    };
  }
};

struct CoordinatorOnThreadPool : ::testing::Test {
  ThreadPoolLoop pool{4};
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<FakePowerMonitor> power = std::make_shared<FakePowerMonitor>();
  std::shared_ptr<CountingSleepAssertion> assertion = std::make_shared<CountingSleepAssertion>();
  SignalStream library;
  SleepEventStream sleepEvents;
  CyclingRunner runner;
  SchedulerOptions options = [] {
    SchedulerOptions o;
    o.debounce = Seconds(0.002);
    o.retryFloor = Seconds(0.001);
    o.retryCap = Seconds(0.004);
    o.timeZone = "UTC";
    return o;
  }();

  std::shared_ptr<SyncCoordinator> make(Cadence cadence) {
    library = SignalStream();
    sleepEvents = SleepEventStream();
    return SyncCoordinator::make(pool.executor(), cadence, options, clock, power, assertion, library, sleepEvents,
                                 runner.runner(clock));
  }
};

TEST_F(CoordinatorOnThreadPool, OperationsFromManyCoroutinesAtOnce) {
  auto coordinator = make(Cadence::hourly);
  pool.run([coordinator]() -> Async<void> { co_await coordinator->start(); });

  // One observer reads every state it gets until the end.
  auto observed = std::make_shared<std::vector<State>>();
  auto observer = pool.run([coordinator]() -> Async<AsyncStream<State>> { co_return co_await coordinator->states(); });
  auto observing = pool.spawn([observer, observed]() -> Async<void> {
    while (auto s = co_await observer.next()) observed->push_back(*s);
  });

  {
    // One operation of the mix; `i` varies it.
    auto operation = [coordinator](int op, int i) -> Async<void> {
      switch (op) {
        case 0:
        case 1:
          co_await coordinator->request(RunTrigger::manual);
          break;
        case 2:
          co_await coordinator->request(i % 2 ? RunTrigger::change : RunTrigger::schedule);
          break;
        case 3:
          co_await coordinator->pause();
          co_await coordinator->resume();
          break;
        case 4:
          co_await coordinator->setCadence(static_cast<Cadence>(i % 3));
          break;
        case 5:
          if (co_await coordinator->beginExternalRun()) co_await coordinator->endExternalRun();
          break;
        case 6: {
          // A short-lived observer that goes away after its first state.
          auto stream = co_await coordinator->states();
          (void)co_await stream.next();
          stream.cancel();
          break;
        }
        case 7:
          (void)co_await coordinator->snapshot();
          break;
        case 8:
          (void)co_await coordinator->nextScheduledDate(Date{});
          break;
        default:
          (void)co_await coordinator->state();
          break;
      }
    };
    // Events from other threads, as the platform delivers them.
    auto event = [this](unsigned pick) {
      switch (pick % 8) {
        case 0: library.yield(Signal{}); break;
        case 1: sleepEvents.yield(SleepEvent::willSleep); sleepEvents.yield(SleepEvent::didWake); break;
        case 2: power->setLowPower(true); power->setLowPower(false); break;
        default: break;
      }
    };

    std::mt19937 rng(11);
    // One call at a time: the other pool threads are idle and pick up every
    // hand-over at once, while the calling thread is still suspending.
    for (int i = 0; i < 150; ++i) {
      const int op = static_cast<int>(rng() % 10);
      pool.run([operation, op, i] { return operation(op, i); });
      event(rng());
    }
    // Many calls at once.
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 300; ++i) {
      const int op = static_cast<int>(rng() % 10);
      calls.push_back(pool.spawn([operation, op, i] { return operation(op, i); }));
      event(rng());
    }
    for (auto& f : calls) ThreadPoolLoop::waitFor(f);
  }  // the operations' copies of the coordinator end here

  // Whatever happened, a manual request gets a run going. (One that arrives
  // during a run becomes its follow-up, which a failure of that run drops;
  // hence a few tries.)
  bool ran = false;
  for (int attempt = 0; attempt < 5 && !ran; ++attempt) {
    const int before = runner.counts->calls.load();
    pool.run([coordinator]() -> Async<void> { co_await coordinator->request(RunTrigger::manual); });
    try {
      ThreadPoolLoop::waitUntil([&] { return runner.counts->calls.load() > before; }, 2s);
      ran = true;
    } catch (const std::exception&) {
    }
  }
  if (!ran) {
    const auto s =
        pool.run([coordinator]() -> Async<SyncCoordinator::Snapshot> { co_return co_await coordinator->snapshot(); });
    FAIL() << "no run after manual requests; state " << s.current << ", paused " << s.userPaused << s.lowPower
           << s.systemAsleep << ", run in flight " << s.runInFlight << ", external " << s.externalRunActive;
  }
  EXPECT_EQ(runner.counts->maxActive.load(), 1) << "never two runs at once";

  pool.run([coordinator]() -> Async<void> { co_await coordinator->stop(); });
  EXPECT_EQ(pool.run([coordinator]() -> Async<State> { co_return co_await coordinator->state(); }), State::idle());
  ThreadPoolLoop::waitUntil([&] { return runner.counts->active.load() == 0; });
  coordinator.reset();
  ThreadPoolLoop::waitFor(observing);  // destruction finished the stream
  ASSERT_FALSE(observed->empty());
  // (The stream keeps the newest state only: a slow reader may miss the
  // states in between, so it can see the same state twice in a row.)
  EXPECT_EQ(observed->back(), State::idle());
  ThreadPoolLoop::waitUntil([&] { return assertion->held() == 0; });
}

TEST_F(CoordinatorOnThreadPool, DestroyedWhileRunsAndTimersAreUnderWay) {
  for (int round = 0; round < 20; ++round) {
    auto coordinator = make(Cadence::hourly);
    pool.run([coordinator]() -> Async<void> {
      co_await coordinator->start();
      co_await coordinator->request(RunTrigger::manual);
    });
    library.yield(Signal{});
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    coordinator.reset();
  }
  ThreadPoolLoop::waitUntil([&] { return runner.counts->active.load() == 0 && assertion->held() == 0; });
}

TEST_F(CoordinatorOnThreadPool, LaunchCatchUpStartedFromATaskThatEndsAtOnce) {
  auto coordinator = make(Cadence::hourly);
  pool.run([coordinator]() -> Async<void> { co_await coordinator->start(); });
  auto lines = std::make_shared<std::vector<std::string>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    // Everything the catch-up gets is a local of this block.
    auto c = coordinator;
    auto k = clock;
    const Date lastRun = addSeconds(clock->now(), Seconds(-7200));
    pool.spawn([c, k, lastRun, lines, done]() -> Async<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          launchCatchUp(c, k, lastRun, [lines](std::string_view line) { lines->emplace_back(line); }),
          [done](std::exception_ptr, std::optional<Date>) { *done = true; });
      co_return;
    });
  }
  ThreadPoolLoop::waitUntil([&] { return done->load(); });
  ThreadPoolLoop::waitUntil([&] { return runner.counts->calls.load() >= 1; });
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->front().rfind("catch-up: a scheduled sync was missed (due ", 0), 0u) << lines->front();
  coordinator.reset();
  ThreadPoolLoop::waitUntil([&] { return runner.counts->active.load() == 0 && assertion->held() == 0; });
}

}  // namespace
}  // namespace kv::test
