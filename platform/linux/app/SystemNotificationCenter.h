#pragma once
// Desktop notifications over org.freedesktop.Notifications on the session
// bus. Each notification goes out with the application name "Kelvane", the
// application's icon and its desktop entry (the "desktop-entry" hint, by
// which GNOME lists Kelvane in its notification settings), its title and
// body; where the server has actions, a click on it runs the open handler
// ("default" action).
//
// The id the server gives a notification is remembered per identifier, so a
// later notification of the same kind replaces the earlier one; with an ids
// file, also after a restart of the application. An id is used only with
// the server process (and bus) that gave it, and is forgotten when the
// server says the notification was closed, so another application's
// notification is never replaced.
//
// `requestAuthorization` answers true when a notification service answers
// (the desktop has no permission prompt); `add` hands over one notification.
// When no service answers (no session bus, no notification daemon) both
// answer inertly, false and nothing, and that is said once in the
// "notifications" log. Other failures of the service are thrown as
// DBusError. A bus that comes back is used again. Safe for concurrent use.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/notifications/NotificationScheduling.h"
#include "core/Log.h"
#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/core/LogOnce.h"

namespace kv {

class SystemNotificationCenter final : public NotificationScheduling {
 public:
  struct Options {
    // Where the ids of notifications still shown are kept across restarts
    // (JSON, mode 0600, replaced atomically); none keeps them in memory.
    std::optional<std::filesystem::path> idsFile;
    // The icon name and desktop entry (without ".desktop") sent along.
    std::string desktopEntry;
  };

  SystemNotificationCenter(std::shared_ptr<DBusConnection> sessionBus, Logger notificationsLog);
  SystemNotificationCenter(std::shared_ptr<DBusConnection> sessionBus, Logger notificationsLog, Options options);

  Async<bool> requestAuthorization(NotificationAuthorizationOptions options) override;
  Async<void> add(NotificationRequest request) override;

  // Runs (on the bus connection's thread: it must only post elsewhere) when
  // the user clicks one of our notifications.
  void setOpenHandler(std::function<void()> open);

 private:
  // Shared with the calls in flight, which may outlive a call's caller, and
  // (weakly) with the signal handlers.
  struct State {
    State(Logger log, Options options) : log(std::move(log)), options(std::move(options)) {}
    LogOnce log;
    const Options options;
    std::mutex mu;
    std::string server;                        // guarded by mu: who gave the ids ("<bus id> <owner>")
    std::map<std::string, std::uint32_t> ids;  // guarded by mu
    std::function<void()> open;                // guarded by mu
    bool loaded = false;                       // guarded by mu

    void loadLocked();
    void saveLocked();
  };

  static void onAction(const std::shared_ptr<State>& state, std::uint32_t id, const std::string& action);
  static void onClosed(const std::shared_ptr<State>& state, std::uint32_t id);

  std::shared_ptr<DBusConnection> bus_;
  std::shared_ptr<State> state_;
  std::unique_ptr<DBusConnection::Subscription> actions_;
  std::unique_ptr<DBusConnection::Subscription> closed_;
};

}  // namespace kv
