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
#include <chrono>
#include <functional>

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

// Wall-clock `now`; `monotonicNow` and sleeps on the boot-time clock (CLOCK_BOOTTIME, which
// keeps counting while the machine is suspended), measured from the call.
//
// The event loop's timers run on the monotonic clock, which stands still
// during a suspend: a timer armed for 300 s that had 250 s to go when the
// machine went to sleep fires 250 s after waking, however long the sleep was.
// So a sleep waits in slices of at most `maxSlice` and reads the boot-time
// clock after each one: a deadline that passed while the machine was
// suspended ends the sleep at most `maxSlice` after waking.
class SystemClock final : public Clock {
 public:
  // Reads the boot-time clock: time since an arbitrary start.
  using BootTime = std::function<std::chrono::nanoseconds()>;

  static constexpr Seconds kDefaultMaxSlice{5.0};

  SystemClock();
  // For tests: another boot-time source (one that jumps as after a suspend)
  // and slice length.
  SystemClock(BootTime bootTime, Seconds maxSlice);

  Date now() const override;
  Seconds monotonicNow() const override;
  Async<void> sleep(Seconds duration) override;

  // CLOCK_BOOTTIME.
  static std::chrono::nanoseconds bootTimeNow();

 private:
  BootTime bootTime_;
  Seconds maxSlice_;
};

}  // namespace kv
