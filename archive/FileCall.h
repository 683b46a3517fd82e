#pragma once
// FileCall<R>: one blocking call on the destination (a DestinationFileSystem
// call, or a few of them in a row) run on a file executor, the one way the
// archive makes such calls.
//
// The call is posted at once and always runs to its end: a caller that is
// cancelled, or stops waiting, never aborts it, whether it is still queued
// for a thread of the file executor or already running. What the call
// touches it must own (captured by value or by shared_ptr): it may run, and
// finish, after every awaiter has gone. Its result is released by whoever
// holds the call last, so a file object returned by a call nobody waits for
// any more is closed on the file executor, not on the awaiter's thread.
//
// Two ways to wait:
//   - result(): the result, or the call's error. When the awaiting task is
//     cancelled (before or while waiting) and the call has not ended, it
//     stops waiting at once with CancelledError; the call goes on by itself.
//     A pause or a quit therefore never waits for a share that hangs.
//   - resultAtTheEnd(): the result whatever the awaiter's cancellation (for
//     work that must be handled even after a cancel, such as the checks a
//     verification has already started).
// Await a call once.
//
// Calls given to one strand run one after another in the order they were
// made: a copy sends all of its calls to a strand of its own, so that the
// clean-up it leaves behind (close and remove its temporary file) runs only
// after the call it stopped waiting for has ended.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/Async.h"
#include "core/async/Suspend.h"

namespace kv {

template <class R>
class FileCall {
 public:
  FileCall() = default;

  // Posts `call` (a callable returning R) to `executor`.
  template <class F>
  static FileCall start(const Executor& executor, F call) {
    auto state = std::make_shared<State>();
    asio::post(executor, [state, call = std::move(call)]() mutable {
      std::optional<Stored> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          value.emplace();
        } else {
          value.emplace(call());
        }
      } catch (...) {
        error = std::current_exception();
      }
      state->finish(std::move(value), error);
    });
    return FileCall(std::move(state));
  }

  bool isFinished() const {
    std::lock_guard lock(s_->mutex);
    return s_->done;
  }

  Async<R> result() const {
    auto state = s_;
    co_await detail::suspendCancellable(
        [state](detail::Resume resume) { state->arm(std::move(resume)); },
        [state] {
          // Stop waiting; the call itself goes on. A task cancelled before
          // it waits comes here first: the flag makes `arm` return at once.
          std::optional<detail::Resume> waiter;
          {
            std::lock_guard lock(state->mutex);
            state->abandoned = true;
            waiter.swap(state->waiter);
          }
          if (waiter) (*waiter)();
        });
    co_return state->take();
  }

  Async<R> resultAtTheEnd() const {
    auto state = s_;
    // Waits for the call itself, also after an earlier waiter gave up.
    co_await detail::suspend([state](detail::Resume resume) { state->arm(std::move(resume), true); });
    co_return state->take();
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  struct State {
    std::mutex mutex;
    bool done = false;                      // guarded by mutex
    std::optional<Stored> value;            // guarded by mutex
    std::exception_ptr error;               // guarded by mutex
    std::optional<detail::Resume> waiter;   // guarded by mutex
    bool abandoned = false;                 // the waiter stopped waiting; guarded by mutex

    void arm(detail::Resume resume, bool untilTheEnd = false) {
      std::unique_lock lock(mutex);
      if (done || (abandoned && !untilTheEnd)) {
        lock.unlock();
        resume();
      } else {
        waiter = std::move(resume);
      }
    }

    void finish(std::optional<Stored> v, std::exception_ptr e) {
      std::optional<detail::Resume> w;
      {
        std::lock_guard lock(mutex);
        value = std::move(v);
        error = e;
        done = true;
        w.swap(waiter);
      }
      if (w) (*w)();
    }

    // After a wait: the result when the call has ended, CancelledError when
    // the waiter stopped waiting first.
    R take() {
      std::lock_guard lock(mutex);
      if (!done) throw CancelledError();
      if (error) std::rethrow_exception(error);
      if constexpr (!std::is_void_v<R>) return std::move(*value);
    }
  };

  explicit FileCall(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs `call` on `executor` and waits for it as FileCall::result does.
template <class F>
auto onFileExecutor(const Executor& executor, F call) -> Async<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await FileCall<R>::start(executor, std::move(call)).result();
}

// Runs `call` on `executor` and does not wait; its errors are dropped. For
// clean-up that a cancelled caller leaves behind.
template <class F>
void detachOnFileExecutor(const Executor& executor, F call) {
  asio::post(executor, [call = std::move(call)]() mutable {
    try {
      call();
    } catch (...) {
    }
  });
}

}  // namespace kv
