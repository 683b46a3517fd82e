#include "tests/support/ThreadPoolLoop.h"

#include <thread>

namespace kv::test {

ThreadPoolLoop::~ThreadPoolLoop() {
  // Work under way runs out first: tasks cancelled at the end of a test still
  // have to see their cancellation and let go of what they hold. Work that
  // does not end (a test that failed half-way) is dropped after a while.
  std::promise<void> joined;
  std::thread stopper([this, ended = joined.get_future()] {
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) pool_.stop();
  });
  pool_.join();
  joined.set_value();
  stopper.join();
}

void ThreadPoolLoop::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("ThreadPoolLoop: the awaited condition did not hold in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kv::test
