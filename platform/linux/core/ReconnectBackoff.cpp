/*
 * Advances the retry schedule: each wait doubles the delay from firstDelay up to maxDelay, and a
 * drop allows a try at once unless connections keep dropping quickly.
 */
#include "platform/linux/core/ReconnectBackoff.h"

#include <algorithm>

namespace kv {

void ReconnectBackoff::wait(Clock::time_point now) {
  delay_ = delay_.count() == 0 ? timing_.firstDelay : std::min(delay_ * 2, timing_.maxDelay);
  nextTry_ = now + delay_;
}

void ReconnectBackoff::connected(Clock::time_point now) { connectedAt_ = now; }

void ReconnectBackoff::dropped(Clock::time_point now) {
  const bool quick = now - connectedAt_ < timing_.stableAfter;
  quickDrops_ = quick ? quickDrops_ + 1 : 0;
  // With the default timing, the second quick drop in a row waits 500 ms, because the delay was
  // reset to 0. A third quick drop waits 1000 ms.
  if (quickDrops_ > 1) {
    wait(now);
  } else {
    delay_ = std::chrono::milliseconds(0);
    nextTry_ = now;
  }
}

void ReconnectBackoff::tryFailed(Clock::time_point now) { wait(now); }

}  // namespace kv
