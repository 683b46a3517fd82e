#pragma once
// UserNotifier: the real Notifying, over the desktop's notification centre.
//
// `post` builds one request (identifier of the kind, title, body with the NAS
// label "Synology", the default sound, nothing else) and adds it; a failure
// is logged in the "notifications" channel ("posting <identifier> failed:
// <error>"). `requestAuthorization` asks for alerts and sounds (no badge)
// and logs the answer or the failure. Safe for concurrent use.
#include <memory>

#include "app/notifications/NotificationScheduling.h"
#include "app/notifications/Notifying.h"
#include "core/Log.h"

namespace kv {

class UserNotifier final : public Notifying {
 public:
  // `logger`: the channel "notifications".
  UserNotifier(std::shared_ptr<NotificationScheduling> center, Logger logger);

  Async<void> requestAuthorization() override;
  Async<void> post(KelvaneNotification notification, TextLocale locale) override;

  // The request `post` hands over.
  static NotificationRequest makeRequest(const KelvaneNotification& notification, const TextLocale& locale);

 private:
  std::shared_ptr<NotificationScheduling> center_;
  Logger logger_;
};

}  // namespace kv
