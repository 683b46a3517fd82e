#pragma once
// Low Power Mode on Linux: power-profiles-daemon's ActiveProfile is
// "power-saver". The flag is read from the daemon at each call (bounded to a
// second); `powerStateChanges` yields one event for every PropertiesChanged
// signal that names ActiveProfile, and one each time the bus connection has
// been made again (the profile may have changed meanwhile), until its
// consumer ends the stream.
//
// Without a bus or without the daemon the flag reads false and the streams
// stay silent; that is said once in the "power" log. Safe for concurrent use.
#include <memory>

#include "core/Log.h"
#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/core/LogOnce.h"
#include "scheduler/PowerMonitor.h"

namespace kv {

class PowerProfilesMonitor final : public PowerMonitor {
 public:
  PowerProfilesMonitor(std::shared_ptr<DBusConnection> systemBus, Logger powerLog);

  bool isLowPowerModeEnabled() override;
  SignalStream powerStateChanges() override;

 private:
  void couldNotReach(const DBusError& e);

  std::shared_ptr<DBusConnection> bus_;
  LogOnce log_;
};

}  // namespace kv
