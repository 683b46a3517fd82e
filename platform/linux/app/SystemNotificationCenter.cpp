#include "platform/linux/app/SystemNotificationCenter.h"

#include "platform/linux/app/NotificationLogTexts.h"

namespace kv {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::chrono::milliseconds kCallLimit{5000};
// The freedesktop sound theme's name for the sound of a new message.
constexpr const char* kDefaultSound = "message-new-instant";

}  // namespace

SystemNotificationCenter::SystemNotificationCenter(std::shared_ptr<DBusConnection> sessionBus, Logger notificationsLog)
    : bus_(std::move(sessionBus)), state_(std::make_shared<State>(std::move(notificationsLog))) {}

Async<bool> SystemNotificationCenter::requestAuthorization(NotificationAuthorizationOptions) {
  auto bus = bus_;
  auto state = state_;
  try {
    co_await bus->callAsync({kService, kPath, kInterface, "GetServerInformation"}, {}, {}, kCallLimit);
  } catch (const DBusError& e) {
    if (!e.unreachable()) throw;
    state->log.log("unreachable", LogLevel::error, NotificationLogTexts::serviceMissing, priv(e.what()));
    co_return false;
  }
  co_return true;
}

Async<void> SystemNotificationCenter::add(NotificationRequest request) {
  auto bus = bus_;
  auto state = state_;
  std::uint32_t replaces = 0;
  {
    std::lock_guard lk(state->mu);
    if (auto it = state->ids.find(request.identifier); it != state->ids.end()) replaces = it->second;
  }
  auto id = std::make_shared<std::uint32_t>(0);
  try {
    co_await bus->callAsync(
        {kService, kPath, kInterface, "Notify"},
        [request, replaces](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "susss", "Kelvane", replaces, "", request.title.c_str(),
                                        request.body.c_str());
          if (r >= 0) r = sd_bus_message_append(m, "as", 0);
          if (r >= 0) {
            r = request.defaultSound ? sd_bus_message_append(m, "a{sv}", 1, "sound-name", "s", kDefaultSound)
                                     : sd_bus_message_append(m, "a{sv}", 0);
          }
          if (r >= 0) r = sd_bus_message_append(m, "i", -1);  // the desktop's own display time
          return r;
        },
        [id](sd_bus_message* m) { return sd_bus_message_read(m, "u", id.get()); }, kCallLimit);
  } catch (const DBusError& e) {
    if (!e.unreachable()) throw;
    state->log.log("unreachable", LogLevel::error, NotificationLogTexts::serviceMissing, priv(e.what()));
    co_return;
  }
  std::lock_guard lk(state->mu);
  state->ids[request.identifier] = *id;
}

}  // namespace kv
