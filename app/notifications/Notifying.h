#pragma once
// What the application model needs to speak up through notifications. Both
// operations never fail: a refusal or an error of the desktop is logged and
// the application carries on; nothing is retried or asked again.
#include "app/notifications/KelvaneNotification.h"
#include "core/async/Async.h"
#include "ui/TextLocale.h"

namespace kv {

class Notifying {
 public:
  virtual ~Notifying() = default;
  // Asks the user, once, for permission to notify.
  virtual Async<void> requestAuthorization() = 0;
  // Delivers one notification now, its counts formatted in `locale`.
  virtual Async<void> post(KelvaneNotification notification, TextLocale locale) = 0;
};

// The notifier of the test-host composition: does nothing.
class InertNotifier final : public Notifying {
 public:
  Async<void> requestAuthorization() override { co_return; }
  Async<void> post(KelvaneNotification, TextLocale) override { co_return; }
};

}  // namespace kv
