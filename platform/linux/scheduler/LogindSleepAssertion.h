#pragma once
// What systemd-logind is asked while a run copies, on the system bus:
//   - a "delay" lock on sleep, Inhibit("sleep", "Kelvane", reason, "delay"):
//     logind then announces a suspend (PrepareForSleep(true), which pauses
//     the run) and waits until the run has let go, at most its
//     InhibitDelayMaxSec, before the machine sleeps;
//   - where logind has weak block locks (systemd 257 and later, which list
//     BlockWeakInhibited), also Inhibit("idle:sleep", "Kelvane", reason,
//     "block-weak"), which holds off logind's own idle action but not a
//     suspend the user asks for.
// A plain "block" lock is never taken: systemd 257 and later would refuse
// the user's own suspend with it. Holding off the desktop's idle suspend is
// SessionSleepAssertion's part.
//
// `begin` blocks for at most a few seconds per call and never throws. When
// logind refuses a lock, "Inhibit failed: <code>" is logged in the "power"
// category; when it does not answer at all (no bus, not running, or
// activatable but unable to start, as in a container) that is said once.
// Either way the token holds what it got and the run goes ahead. Safe for
// concurrent use.
#include <memory>
#include <mutex>
#include <optional>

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
  // The descriptor of one lock, or none; `unreachable` is set when logind
  // does not answer at all.
  std::optional<int> inhibit(const char* what, const std::string& why, const char* mode, bool& unreachable);
  bool hasWeakBlock();

  std::shared_ptr<DBusConnection> bus_;
  LogOnce log_;
  std::mutex mu_;
  std::optional<bool> weakBlock_;  // guarded by mu_; unknown until logind answered
};

}  // namespace kv
