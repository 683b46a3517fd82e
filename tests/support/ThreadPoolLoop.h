#pragma once
// ThreadPoolLoop: a real multi-threaded executor for tests.
//
// Production runs coroutines on a thread pool, where a suspended coroutine may
// be resumed on another thread the moment it hands out its continuation. The
// single-threaded TestLoop never shows that; these suites run the same code
// on an asio::thread_pool (and are built under ThreadSanitizer too).
//
// `spawn` and `run` co_spawn directly on the pool, not on a strand, so that
// consecutive steps of one coroutine may run on different threads.
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

#include "core/async/Async.h"

namespace kv::test {

class ThreadPoolLoop {
 public:
  explicit ThreadPoolLoop(std::size_t threads = 4) : pool_(threads) {}
  // Waits for the work under way to end (up to 10 s, then drops it).
  ~ThreadPoolLoop();
  ThreadPoolLoop(const ThreadPoolLoop&) = delete;
  ThreadPoolLoop& operator=(const ThreadPoolLoop&) = delete;

  Executor executor() { return pool_.get_executor(); }

  // Starts `body` (a callable returning Async<T>) on the pool; the future
  // carries its value or error.
  template <class F>
  auto spawn(F body) {
    return asio::co_spawn(pool_.get_executor(), std::move(body), asio::use_future);
  }

  // Spawns `body` and waits for it; rethrows its error, and throws
  // std::runtime_error when it has not ended after `limit`.
  template <class F>
  auto run(F body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = spawn(std::move(body));
    return waitFor(future, limit);
  }

  template <class T>
  static T waitFor(std::future<T>& future, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("ThreadPoolLoop: the awaited work did not finish in time");
    }
    return future.get();
  }

  // Polls `done` every millisecond until it holds; throws after `limit`.
  static void waitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  asio::thread_pool pool_;
};

}  // namespace kv::test
