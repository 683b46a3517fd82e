/*
 * Turns logind's PrepareForSleep signal into sleep events: each call to events builds a fresh
 * unbounded stream, subscribes a handler that yields willSleep for true and didWake for false, and
 * ties the subscription's lifetime to the stream's termination. A failed subscription, or a logind
 * name with no owner, is reported through the log-once logger under one shared key.
 */
#include "platform/linux/scheduler/LogindSleepEvents.h"

#include "platform/linux/scheduler/Logind.h"
#include "platform/linux/scheduler/PowerLogTexts.h"

namespace kv {

LogindSleepEvents::LogindSleepEvents(std::shared_ptr<DBusConnection> systemBus, Logger powerLog)
    : bus_(std::move(systemBus)), log_(std::move(powerLog)) {}

SleepEventStream LogindSleepEvents::events() {
  SleepEventStream stream(StreamBuffering::unbounded);
  std::shared_ptr<DBusConnection::Subscription> subscription;
  try {
    subscription = bus_->subscribe({logind::service, logind::path, logind::managerInterface, "PrepareForSleep", {}},
                                   [stream](sd_bus_message* m) {
                                     int sleeping = 0;
                                     // An unreadable boolean hands its negative errno back to the
                                     // bus layer and yields nothing.
                                     if (int r = sd_bus_message_read(m, "b", &sleeping); r < 0) return r;
                                     stream.yield(sleeping ? SleepEvent::willSleep : SleepEvent::didWake);
                                     return 0;
                                   });
    if (!bus_->serviceAvailable(logind::service, logind::callLimit)) {
      log_.log("unreachable", LogLevel::error, PowerLogTexts::logindMissingForEvents,
               priv(std::string(logind::service) + " has no owner"));
    }
  } catch (const DBusError& e) {
    log_.log("unreachable", LogLevel::error, PowerLogTexts::logindMissingForEvents, priv(e.what()));
  }
  if (subscription) {
    stream.onTermination([subscription]() mutable { subscription.reset(); });
  }
  return stream;
}

}  // namespace kv
