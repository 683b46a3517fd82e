#pragma once
// The one low-level primitive the rest of the toolkit is made of: suspend the
// calling coroutine and hand out a `Resume` function that continues it, on its
// own executor, from any thread. Not meant for use outside core/async.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/Async.h"

namespace kv::detail {

// Continues a suspended coroutine. Copyable, callable from any thread; only the
// first call has an effect.
using Resume = std::function<void()>;

template <class Handler>
Resume makeResume(Handler handler, asio::cancellation_slot slot) {
  struct Box {
    std::atomic<bool> fired{false};
    std::optional<Handler> handler;
  };
  auto box = std::make_shared<Box>();
  auto ex = asio::get_associated_executor(handler);
  box->handler.emplace(std::move(handler));
  return [box, ex, slot]() mutable {
    if (box->fired.exchange(true)) return;
    asio::post(ex, [box, slot]() mutable {
      // The slot belongs to the suspended task and is only touched on its
      // executor, like the signal that drives it.
      if (slot.is_connected()) slot.clear();
      auto h = std::move(*box->handler);
      box->handler.reset();
      std::move(h)();
    });
  };
}

// Suspends; `arm(resume)` runs at once and must arrange for `resume` to be
// called eventually. Cancellation of the calling task does not interrupt it.
//
// The moment `arm` hands `resume` over (stores it where another thread finds
// it, or calls it), the coroutine may be resumed on another thread and its
// frame freed, together with the arguments of this call. So `arm` is moved
// out of the frame before it runs, and nothing of the frame is read after it.
template <class Arm>
Async<void> suspend(Arm arm) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&arm](auto handler) {
        Arm armHere = std::move(arm);
        armHere(makeResume(std::move(handler), asio::cancellation_slot()));
      },
      asio::use_awaitable);
}

// Like `suspend`, but when the calling task is cancelled while suspended,
// `onCancel()` runs on the task's executor; it usually arranges for `resume`
// to be called soon, and the suspension still ends only through it. When the
// task was already cancelled before it suspends, `onCancel()` runs first,
// before `arm`, and `arm` must then find the end already arranged (a
// cancelled flag, a terminated stream, a finished task) or arrange it.
// `onCancel` may run after the coroutine has gone on, so it must own what it
// touches (no references to the caller's locals).
template <class Arm, class OnCancel>
Async<void> suspendCancellable(Arm arm, OnCancel onCancel) {
  const bool alreadyCancelled = co_await isCancelled();
  if (alreadyCancelled) {
    onCancel();
    co_await suspend(std::move(arm));
    co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&arm, &onCancel](auto handler) {
        // Everything this needs from the frame is taken out of it before
        // `resume` is handed over (see `suspend`).
        Arm armHere = std::move(arm);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([cancel = std::move(onCancel)](asio::cancellation_type) mutable { cancel(); });
        }
        armHere(makeResume(std::move(handler), slot));
      },
      asio::use_awaitable);
}

}  // namespace kv::detail
