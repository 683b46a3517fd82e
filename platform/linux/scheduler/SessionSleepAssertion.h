#pragma once
// Holding off the desktop's own idle suspend, on the session bus. A desktop
// suspends an idle machine by itself (GNOME's power plugin, KDE's power
// manager) and asks only its session's inhibitors, not logind's, so the hold
// is taken where the desktop looks:
//   1. the desktop portal: org.freedesktop.portal.Inhibit, Inhibit("",
//      suspend, {reason}); released by Close on the request it answers;
//   2. where no portal answers, GNOME's session manager:
//      org.gnome.SessionManager.Inhibit(<bundle id>, 0, reason, suspend);
//      released by Uninhibit(cookie).
// Only the "suspend" flag is asked for: the "idle" flag would also keep the
// screen from dimming, blanking and locking for the hours a first archive
// copies, which a background copy has no business doing.
//
// `begin` blocks for at most a few seconds per service and never throws.
// When neither answers (no session bus, no desktop) the token holds nothing
// and that is said once in the "power" log; a service that answers but
// refuses is logged each time with its error. Safe for concurrent use.
#include <memory>

#include "core/Log.h"
#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/core/LogOnce.h"
#include "scheduler/SleepAssertion.h"

namespace kv {

class SessionSleepAssertion final : public SleepAssertion {
 public:
  SessionSleepAssertion(std::shared_ptr<DBusConnection> sessionBus, Logger powerLog);

  std::shared_ptr<SleepAssertionToken> begin(std::string_view reason) override;

  // The inhibit flags asked for (suspend).
  static constexpr std::uint32_t kInhibitFlags = 4;

 private:
  std::shared_ptr<SleepAssertionToken> portal(const std::string& reason, std::string& absentBecause);
  std::shared_ptr<SleepAssertionToken> gnomeSession(const std::string& reason, std::string& absentBecause);

  std::shared_ptr<DBusConnection> bus_;
  // Shared with the tokens, which log a failed release.
  std::shared_ptr<LogOnce> log_;
};

}  // namespace kv
