// The async toolkit: tasks, cancellation, deadlines, streams, groups and the
// manual clock. These are the semantics every other subsystem relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/async/Deadline.h"
#include "core/async/OneShot.h"
#include "core/async/Stream.h"
#include "core/async/Task.h"
#include "core/async/TaskGroup.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"

namespace kv {
namespace {

using test::ManualClock;
using test::TestLoop;
using namespace std::chrono_literals;

// The loop runs only when polled, and the manual clock moves only on advance(). advance() hands
// over loop.drainer(), and the tests read results straight after it, so woken tasks run before it
// returns.
struct AsyncToolkit : ::testing::Test {
  TestLoop loop;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  void advance(double s) { clock->advance(Seconds(s), loop.drainer()); }
};

TEST_F(AsyncToolkit, SpawnDefersTheBodyUntilTheLoopRuns) {
  bool ran = false;
  // spawn only queues the body; nothing runs until the loop is polled.
  auto t = Task<int>::spawn(loop.executor(), [&]() -> Async<int> {
    ran = true;
    co_return 7;
  });
  EXPECT_FALSE(ran);
  loop.poll();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(t.isFinished());
  EXPECT_EQ(t.get(), 7);
}

TEST_F(AsyncToolkit, SeveralAwaitersGetTheSameResultOrError) {
  // All three waits suspend on the manual clock, so a and b stay unfinished until advance(5).
  auto shared = Task<int>::spawn(loop.executor(), [c = clock]() -> Async<int> {
    co_await c->sleep(Seconds(5));
    co_return 42;
  });
  auto failing = Task<int>::spawn(loop.executor(), []() -> Async<int> {
    // The throw comes before co_return; the co_return is still needed so the lambda is a
    // coroutine.
    throw std::runtime_error("boom");
    co_return 0;
  });
  auto a = Task<int>::spawn(loop.executor(), [=]() -> Async<int> { co_return co_await shared.value(); });
  auto b = Task<int>::spawn(loop.executor(), [=]() -> Async<int> { co_return co_await shared.value(); });
  auto c = Task<int>::spawn(loop.executor(), [=]() -> Async<int> { co_return co_await failing.value(); });
  loop.poll();
  EXPECT_FALSE(a.isFinished());
  advance(5);
  EXPECT_EQ(a.get(), 42);
  EXPECT_EQ(b.get(), 42);
  // The failure of the awaited task is rethrown in every awaiter.
  EXPECT_THROW(c.get(), std::runtime_error);
}

TEST_F(AsyncToolkit, CancellingASleepingTaskThrowsFromTheSleep) {
  bool reachedEnd = false;
  auto t = Task<void>::spawn(loop.executor(), [&, c = clock]() -> Async<void> {
    co_await c->sleep(Seconds(100));
    reachedEnd = true;
  });
  loop.poll();
  // One sleeper confirms the body has reached its sleep before the cancel.
  EXPECT_EQ(clock->sleeperCount(), 1u);
  t.cancel();
  loop.poll();
  ASSERT_TRUE(t.isFinished());
  EXPECT_THROW(t.get(), CancelledError);
  EXPECT_FALSE(reachedEnd);
  // The cancelled sleep is removed from the clock rather than left pending.
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(AsyncToolkit, CancellationBeforeASleepStillThrowsAndCleanupCanAwait) {
  std::vector<std::string> steps;
  auto helper = Task<int>::spawn(loop.executor(), []() -> Async<int> { co_return 3; });
  auto t = Task<void>::spawn(loop.executor(), [&, c = clock]() -> Async<void> {
    try {
      co_await c->sleep(Seconds(1));
    } catch (const CancelledError&) {
      steps.push_back("sleep cancelled");
    }
    // Cleanup after a cancellation may still await other work.
    steps.push_back("cleanup got " + std::to_string(co_await helper.value()));
    // The task stays marked cancelled even after it caught the CancelledError.
    EXPECT_TRUE(co_await isCancelled());
    EXPECT_THROW(co_await checkCancellation(), CancelledError);
  });
  // Cancelled before its first poll, the body still starts. Its first sleep throws at once, yet
  // the later await of helper completes normally.
  t.cancel();  // before the body has even started
  loop.poll();
  ASSERT_TRUE(t.isFinished());
  // get() does not throw because the body caught both cancellations itself.
  EXPECT_NO_THROW(t.get());
  EXPECT_EQ(steps, (std::vector<std::string>{"sleep cancelled", "cleanup got 3"}));
}

TEST_F(AsyncToolkit, UncancellableCleanupCanSleepAfterCancellation) {
  bool cleaned = false;
  auto t = Task<void>::spawn(loop.executor(), [&, c = clock]() -> Async<void> {
    try {
      co_await c->sleep(Seconds(10));
    } catch (const CancelledError&) {
    }
    // Without uncancellable, the pending cancellation would make this 1 s sleep throw at once, as
    // in the test above.
    co_await uncancellable(co_await asio::this_coro::executor, [&, c]() -> Async<void> {
      co_await c->sleep(Seconds(1));
      cleaned = true;
    });
  });
  loop.poll();
  t.cancel();
  loop.poll();
  // The cleanup is still sleeping its 1 s, so the cancelled task has not ended.
  EXPECT_FALSE(t.isFinished());
  advance(1);
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(t.isFinished());
}

TEST_F(AsyncToolkit, DeadlineRacesBothWays) {
  struct Case {
    const char* name;
    double opSeconds;
    double limit;
    int expected;
    bool opCancelled;
  };
  // With a 1 s operation and a 5 s limit, the operation wins and returns 1. With a 10 s operation
  // and a 5 s limit, the deadline returns the fallback -1 and the operation is cancelled.
  const Case cases[] = {
      {"operation first", 1, 5, 1, false},
      {"deadline first", 10, 5, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opWasCancelled = std::make_shared<bool>(false);
    auto clk = clock;
    auto t = Task<int>::spawn(loop.executor(), [=]() -> Async<int> {
      co_return co_await withDeadline<int>(clk, Seconds(c.limit), -1, [=]() -> Async<int> {
        try {
          co_await clk->sleep(Seconds(c.opSeconds));
        } catch (const CancelledError&) {
          *opWasCancelled = true;
          throw;
        }
        co_return 1;
      });
    });
    loop.poll();
    // Time moves only to the earlier of the two, yet the task must be finished, so the losing side
    // is ended rather than waited out.
    advance(std::min(c.opSeconds, c.limit));
    ASSERT_TRUE(t.isFinished());
    EXPECT_EQ(t.get(), c.expected);
    EXPECT_EQ(*opWasCancelled, c.opCancelled);
    EXPECT_EQ(clock->sleeperCount(), 0u) << "the losing side is not left sleeping";
  }
}

TEST_F(AsyncToolkit, DeadlinePassesOnTheOperationsError) {
  auto clk = clock;
  auto t = Task<bool>::spawn(loop.executor(), [=]() -> Async<bool> {
    // The operation's own error is passed on rather than replaced by the fallback false.
    co_return co_await withDeadline<bool>(clk, Seconds(5), false, []() -> Async<bool> {
      throw std::runtime_error("operation failed");
      co_return true;
    });
  });
  loop.poll();
  ASSERT_TRUE(t.isFinished());
  EXPECT_THROW(t.get(), std::runtime_error);
}

TEST_F(AsyncToolkit, DeadlineForAnOperationWithoutValue) {
  auto clk = clock;
  auto t = Task<bool>::spawn(loop.executor(), [=]() -> Async<bool> {
    // Without a value the result is a bool. Here the 3 s operation loses to the 2 s limit, giving
    // false.
    co_return co_await withDeadline(clk, Seconds(2), [=]() -> Async<void> { co_await clk->sleep(Seconds(3)); });
  });
  loop.poll();
  advance(2);
  ASSERT_TRUE(t.isFinished());
  EXPECT_FALSE(t.get());
}

TEST_F(AsyncToolkit, OneShotFirstResumeWinsFromAnyThread) {
  auto shot = std::make_shared<OneShot<int>>();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Eight threads race to resume; exactly one resume() may return true.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (shot->resume(i)) ++wins;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  // The winner's index is not known, so only its range is checked.
  int got = loop.run([shot]() -> Async<int> { co_return co_await shot->wait(); });
  EXPECT_GE(got, 0);
  EXPECT_LT(got, 8);
  EXPECT_FALSE(shot->resume(99));
}

TEST_F(AsyncToolkit, NewestOnlyStreamDropsOlderValues) {
  // newestOnly keeps just the latest value, yet each yield still reports true.
  AsyncStream<int> s(StreamBuffering::newestOnly);
  EXPECT_TRUE(s.yield(1));
  EXPECT_TRUE(s.yield(2));
  EXPECT_TRUE(s.yield(3));
  auto first = loop.run([s]() -> Async<std::optional<int>> { co_return co_await s.next(); });
  EXPECT_EQ(first, 3);
  s.finish();
  // Once finished, the stream refuses yields and next() returns nullopt.
  EXPECT_FALSE(s.yield(4));
  auto end = loop.run([s]() -> Async<std::optional<int>> { co_return co_await s.next(); });
  EXPECT_EQ(end, std::nullopt);
}

TEST_F(AsyncToolkit, KeepingNewestStreamDropsTheOldestBeyondItsLimit) {
  // With a limit of 3 and values 1 to 5, the two oldest are dropped.
  auto s = AsyncStream<int>::keepingNewest(3);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(s.yield(i));
  s.finish();
  auto all = loop.run([s]() -> Async<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await s.next()) got.push_back(*v);
    co_return got;
  });
  EXPECT_EQ(all, (std::vector<int>{3, 4, 5}));
}

TEST_F(AsyncToolkit, UnboundedStreamDeliversEverythingThenTheError) {
  AsyncStream<int> s;
  std::vector<int> got;
  // Copies of the stream share one queue: the consumer task and the producer thread each hold one.
  auto consumer = Task<void>::spawn(loop.executor(), [&, s]() -> Async<void> {
    while (auto v = co_await s.next()) got.push_back(*v);
  });
  loop.poll();
  std::thread producer([s] {
    for (int i = 0; i < 1000; ++i) s.yield(i);
    // The error is delivered only after all 1000 values, thrown from next().
    s.finish(std::make_exception_ptr(std::runtime_error("source failed")));
  });
  producer.join();
  // Values arrive from another thread, so the loop is run until the consumer ends rather than
  // polled once.
  loop.runUntil([&] { return consumer.isFinished(); });
  EXPECT_THROW(consumer.get(), std::runtime_error);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(AsyncToolkit, ConsumerCancellationEndsTheStreamForTheProducer) {
  AsyncStream<int> s;
  bool terminated = false;
  s.onTermination([&] { terminated = true; });
  auto consumer = Task<void>::spawn(loop.executor(), [s]() -> Async<void> {
    for (;;) {
      if (!co_await s.next()) co_return;
    }
  });
  loop.poll();
  // Cancelling the consumer while it waits in next() terminates the stream. That runs the
  // onTermination callback and makes later yields return false.
  consumer.cancel();
  loop.poll();
  ASSERT_TRUE(consumer.isFinished());
  EXPECT_THROW(consumer.get(), CancelledError);
  EXPECT_TRUE(terminated);
  EXPECT_TRUE(s.isTerminated());
  EXPECT_FALSE(s.yield(1));
}

TEST_F(AsyncToolkit, GroupFirstErrorCancelsSiblingsAndWaitsForThem) {
  auto clk = clock;
  auto siblingsCancelled = std::make_shared<std::atomic<int>>(0);
  auto t = Task<void>::spawn(loop.executor(), [=]() -> Async<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      group.spawn([=]() -> Async<void> {
        try {
          co_await clk->sleep(Seconds(100));
        } catch (const CancelledError&) {
          ++*siblingsCancelled;
          throw;
        }
      });
    }
    // The fourth child fails after 1 s while the other three still sleep.
    group.spawn([=]() -> Async<void> {
      co_await clk->sleep(Seconds(1));
      throw std::runtime_error("worker failed");
    });
    // wait() rethrows the first error only after the three sleepers were cancelled and ended. The
    // count of 3 checked below shows this.
    co_await group.wait();
  });
  loop.poll();
  advance(1);
  ASSERT_TRUE(t.isFinished());
  EXPECT_THROW(t.get(), std::runtime_error);
  EXPECT_EQ(siblingsCancelled->load(), 3);
}

TEST_F(AsyncToolkit, CancellingTheParentCancelsTheGroup) {
  auto clk = clock;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto t = Task<void>::spawn(loop.executor(), [=]() -> Async<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 4; ++i) {
      group.spawn([=]() -> Async<void> {
        try {
          co_await clk->sleep(Seconds(100));
        } catch (...) {
          // catch (...) counts any way the child ended; the count of 4 shows every child was
          // stopped.
          ++*ended;
          throw;
        }
      });
    }
    co_await group.wait();
  });
  loop.poll();
  // The cancel reaches the parent while it sits in group.wait(), and from there it reaches each
  // child.
  t.cancel();
  loop.poll();
  ASSERT_TRUE(t.isFinished());
  EXPECT_THROW(t.get(), CancelledError);
  EXPECT_EQ(ended->load(), 4);
}

