#include <time.h>

#include <algorithm>
#include <system_error>

#include "core/Clock.h"

namespace kv {

std::chrono::nanoseconds SystemClock::bootTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

SystemClock::SystemClock() : SystemClock(&SystemClock::bootTimeNow, kDefaultMaxSlice) {}

SystemClock::SystemClock(BootTime bootTime, Seconds maxSlice)
    : bootTime_(std::move(bootTime)), maxSlice_(maxSlice) {}

Date SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Seconds SystemClock::monotonicNow() const {
  return std::chrono::duration_cast<Seconds>(bootTime_());
}

Async<void> SystemClock::sleep(Seconds duration) {
  co_await checkCancellation();
  // Copied into the frame, so that a sleep does not need the clock object.
  const BootTime bootTime = bootTime_;
  const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(maxSlice_);
  const auto deadline = bootTime() + std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // At least one wait, so that even a sleep of zero lets other work run.
  for (;;) {
    const auto remaining = deadline - bootTime();
    timer.expires_after(std::clamp(remaining, std::chrono::nanoseconds::zero(), slice));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw CancelledError();
      throw;
    }
    if (bootTime() >= deadline) co_return;
  }
}

}  // namespace kv
