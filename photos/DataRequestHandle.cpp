/*
 * Keeps one request's cancellation state under a mutex and calls the cancel callback outside it.
 * issued_ is set under the lock before any send, so the callback runs at most once.
 */
#include "photos/DataRequestHandle.h"

namespace kv {

DataRequestHandle::DataRequestHandle(std::function<void(std::int32_t)> cancelRequest)
    : cancelRequest_(std::move(cancelRequest)) {}

void DataRequestHandle::recordRequestID(std::int32_t id) {
  bool send = false;
  {
    std::lock_guard lk(lock_);
    requestID_ = id;
    // This case covers only a cancel that arrived before the identifier did and is still waiting
    // to be sent.
    if (cancelled_ && !issued_ && !completed_) {
      issued_ = true;
      send = true;
    }
  }
  if (send) cancelRequest_(id);
}

void DataRequestHandle::cancel() {
  std::optional<std::int32_t> send;
  {
    std::lock_guard lk(lock_);
    if (completed_) return;
    cancelled_ = true;
    if (!issued_ && requestID_) {
      issued_ = true;
      send = requestID_;
    }
  }
  if (send) cancelRequest_(*send);
}

bool DataRequestHandle::complete() {
  std::lock_guard lk(lock_);
  const bool wasCancelled = cancelled_;
  completed_ = true;
  return wasCancelled;
}

}  // namespace kv