TEST_F(AsyncToolkit, OnStrandSerialisesAndPassesCancellationOn) {
  auto strand = makeStrand(loop.executor());
  auto clk = clock;
  auto inner = std::make_shared<bool>(false);
  auto t = Task<void>::spawn(loop.executor(), [=]() -> Async<void> {
    // The inner coroutine runs on the strand, and the outer task's cancellation still reaches its
    // sleep.
    co_await onStrand(strand, [=]() -> Async<void> {
      try {
        co_await clk->sleep(Seconds(50));
      } catch (const CancelledError&) {
        *inner = true;
        throw;
      }
    });
  });
  loop.poll();
  t.cancel();
  loop.poll();
  ASSERT_TRUE(t.isFinished());
  EXPECT_THROW(t.get(), CancelledError);
  EXPECT_TRUE(*inner);
}

TEST_F(AsyncToolkit, ManualClockWakesInDeadlineOrderAndLetsTasksSleepAgain) {
  std::vector<std::pair<int, double>> wakes;
  auto clk = clock;
  const Date start = clock->now();
  for (int id : {1, 2}) {
    Task<void>::spawn(loop.executor(), [=, &wakes]() -> Async<void> {
      for (int i = 0; i < 3; ++i) {
        // Task 1 sleeps 10 s per step and task 2 sleeps 15 s, three times each, so advancing 45 s
        // covers every wake.
        co_await clk->sleep(Seconds(id == 1 ? 10 : 15));
        wakes.emplace_back(id, secondsBetween(start, clk->now()).count());
      }
    });
  }
  loop.poll();
  advance(45);
  // At 30 s both are due; the one that went to sleep first (task 2, at 15 s) wakes first.
  const std::vector<std::pair<int, double>> expected = {{1, 10}, {2, 15}, {1, 20}, {2, 30}, {1, 30}, {2, 45}};
  EXPECT_EQ(wakes, expected);
  // Advancing past the last wake leaves the clock at exactly 45 s.
  EXPECT_DOUBLE_EQ(secondsBetween(start, clock->now()).count(), 45);
}

