#pragma once
// QtMainContext: the application's interface thread — the thread of the
// QCoreApplication — as an asio execution context, so that the application
// model's coroutines, tasks and strands run on Qt's event loop. It needs no
// display: a QCoreApplication is enough (the headless binary), and the
// widgets' QApplication later is one too.
//
// Work handed to its executor from any thread becomes an event for a
// receiver that lives on the application's thread; Qt delivers the events in
// the order they were posted whenever the loop runs (exec, processEvents).
// The executor never runs work inline (every `execute` is a post), so the
// context is serial and a strand over it costs little.
//
// Create it on the application's thread after the QCoreApplication, destroy
// it on that thread before the QCoreApplication. Work still queued then is
// dropped without running (as an io_context drops it); work posted after
// that is dropped at once. Timers and sockets used with its executor get an
// asio reactor thread of their own (asio's scheduler for contexts that do not
// run one); their completions come back through the executor.
//
// A handler must not throw: an exception escaping one ends the process
// (std::terminate), since Qt's event loop cannot carry it.
#include <asio.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

class QObject;
class QThread;

namespace kv {

class QtMainContext final : public asio::execution_context {
 public:
  class executor_type;

  QtMainContext();
  ~QtMainContext();
  QtMainContext(const QtMainContext&) = delete;
  QtMainContext& operator=(const QtMainContext&) = delete;

  executor_type get_executor() noexcept;
  // True on the application's thread.
  bool runningInThisThread() const noexcept;

  // One piece of queued work.
  class Work {
   public:
    virtual ~Work() = default;
    virtual void run() = 0;
  };

 private:
  template <class F>
  class WorkOf final : public Work {
   public:
    explicit WorkOf(F&& f) : f_(std::move(f)) {}
    void run() override { std::move(f_)(); }

   private:
    F f_;
  };

  void post(std::unique_ptr<Work> work);

  mutable std::mutex mu_;
  QObject* receiver_ = nullptr;  // guarded by mu_; null once closed
  QThread* thread_ = nullptr;
};

class QtMainContext::executor_type {
 public:
  explicit executor_type(QtMainContext& context) noexcept : context_(&context) {}

  QtMainContext& query(asio::execution::context_t) const noexcept { return *context_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    using Fn = std::decay_t<F>;
    context_->post(std::make_unique<WorkOf<Fn>>(Fn(std::forward<F>(f))));
  }

  bool running_in_this_thread() const noexcept { return context_->runningInThisThread(); }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.context_ == b.context_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

 private:
  QtMainContext* context_;
};

inline QtMainContext::executor_type QtMainContext::get_executor() noexcept { return executor_type(*this); }

}  // namespace kv
