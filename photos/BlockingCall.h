#pragma once
// Runs a call that may block (a fetch that reads the disk) on the executor
// meant for such calls when there is one, inline otherwise; the awaiting task
// resumes on its own executor. `f` is owned by the call.
#include <optional>

#include "core/async/Async.h"

namespace kv::photokit {

template <class F>
auto blockingCall(const std::optional<Executor>& executor, F f) -> Async<decltype(f())> {
  using R = decltype(f());
  if (!executor) co_return f();
  co_return co_await asio::co_spawn(
      *executor, [f = std::move(f)]() mutable -> Async<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace kv::photokit