TEST(SystemClockTest, SleepsForRealAndCanBeCancelled) {
  TestLoop loop;
  auto clk = std::make_shared<SystemClock>();
  const auto t0 = std::chrono::steady_clock::now();
  loop.run([clk]() -> Async<void> { co_await clk->sleep(Seconds(0.05)); });
  // 45 ms rather than 50 ms leaves slack for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);

  auto t = Task<void>::spawn(loop.executor(), [clk]() -> Async<void> { co_await clk->sleep(Seconds(30)); });
  loop.poll();
  t.cancel();
  // The 2 s limit requires the cancellation to end a 30 s real sleep promptly.
  loop.runUntil([&] { return t.isFinished(); }, 2s);
  EXPECT_THROW(t.get(), CancelledError);
}

// A boot-time clock that the test moves ahead as a suspend does, while the
// monotonic clock (which drives the event loop's timers) stands still.
struct SuspendableBootTime {
  // The offset is in nanoseconds and is added to the real boot time on each read.
  std::shared_ptr<std::atomic<std::int64_t>> suspended = std::make_shared<std::atomic<std::int64_t>>(0);
  SystemClock::BootTime source() const {
    return [s = suspended] { return SystemClock::bootTimeNow() + std::chrono::nanoseconds(s->load()); };
  }
  void suspendFor(double seconds) const {
    *suspended += static_cast<std::int64_t>(seconds * 1e9);
  }
};

