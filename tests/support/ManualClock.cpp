/*
 * Keeps a wall-clock and a monotonic reading, plus a map of suspended sleepers keyed by
 * (wall-clock deadline, sequence), all under mu_. `sleep` stores a resume callback in the map.
 * `advance` walks the map in deadline order: it steps both readings to each due deadline, resumes
 * that group outside the lock, then calls `drain`. `set` moves only the wall clock and resumes
 * nobody. A cancellation and the sleeper's registration share a small flag block, so whichever of
 * the two comes second decides how the sleep ends.
 */
#include "tests/support/ManualClock.h"

#include <vector>

namespace kv::test {

Date ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Seconds ManualClock::monotonicNow() const {
  std::lock_guard lk(mu_);
  return monotonic_;
}

void ManualClock::set(Date d) {
  std::lock_guard lk(mu_);
  now_ = d;
}

Async<void> ManualClock::sleep(Seconds duration) {
  co_await checkCancellation();
  // Guarded by mu_. `registered` tells a cancellation that arrives before
  // the sleeper is in the map (it then marks it, and the sleep ends at once)
  // from one that arrives after the clock has woken it (it changes nothing).
  struct Flags {
    bool registered = false;
    bool cancelled = false;
  };
  auto flags = std::make_shared<Flags>();
  std::pair<Date, std::uint64_t> key;
  bool immediate = false;
  {
    std::lock_guard lk(mu_);
    // The sequence number gives equal deadlines distinct keys in call order: two sleep(5) calls at
    // t give (t+5,0) and (t+5,1).
    key = {addSeconds(now_, duration), nextSeq_++};
    immediate = key.first <= now_;
  }
  if (immediate) {
    // Even an immediate sleep completes through the executor rather than continuing inline.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return;
  }
  co_await detail::suspendCancellable(
      [this, key, flags](detail::Resume resume) {
        {
          std::lock_guard lk(mu_);
          // Cancellation came first: the sleeper is never stored, and the flag makes it throw once
          // resumed.
          if (!flags->cancelled) {
            flags->registered = true;
            sleepers_.emplace(key, Sleeper{std::move(resume)});
            return;
          }
        }
        resume();
      },
      [this, key, flags] {
        detail::Resume resume;
        {
          std::lock_guard lk(mu_);
          if (!flags->registered) {
            flags->cancelled = true;
            return;
          }
          auto it = sleepers_.find(key);
          if (it == sleepers_.end()) return;  // already woken by the clock
          flags->cancelled = true;
          resume = std::move(it->second.resume);
          sleepers_.erase(it);
        }
        // Resumed outside mu_, since the resumed code may lock mu_ again.
        resume();
      });
  bool cancelled = false;
  {
    std::lock_guard lk(mu_);
    cancelled = flags->cancelled;
  }
  if (cancelled) throw CancelledError();
}

void ManualClock::advance(Seconds by, const std::function<void()>& drain) {
  Date target;
  {
    std::lock_guard lk(mu_);
    // The target is fixed from the starting time, and the first drain lets ready tasks register
    // their sleeps before any deadline passes.
    target = addSeconds(now_, by);
  }
  if (drain) drain();
  for (;;) {
    std::vector<detail::Resume> due;
    {
      std::lock_guard lk(mu_);
      if (sleepers_.empty() || sleepers_.begin()->first.first > target) break;
      const Date deadline = sleepers_.begin()->first.first;
      // A deadline can already lie behind now_ after `set` jumped forward; such sleepers are woken
      // without moving time back.
      if (deadline > now_) {
        monotonic_ += secondsBetween(now_, deadline);
        now_ = deadline;
      }
      while (!sleepers_.empty() && sleepers_.begin()->first.first == deadline) {
        due.push_back(std::move(sleepers_.begin()->second.resume));
        sleepers_.erase(sleepers_.begin());
      }
    }
    // Sleepers woken here may sleep again with deadlines at or before target, which later passes
    // pick up: in advance(10), a +3 sleeper that sleeps 3 more is woken at +3 and again at +6.
    for (auto& r : due) r();
    if (drain) drain();
  }
  {
    std::lock_guard lk(mu_);
    // No sleeper reached target, so the clock steps the rest of the way.
    if (target > now_) {
      monotonic_ += secondsBetween(now_, target);
      now_ = target;
    }
  }
  if (drain) drain();
}

std::size_t ManualClock::sleeperCount() const {
  std::lock_guard lk(mu_);
  return sleepers_.size();
}

std::optional<Date> ManualClock::nextDeadline() const {
  std::lock_guard lk(mu_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first.first;
}

}  // namespace kv::test
