#include "tests/support/TestLoop.h"

#include <algorithm>
#include <thread>

namespace kv::test {

std::size_t TestLoop::poll() {
  std::size_t total = 0;
  for (;;) {
    ctx_.restart();
    // One handler at a time, so that each is timed on its own.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = ctx_.poll_one();
    if (n == 0) return total;
    longest_ = std::max(longest_, std::chrono::steady_clock::now() - start);
    total += n;
  }
}

void TestLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    poll();
    if (done()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("TestLoop: the awaited work did not finish in time");
    }
    ctx_.restart();
    // A handler that arrives while waiting is timed from the start of the
    // wait: at most 2 ms more than its own run.
    const auto start = std::chrono::steady_clock::now();
    if (ctx_.run_one_for(std::chrono::milliseconds(2)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      longest_ = std::max(longest_, std::chrono::steady_clock::now() - start);
    }
  }
}

}  // namespace kv::test
