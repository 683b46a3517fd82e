// FileCall: waiting for a call on the destination ends at once when the
// waiting task is cancelled, also when it was cancelled before it began to
// wait (the clean-up a cancelled copy awaits in its error path).
#include "archive/FileCall.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/async/Task.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// A call that blocks its file thread until released, as a call on a share
// that hangs does.
struct Gate {
  std::atomic<bool> open{false};
  void wait() const {
    while (!open.load()) std::this_thread::sleep_for(1ms);
  }
};

bool finishesWithin(const Task<int>& task, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!task.isFinished()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class FileCallTest : public ::testing::Test {
 protected:
  ~FileCallTest() override {
    gate->open = true;
    files.join();
    pool.join();
  }

  asio::thread_pool pool{2};
  asio::thread_pool files{2};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(FileCallTest, ACancelledWaiterStopsWaitingAndTheCallGoesOn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = Task<int>::spawn(pool.get_executor(), [g = gate, ex = files.get_executor(), ended]() -> Async<int> {
    try {
      co_await onFileExecutor(ex, [g, ended] {
        g->wait();
        ended->store(true);
      });
    } catch (const CancelledError&) {
      co_return 1;
    }
    co_return 0;
  });
  std::this_thread::sleep_for(20ms);
  task.cancel();
  ASSERT_TRUE(finishesWithin(task, 2s));
  EXPECT_EQ(task.get(), 1);
  EXPECT_FALSE(ended->load());
  gate->open = true;
  files.join();
  EXPECT_TRUE(ended->load());
}

// The clean-up of a cancelled copy is a second call on the copy's strand,
// queued behind the hung one: its waiter was cancelled before it began to
// wait and must not wait for the hung call either.
TEST_F(FileCallTest, AWaiterCancelledBeforeItWaitsDoesNotWaitForTheCall) {
  auto cleanedUp = std::make_shared<std::atomic<bool>>(false);
  auto task = Task<int>::spawn(pool.get_executor(), [g = gate, strand = makeStrand(files.get_executor()),
                                                     cleanedUp]() -> Async<int> {
    int stage = 0;
    try {
      co_await onFileExecutor(strand, [g] { g->wait(); });
    } catch (const CancelledError&) {
      stage = 1;
    }
    try {
      co_await onFileExecutor(strand, [cleanedUp] { cleanedUp->store(true); });
    } catch (const CancelledError&) {
      stage = 2;
    }
    co_return stage;
  });
  std::this_thread::sleep_for(20ms);
  task.cancel();
  ASSERT_TRUE(finishesWithin(task, 2s)) << "the second wait lasted as long as the hung call";
  EXPECT_EQ(task.get(), 2);
  EXPECT_FALSE(cleanedUp->load());
  gate->open = true;
  files.join();
  EXPECT_TRUE(cleanedUp->load()) << "the clean-up runs once the hung call has ended";
}

// A verification keeps handling a check whose waiter gave up: waiting for the
// call's end must last until the call has ended, not stop at once because an
// earlier waiter stopped waiting.
TEST_F(FileCallTest, WaitingForTheEndOutlastsAnEarlierWaiterThatGaveUp) {
  auto call = std::make_shared<std::optional<FileCall<int>>>();
  auto first = Task<int>::spawn(pool.get_executor(), [g = gate, ex = files.get_executor(), call]() -> Async<int> {
    call->emplace(FileCall<int>::start(ex, [g] {
      g->wait();
      return 7;
    }));
    try {
      co_return co_await (*call)->result();
    } catch (const CancelledError&) {
      co_return -1;
    }
  });
  std::this_thread::sleep_for(20ms);
  first.cancel();
  ASSERT_TRUE(finishesWithin(first, 2s));
  EXPECT_EQ(first.get(), -1);
  auto atTheEnd = Task<int>::spawn(pool.get_executor(), [call]() -> Async<int> {
    co_return co_await (*call)->resultAtTheEnd();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(atTheEnd.isFinished()) << "the wait for the end returned before the call ended";
  gate->open = true;
  ASSERT_TRUE(finishesWithin(atTheEnd, 2s));
  EXPECT_EQ(atTheEnd.get(), 7);
}

}  // namespace
}  // namespace kv
