#pragma once
// Desktop notifications over org.freedesktop.Notifications on the session
// bus. Each notification goes out with the application name "Kelvane", its
// title and body; the id the desktop gives it is remembered per identifier,
// so a later notification of the same kind replaces the earlier one.
//
// `requestAuthorization` answers true when a notification service answers
// (the desktop has no permission prompt); `add` hands over one notification.
// When no service answers (no session bus, no notification daemon) both
// answer inertly, false and nothing, and that is said once in the
// "notifications" log. Other failures of the service are thrown as
// DBusError. Safe for concurrent use.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/notifications/NotificationScheduling.h"
#include "core/Log.h"
#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/core/LogOnce.h"

namespace kv {

class SystemNotificationCenter final : public NotificationScheduling {
 public:
  SystemNotificationCenter(std::shared_ptr<DBusConnection> sessionBus, Logger notificationsLog);

  Async<bool> requestAuthorization(NotificationAuthorizationOptions options) override;
  Async<void> add(NotificationRequest request) override;

 private:
  // Shared with the calls in flight, which may outlive a call's caller.
  struct State {
    explicit State(Logger log) : log(std::move(log)) {}
    LogOnce log;
    std::mutex mu;
    std::map<std::string, std::uint32_t> ids;  // guarded by mu
  };

  std::shared_ptr<DBusConnection> bus_;
  std::shared_ptr<State> state_;
};

}  // namespace kv
