#pragma once
// The machine's sleep and wake from systemd-logind: PrepareForSleep(true)
// gives willSleep, PrepareForSleep(false) didWake.
//
// `events` returns a new unbounded stream for each call, subscribed to the
// signal until its consumer ends it (the subscription ends with it). Without
// a bus the stream stays open and silent; when logind does not answer that
// is said once in the "power" log, and the stream still delivers whatever a
// logind that starts later (or a bus that comes back) sends. Safe for
// concurrent use.
#include <memory>

#include "core/Log.h"
#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/core/LogOnce.h"
#include "scheduler/SleepEvent.h"

namespace kv {

class LogindSleepEvents {
 public:
  LogindSleepEvents(std::shared_ptr<DBusConnection> systemBus, Logger powerLog);

  SleepEventStream events();

 private:
  std::shared_ptr<DBusConnection> bus_;
  LogOnce log_;
};

}  // namespace kv
