/*
 * Takes a desktop-level suspend hold on the session bus, trying the portal first and GNOME's
 * session manager second. portal and gnomeSession each make one bounded Inhibit call. On success
 * they return a FunctionSleepToken whose function makes the matching release call. On failure they
 * return null, and when the failure means the service is not there they put its reason in
 * absentBecause instead of logging. begin chains the two and falls back to a token that holds
 * nothing.
 */
#include "platform/linux/scheduler/SessionSleepAssertion.h"

#include <atomic>
#include <utility>

#include "core/Bundle.h"
#include "platform/linux/scheduler/CombinedSleepToken.h"
#include "platform/linux/scheduler/PowerLogTexts.h"

namespace kv {

namespace {

// Bound on every Inhibit, Close and Uninhibit call made here.
constexpr std::chrono::milliseconds kCallLimit{5000};

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Inhibit";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

constexpr const char* kGnomeService = "org.gnome.SessionManager";
constexpr const char* kGnomePath = "/org/gnome/SessionManager";
constexpr const char* kGnomeInterface = "org.gnome.SessionManager";

// A service without the interface answers as little as a missing one.
bool absent(const DBusError& e) {
  // Unreachable names and unknown method, interface or object errors all count as absent, so begin
  // falls through to the next service without logging a refusal.
  return e.unreachable() || e.name() == "org.freedesktop.DBus.Error.UnknownMethod" ||
         e.name() == "org.freedesktop.DBus.Error.UnknownInterface" ||
         e.name() == "org.freedesktop.DBus.Error.UnknownObject";
}

}  // namespace

SessionSleepAssertion::SessionSleepAssertion(std::shared_ptr<DBusConnection> sessionBus, Logger powerLog)
    : bus_(std::move(sessionBus)), log_(std::make_shared<LogOnce>(std::move(powerLog))) {}

std::shared_ptr<SleepAssertionToken> SessionSleepAssertion::portal(const std::string& reason,
                                                                   std::string& absentBecause) {
  // A token of our own names the request, so two holds never share one.
  static std::atomic<std::uint64_t> counter{0};
  // Pre-increment makes the first token end in 1; the atomic keeps concurrent calls from taking
  // the same number.
  const std::string token = "kelvane" + std::to_string(++counter);
  std::string handle;
  try {
    bus_->call(
        {kPortalService, kPortalPath, kPortalInterface, "Inhibit"},
        [&](sd_bus_message* m) {
          // An empty parent-window identifier and the suspend flag, then an options dictionary of
          // two entries: the handle token and the reason.
          int r = sd_bus_message_append(m, "su", "", kInhibitFlags);
          if (r >= 0) {
            r = sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", token.c_str(), "reason", "s",
                                      reason.c_str());
          }
          return r;
        },
        [&](sd_bus_message* m) {
          const char* path = nullptr;
          if (int r = sd_bus_message_read(m, "o", &path); r < 0) return r;
          // The reply is the object path of the portal's Request, kept so the token can call Close
          // on it.
          handle = path;
          return 0;
        },
        kCallLimit);
  } catch (const DBusError& e) {
    if (absent(e)) {
      absentBecause = e.what();
    } else {
      log_->logger().error(PowerLogTexts::desktopInhibitFailed, pub("org.freedesktop.portal.Inhibit"), priv(e.what()));
    }
    return nullptr;
  }
  // The token copies the bus and log pointers, so it shares their ownership and can release and
  // log on its own.
  return std::make_shared<FunctionSleepToken>([bus = bus_, log = log_, handle] {
    try {
      bus->call({kPortalService, handle, kRequestInterface, "Close"}, {}, {}, kCallLimit);
    } catch (const DBusError& e) {
      // The portal ends the hold by itself when this connection ends.
      log->logger().error(PowerLogTexts::desktopReleaseFailed, pub("org.freedesktop.portal.Inhibit"), priv(e.what()));
    }
  });
}

std::shared_ptr<SleepAssertionToken> SessionSleepAssertion::gnomeSession(const std::string& reason,
                                                                         std::string& absentBecause) {
  std::uint32_t cookie = 0;
  try {
    bus_->call(
        {kGnomeService, kGnomePath, kGnomeInterface, "Inhibit"},
        [&](sd_bus_message* m) {
          // Arguments are the application id, a zero toplevel window id, the reason and the
          // suspend flag; the reply is the cookie that Uninhibit needs.
          const std::string app(kBundleIdentifier);
          return sd_bus_message_append(m, "susu", app.c_str(), 0u, reason.c_str(), kInhibitFlags);
        },
        [&](sd_bus_message* m) { return sd_bus_message_read(m, "u", &cookie); }, kCallLimit);
  } catch (const DBusError& e) {
    if (absent(e)) {
      absentBecause = e.what();
    } else {
      log_->logger().error(PowerLogTexts::desktopInhibitFailed, pub("org.gnome.SessionManager"), priv(e.what()));
    }
    return nullptr;
  }
  return std::make_shared<FunctionSleepToken>([bus = bus_, log = log_, cookie] {
    try {
      bus->call({kGnomeService, kGnomePath, kGnomeInterface, "Uninhibit"},
                [cookie](sd_bus_message* m) { return sd_bus_message_append(m, "u", cookie); }, {}, kCallLimit);
    } catch (const DBusError& e) {
      log->logger().error(PowerLogTexts::desktopReleaseFailed, pub("org.gnome.SessionManager"), priv(e.what()));
    }
  });
}

std::shared_ptr<SleepAssertionToken> SessionSleepAssertion::begin(std::string_view reason) {
  const std::string why(reason);
  std::string portalAbsent;
  if (auto token = portal(why, portalAbsent)) return token;
  std::string gnomeAbsent;
  if (auto token = gnomeSession(why, gnomeAbsent)) return token;
  // Absence is noted only when both services were absent; if either refused, its error was already
  // logged and this notice is skipped. The "absent" key makes the notice appear once.
  if (!portalAbsent.empty() && !gnomeAbsent.empty()) {
    const std::string absentBecause = portalAbsent + "; " + gnomeAbsent;
    log_->log("absent", LogLevel::notice, PowerLogTexts::desktopSessionMissing, priv(absentBecause));
  }
  // A token with no function, so ending it releases nothing.
  return std::make_shared<FunctionSleepToken>(nullptr);
}

}  // namespace kv
