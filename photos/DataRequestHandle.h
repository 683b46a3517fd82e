#pragma once
// DataRequestHandle: the bookkeeping of one data request between the
// stream's consumer and the library's callbacks, so that a cancellation is
// sent to the library at most once, never before the request's identifier is
// known, and never after the request completed.
//
// States: idle (no identifier) → issued request (identifier known) →
// completed; a cancellation can branch off before completion:
//   - cancel() before the identifier is known only marks the request
//     cancelled; recordRequestID() then sends the cancellation;
//   - cancel() with the identifier known sends it at once;
//   - after complete(), cancel() sends nothing.
// Thread-safe; `cancelRequest` is always called without the lock held.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kv {

class DataRequestHandle {
 public:
  explicit DataRequestHandle(std::function<void(std::int32_t)> cancelRequest);

  // The library returned the request's identifier.
  void recordRequestID(std::int32_t id);
  // The consumer stopped listening (the stream ended, for any reason).
  void cancel();
  // The library reported completion. Returns whether the consumer had
  // stopped listening before.
  bool complete();

 private:
  const std::function<void(std::int32_t)> cancelRequest_;
  std::mutex lock_;
  std::optional<std::int32_t> requestID_;  // guarded by lock_
  bool cancelled_ = false;                 // guarded by lock_
  bool issued_ = false;                    // guarded by lock_
  bool completed_ = false;                 // guarded by lock_
};

}  // namespace kv
