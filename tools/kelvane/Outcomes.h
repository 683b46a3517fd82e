#pragma once
// The numbered outcomes of an operation the model calls through the
// composition (the sync runner, the verification), for the command line,
// which waits for one and reports it: the model itself keeps only what the
// views show, and a run that starts and ends between two looks at the model
// shows no `running` state at all. Thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/pipeline/RunPipeline.h"
#include "core/Redaction.h"
#include "core/async/Async.h"

namespace kv {

template <class T>
class Outcomes : public std::enable_shared_from_this<Outcomes<T>> {
 public:
  struct Outcome {
    std::uint64_t number = 0;  // 0: none yet
    std::optional<T> value;    // on success
    std::string error;         // redacted; empty on success
    bool cancelled = false;
  };

  Outcome latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
  }

  // `operation` with every outcome recorded.
  template <class... A>
  std::function<Async<T>(A...)> recording(std::function<Async<T>(A...)> operation) {
    std::weak_ptr<Outcomes> weak = this->weak_from_this();
    return [weak, operation = std::move(operation)](A... arguments) -> Async<T> {
      std::exception_ptr error;
      std::optional<T> value;
      try {
        value = co_await operation(std::move(arguments)...);
      } catch (...) {
        error = std::current_exception();
      }
      if (auto self = weak.lock()) {
        Outcome outcome;
        if (!error) outcome.value = value;
        else if (isCancellation(error)) outcome.cancelled = true;
        else outcome.error = redact(describeError(error));
        self->record(std::move(outcome));
      }
      if (error) std::rethrow_exception(error);
      co_return std::move(*value);
    };
  }

 private:
  void record(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcome.number = latest_.number + 1;
    latest_ = std::move(outcome);
  }

  mutable std::mutex mutex_;
  Outcome latest_;
};

}  // namespace kv
