// The lock that libsmbclient's one-at-a-time steps wait on within a call's
// time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/naslink/DeadlineMutex.h"

namespace kv::smb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DeadlineMutexTest, AWaiterGivesUpAtItsDeadlineOrTakesTheLockOnceFreed) {
  DeadlineMutex m;
  std::unique_lock held(m);
  EXPECT_FALSE(m.try_lock());

  // Held throughout: the wait ends at the deadline, not before.
  std::atomic<bool> gotIt{true};
  Clock::duration waited{};
  std::thread late([&] {
    const auto start = Clock::now();
    gotIt = m.try_lock_until(start + 100ms);
    waited = Clock::now() - start;
  });
  late.join();
  EXPECT_FALSE(gotIt);
  EXPECT_GE(waited, 100ms);

  // Freed while another waits with a far deadline: that one takes it.
  std::atomic<bool> waiting{false};
  std::thread patient([&] {
    waiting = true;
    gotIt = m.try_lock_for(30s);
    if (gotIt) m.unlock();
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  held.unlock();
  patient.join();
  EXPECT_TRUE(gotIt);

  // Free again: every way of locking works at once.
  EXPECT_TRUE(m.try_lock_until(Clock::now()));
  m.unlock();
  { std::lock_guard again(m); }
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace kv::smb
