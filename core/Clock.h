#pragma once
// The clock every timing rule reads.
//
// `now` is the wall-clock date. `monotonicNow` reads a clock that never
// steps (seconds from an arbitrary start): durations and deadlines that must
// not jump with the wall clock (a stall watchdog, busy times) are measured on
// it. `sleep` suspends the calling task for a
// duration and throws CancelledError when the task is cancelled (before or
// during the sleep). Implementations are safe for concurrent use.
// Production uses SystemClock; tests use the manual clock of tests/support,
// whose sleeps end only when the test advances time.
#include "core/Date.h"
#include "core/async/Async.h"

namespace kv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  virtual Seconds monotonicNow() const = 0;
  virtual Async<void> sleep(Seconds duration) = 0;
};

// Wall-clock `now`; `monotonicNow` and sleeps on the boot-time monotonic
// clock (which keeps counting while the machine is suspended), sleeps
// measured from the call.
class SystemClock final : public Clock {
 public:
  Date now() const override;
  Seconds monotonicNow() const override;
  Async<void> sleep(Seconds duration) override;
};

}  // namespace kv
