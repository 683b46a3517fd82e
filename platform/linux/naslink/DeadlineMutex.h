#pragma once
// A mutex whose lock can wait until a deadline on the steady clock (the
// TimedLockable requirements, so std::unique_lock and std::lock_guard take
// it). Built from a mutex and a condition variable instead of
// std::timed_mutex: libstdc++ waits for a timed_mutex with
// pthread_mutex_clocklock, which ThreadSanitizer does not see, so every lock
// taken that way looked like no lock at all to the race detector.
//
// Thread-safe. Not recursive; unlock() only by the thread that locked it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv::smb {

class DeadlineMutex {
 public:
  using Clock = std::chrono::steady_clock;

  void lock() {
    std::unique_lock lk(mu_);
    freed_.wait(lk, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // False when the mutex was still held at `deadline`.
  bool try_lock_until(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!freed_.wait_until(lk, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> limit) {
    return try_lock_until(Clock::now() + std::chrono::ceil<Clock::duration>(limit));
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace kv::smb
