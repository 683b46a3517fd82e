#pragma once
// Holding off idle sleep with a systemd-logind inhibitor:
// Inhibit("idle:sleep", "Kelvane", reason, "block") on the system bus; the
// returned token owns the descriptor that keeps the inhibitor alive.
//
// `begin` blocks for at most a few seconds and never throws. When logind
// refuses, "Inhibit failed: <code>" is logged in the "power" category; when
// it does not answer at all (no bus, not running) that is said once. Either
// way the token holds nothing and the run goes ahead. Safe for concurrent use.
#include <memory>

#include "core/Log.h"
#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/core/LogOnce.h"
#include "scheduler/SleepAssertion.h"

namespace kv {

class LogindSleepAssertion final : public SleepAssertion {
 public:
  LogindSleepAssertion(std::shared_ptr<DBusConnection> systemBus, Logger powerLog);

  std::shared_ptr<SleepAssertionToken> begin(std::string_view reason) override;

 private:
  std::shared_ptr<DBusConnection> bus_;
  LogOnce log_;
};

}  // namespace kv
