// The async toolkit on a real thread pool. Coroutines are co_spawned on the
// pool itself (not on a strand), so a suspended coroutine may be resumed on
// another thread while the thread that suspended it is still inside the
// suspension. Built under ThreadSanitizer as well, where a read of a frame
// that another thread has already finished is reported.
//
// Each case runs rounds one after another (the other pool threads are idle,
// so a hand-over is picked up at once, while the suspending thread is still
// busy), then many coroutines at once.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/Clock.h"
#include "core/async/Deadline.h"
#include "core/async/Stream.h"
#include "core/async/Task.h"
#include "core/async/TaskGroup.h"
#include "tests/support/ThreadPoolLoop.h"

namespace kv {
namespace {

using test::ThreadPoolLoop;
using namespace std::chrono_literals;

constexpr int kRounds = 300;

// Runs `round(i)` for every i, first one at a time, then all at once, and
// checks each result with `expect(i, value)`.
template <class Round, class Expect>
void roundsOnThePool(ThreadPoolLoop& pool, int rounds, Round round, Expect expect) {
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("one at a time, round " + std::to_string(i));
    expect(i, pool.run([round, i] { return round(i); }));
    if (::testing::Test::HasFailure()) return;
  }
  using Future = decltype(pool.spawn([round] { return round(0); }));
  std::vector<Future> futures;
  for (int i = 0; i < rounds; ++i) futures.push_back(pool.spawn([round, i] { return round(i); }));
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("all at once, round " + std::to_string(i));
    expect(i, ThreadPoolLoop::waitFor(futures[i]));
  }
}

TEST(ToolkitOnThreadPool, AwaitingTasksThatEndOnOtherThreads) {
  ThreadPoolLoop pool;
  auto ex = pool.executor();
  roundsOnThePool(
      pool, kRounds,
      [ex](int i) -> Async<int> {
        auto quick = Task<int>::spawn(ex, [i]() -> Async<int> { co_return i; });
        auto viaPost = Task<int>::spawn(ex, [ex, i]() -> Async<int> {
          co_await asio::post(ex, asio::use_awaitable);
          co_return i;
        });
        // Both ways of awaiting: the one that passes cancellation on and the
        // one that does not.
        const int a = co_await quick.valuePropagatingCancel();
        const int b = co_await viaPost.value();
        co_return a + b;
      },
      [](int i, int value) { EXPECT_EQ(value, 2 * i); });
}

TEST(ToolkitOnThreadPool, HoppingOntoAStrandAndBack) {
  ThreadPoolLoop pool;
  auto strand = makeStrand(pool.executor());
  auto counter = std::make_shared<int>(0);  // touched only on the strand
  roundsOnThePool(
      pool, kRounds,
      [strand, counter](int) -> Async<int> {
        co_return co_await onStrand(strand, [counter]() -> Async<int> { co_return ++*counter; });
      },
      [](int, int value) { EXPECT_GT(value, 0); });
  EXPECT_EQ(pool.run([strand, counter]() -> Async<int> {
    co_return co_await onStrand(strand, [counter]() -> Async<int> { co_return *counter; });
  }),
            2 * kRounds);
}

TEST(ToolkitOnThreadPool, StreamValuesYieldedOnOtherThreads) {
  ThreadPoolLoop pool;
  auto ex = pool.executor();
  constexpr int kItems = 20;
  roundsOnThePool(
      pool, kRounds / 4,
      [ex](int) -> Async<int> {
        AsyncStream<int> s;
        // The producer runs on another pool thread and ends the stream.
        Task<void>::spawn(ex, [s]() -> Async<void> {
          for (int i = 1; i <= kItems; ++i) s.yield(i);
          s.finish();
          co_return;
        });
        int sum = 0;
        while (auto v = co_await s.next()) sum += *v;
        co_return sum;
      },
      [](int, int sum) { EXPECT_EQ(sum, kItems * (kItems + 1) / 2); });

  // Producers on plain threads, outside the pool.
  std::vector<AsyncStream<int>> streams(40);
  std::vector<std::future<int>> futures;
  for (auto& s : streams) {
    futures.push_back(pool.spawn([s]() -> Async<int> {
      int sum = 0;
      while (auto v = co_await s.next()) sum += *v;
      co_return sum;
    }));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (std::size_t k = p; k < streams.size(); k += 2) {
        for (int i = 1; i <= kItems; ++i) streams[k].yield(i);
        streams[k].finish();
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& f : futures) EXPECT_EQ(ThreadPoolLoop::waitFor(f), kItems * (kItems + 1) / 2);
}

TEST(ToolkitOnThreadPool, GroupWaitWhileChildrenEndOnOtherThreads) {
  ThreadPoolLoop pool;
  auto ex = pool.executor();
  roundsOnThePool(
      pool, kRounds / 2,
      [ex](int i) -> Async<int> {
        auto done = std::make_shared<std::atomic<int>>(0);
        TaskGroup group(ex);
        for (int c = 0; c < 3; ++c) {
          group.spawn([done]() -> Async<void> {
            ++*done;
            co_return;
          });
        }
        if (i % 2 == 0) {
          // A failing child: its error reaches the waiter after every child ended.
          group.spawn([]() -> Async<void> {
            throw std::runtime_error("child failed");
            co_return;
          });
        }
        try {
          co_await group.wait();
        } catch (const std::runtime_error&) {
          co_return done->load() + 100;
        }
        co_return done->load();
      },
      [](int i, int value) { EXPECT_EQ(value, i % 2 == 0 ? 103 : 3); });
}

// A coroutine on the pool whose own cancellation slot was signalled before
// it suspends: each kind of cancellable wait must still end, and end
// cancelled, while its continuation may run on another thread at once.
TEST(ToolkitOnThreadPool, WaitsOfACoroutineCancelledBeforeItSuspends) {
  ThreadPoolLoop pool;
  auto ex = pool.executor();
  auto clock = std::make_shared<SystemClock>();
  auto round = [ex, clock](int i) -> Async<int> {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto body = [ex, clock, signal, kind = i % 3]() -> Async<int> {
      co_await asio::this_coro::throw_if_cancelled(false);
      signal->emit(asio::cancellation_type::terminal);
      switch (kind) {
        case 0: {
          auto child = Task<int>::spawn(ex, [clock]() -> Async<int> {
            co_await clock->sleep(Seconds(30));
            co_return 1;
          });
          co_return co_await child.valuePropagatingCancel();
        }
        case 1: {
          AsyncStream<int> s;
          auto v = co_await s.next();
          co_return v.value_or(-1);
        }
        default: {
          TaskGroup group(ex);
          group.spawn([clock]() -> Async<void> { co_await clock->sleep(Seconds(30)); });
          co_await group.wait();
          co_return 3;
        }
      }
    };
    auto outcome = std::make_shared<std::promise<int>>();
    auto future = outcome->get_future();
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [outcome](std::exception_ptr e, int v) {
                     if (e) {
                       outcome->set_exception(e);
                     } else {
                       outcome->set_value(v);
                     }
                   }));
    // Wait off the pool for the inner coroutine (a blocking wait is fine in a test).
    co_await asio::post(ex, asio::use_awaitable);
    try {
      (void)ThreadPoolLoop::waitFor(future, 10s);
    } catch (const std::exception& e) {
      co_return isCancellation(e) ? 1 : 0;
    }
    co_return 0;
  };
  // Blocking waits inside the rounds: one at a time only.
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(pool.run([round, i] { return round(i); }), 1) << "round " << i << " ended without its cancellation";
  }
}

