#pragma once
// A notification centre that records the requests it is given, with
// switches for the desktop's answers: permission granted or not, a failing
// permission request, a failing add.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/notifications/NotificationScheduling.h"

namespace kv::test {

class FakeNotificationCenter final : public NotificationScheduling {
 public:
  Async<bool> requestAuthorization(NotificationAuthorizationOptions options) override;
  Async<void> add(NotificationRequest request) override;

  void setGrant(bool granted);
  // Non-empty: the call fails with std::runtime_error of this text.
  void setAuthorizationFailure(std::string text);
  void setAddFailure(std::string text);

  std::vector<NotificationRequest> added() const;
  std::vector<NotificationAuthorizationOptions> authorizationRequests() const;

 private:
  mutable std::mutex mu_;
  bool granted_ = true;
  std::string authorizationFailure_;
  std::string addFailure_;
  std::vector<NotificationRequest> added_;
  std::vector<NotificationAuthorizationOptions> authorizations_;
};

}  // namespace kv::test
