#pragma once
// The thin adapter over the desktop's notification centre (on Linux,
// org.freedesktop.Notifications over D-Bus): asking permission to notify and
// handing over one notification. The notifier (UserNotifier) is its one user.
//
// Implementations are safe for concurrent use. Both operations may be awaited
// from any executor; the caller is back on its own executor afterwards.
// Failures of the system are thrown (std::runtime_error or a subclass whose
// text says what failed); the notifier logs them and carries on.
#include <string>

#include "core/async/Async.h"

namespace kv {

struct NotificationAuthorizationOptions {
  bool alert = false;
  bool sound = false;
  bool badge = false;

  bool operator==(const NotificationAuthorizationOptions&) const = default;
};

// One notification to deliver now. A later request with the same identifier
// replaces the earlier one in the notification centre.
struct NotificationRequest {
  std::string identifier;  // "initial-archive-complete", "failing-24h", "share-full"
  std::string title;
  std::string body;
  bool defaultSound = true;

  bool operator==(const NotificationRequest&) const = default;
};

class NotificationScheduling {
 public:
  virtual ~NotificationScheduling() = default;
  // Whether the user (or the desktop) allows notifications.
  virtual Async<bool> requestAuthorization(NotificationAuthorizationOptions options) = 0;
  // Hands `request` to the notification centre.
  virtual Async<void> add(NotificationRequest request) = 0;
};

}  // namespace kv