TEST(SystemClockTest, ASleepWhoseDeadlinePassedDuringASuspendEndsSoonAfterWaking) {
  TestLoop loop;
  SuspendableBootTime boot;
  auto clk = std::make_shared<SystemClock>(boot.source(), Seconds(0.02));
  auto t = Task<void>::spawn(loop.executor(), [clk]() -> Async<void> { co_await clk->sleep(Seconds(300)); });
  // runUntil throws when its limit passes before the condition holds, so this shows the sleep is
  // still running.
  EXPECT_THROW(loop.runUntil([&] { return t.isFinished(); }, 100ms), std::runtime_error);
  boot.suspendFor(100);  // 200 s still to go: the sleep goes on
  EXPECT_THROW(loop.runUntil([&] { return t.isFinished(); }, 100ms), std::runtime_error);
  boot.suspendFor(250);  // the deadline passed while suspended
  const auto woke = std::chrono::steady_clock::now();
  loop.runUntil([&] { return t.isFinished(); }, 5s);
  EXPECT_NO_THROW(t.get());
  // The monotonic clock moved only a few hundred ms. Ending within 2 s shows the sleep follows
  // boot time and notices the passed deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - woke, 2s);
}

TEST(IsCancellation, RecognisesBothFormsAndNestedOnes) {
  EXPECT_TRUE(isCancellation(std::make_exception_ptr(CancelledError())));
  EXPECT_TRUE(isCancellation(std::make_exception_ptr(std::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
  // An empty exception_ptr is not a cancellation.
  EXPECT_FALSE(isCancellation(std::exception_ptr()));
  std::exception_ptr nested;
  try {
    try {
      throw CancelledError();
    } catch (...) {
      // The CancelledError is wrapped inside a runtime_error; isCancellation must look through the
      // nesting.
      std::throw_with_nested(std::runtime_error("wrapped"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_TRUE(isCancellation(nested));
}

}  // namespace
}  // namespace kv
