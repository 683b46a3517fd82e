#pragma once
// When a dropped bus connection may be tried again.
//
// The first try after a drop is allowed at once, so the next call after a
// bus restart finds the new bus. Each failed try doubles the wait before the
// next one (from `firstDelay` up to `maxDelay`). A connection that drops
// within `stableAfter` of being made is tried again at once the first time,
// but when the next one drops as soon, that counts as a failed try: a bus
// that accepts and then closes every connection is not hammered either. A
// connection that lasted longer starts afresh.
//
// A plain value: not safe for concurrent use (the connection keeps it under
// its lock). Times are read by the caller, so tests pass their own.
#include <chrono>

namespace kv {

class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timing {
    std::chrono::milliseconds firstDelay{500};
    std::chrono::milliseconds maxDelay{30'000};
    std::chrono::milliseconds stableAfter{5'000};
  };

  ReconnectBackoff() : ReconnectBackoff(Timing{}) {}
  explicit ReconnectBackoff(Timing timing) : timing_(timing) {}

  // Whether a try is allowed at `now`.
  bool mayTry(Clock::time_point now) const { return now >= nextTry_; }
  // The earliest moment of the next try.
  Clock::time_point nextTry() const { return nextTry_; }

  void connected(Clock::time_point now);
  void dropped(Clock::time_point now);
  void tryFailed(Clock::time_point now);

 private:
  void wait(Clock::time_point now);

  Timing timing_;
  std::chrono::milliseconds delay_{0};
  Clock::time_point nextTry_{};
  Clock::time_point connectedAt_{};
  int quickDrops_ = 0;  // connections in a row that dropped soon after being made
};

}  // namespace kv