// Cancellation arrives from the test thread at random moments: before the
// awaiting task got going, while it waits, or after its child has ended.
TEST(ToolkitOnThreadPool, CancellationRacingTheEndOfWhatIsAwaited) {
  ThreadPoolLoop pool;
  auto ex = pool.executor();
  auto clock = std::make_shared<SystemClock>();
  std::mt19937 rng(7);
  struct Case {
    int kind;
    Task<int> task;
    std::shared_ptr<std::atomic<bool>> childSawCancel;
  };
  std::vector<Case> cases;
  for (int i = 0; i < kRounds; ++i) {
    auto childSawCancel = std::make_shared<std::atomic<bool>>(false);
    const int kind = i % 4;
    auto task = Task<int>::spawn(ex, [ex, clock, kind, childSawCancel]() -> Async<int> {
      switch (kind) {
        case 0: {  // a child that would sleep long, ended by the passed-on cancellation
          auto child = Task<int>::spawn(ex, [clock, childSawCancel]() -> Async<int> {
            try {
              co_await clock->sleep(Seconds(30));
            } catch (const CancelledError&) {
              *childSawCancel = true;
              throw;
            }
            co_return 1;
          });
          co_return co_await child.valuePropagatingCancel();
        }
        case 1: {  // a child that ends at once
          auto child = Task<int>::spawn(ex, []() -> Async<int> { co_return 2; });
          co_return co_await child.valuePropagatingCancel();
        }
        case 2: {  // a stream nobody feeds
          AsyncStream<int> s;
          auto v = co_await s.next();
          co_return v.value_or(-1);
        }
        default: {  // a group of sleepers
          TaskGroup group(ex);
          for (int c = 0; c < 3; ++c) {
            group.spawn([clock]() -> Async<void> { co_await clock->sleep(Seconds(30)); });
          }
          co_await group.wait();
          co_return 3;
        }
      }
    });
    cases.push_back({kind, task, childSawCancel});
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    task.cancel();
  }
  for (auto& c : cases) {
    ThreadPoolLoop::waitUntil([&] { return c.task.isFinished(); }, 10s);
    try {
      const int v = c.task.get();
      EXPECT_EQ(c.kind, 1) << "only the child that ends at once may win over the cancellation";
      EXPECT_EQ(v, 2);
    } catch (const std::exception& e) {
      EXPECT_TRUE(isCancellation(e)) << e.what();
      if (c.kind == 0) EXPECT_TRUE(c.childSawCancel->load()) << "the cancellation was passed on";
    }
  }
}

TEST(ToolkitOnThreadPool, DeadlinesOnTheSystemClock) {
  ThreadPoolLoop pool;
  auto clock = std::make_shared<SystemClock>();
  roundsOnThePool(
      pool, kRounds / 4,
      [clock](int i) -> Async<int> {
        if (i % 2 == 0) {
          co_return co_await withDeadline<int>(clock, Seconds(10), -1, []() -> Async<int> { co_return 1; });
        }
        co_return co_await withDeadline<int>(clock, Seconds(0.001), -1, [clock]() -> Async<int> {
          co_await clock->sleep(Seconds(10));
          co_return 1;
        });
      },
      [](int i, int value) { EXPECT_EQ(value, i % 2 == 0 ? 1 : -1); });
}

}  // namespace
}  // namespace kv
