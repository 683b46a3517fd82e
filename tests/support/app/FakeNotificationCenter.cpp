/*
 * Records every authorization request and every successful add under one mutex, and turns the
 * configured grant or failure text into each call's outcome.
 */
#include "tests/support/app/FakeNotificationCenter.h"

#include <stdexcept>

namespace kv::test {

Async<bool> FakeNotificationCenter::requestAuthorization(NotificationAuthorizationOptions options) {
  std::string failure;
  bool granted = false;
  {
    std::lock_guard lk(mu_);
    // The request is recorded even when the call then fails.
    authorizations_.push_back(options);
    failure = authorizationFailure_;
    granted = granted_;
  }
  // A set failure text wins over the grant flag, and the throw happens outside the lock.
  if (!failure.empty()) throw std::runtime_error(failure);
  co_return granted;
}

Async<void> FakeNotificationCenter::add(NotificationRequest request) {
  std::string failure;
  {
    std::lock_guard lk(mu_);
    failure = addFailure_;
    // A failed add leaves no record, unlike a failed authorization request.
    if (failure.empty()) added_.push_back(std::move(request));
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  co_return;
}

void FakeNotificationCenter::setGrant(bool granted) {
  std::lock_guard lk(mu_);
  granted_ = granted;
}

void FakeNotificationCenter::setAuthorizationFailure(std::string text) {
  std::lock_guard lk(mu_);
  authorizationFailure_ = std::move(text);
}

void FakeNotificationCenter::setAddFailure(std::string text) {
  std::lock_guard lk(mu_);
  addFailure_ = std::move(text);
}

std::vector<NotificationRequest> FakeNotificationCenter::added() const {
  std::lock_guard lk(mu_);
  return added_;
}

std::vector<NotificationAuthorizationOptions> FakeNotificationCenter::authorizationRequests() const {
  std::lock_guard lk(mu_);
  return authorizations_;
}

}  // namespace kv::test
