/*
 * Reads power-profiles-daemon's ActiveProfile over the system bus and reports Low Power Mode as
 * that profile being "power-saver". isLowPowerModeEnabled makes one bounded Properties.Get per
 * call. powerStateChanges subscribes to PropertiesChanged, passes each signal through
 * namesActiveProfile, and yields an empty Signal for the matching ones and for every reconnect.
 * Both paths send bus errors to couldNotReach, which sorts them into log-once keys.
 */
#include "platform/linux/scheduler/PowerProfilesMonitor.h"

#include <cstring>
#include <string>

#include "platform/linux/scheduler/PowerLogTexts.h"

namespace kv {

namespace {

constexpr const char* kService = "net.hadess.PowerProfiles";
constexpr const char* kPath = "/net/hadess/PowerProfiles";
constexpr const char* kInterface = "net.hadess.PowerProfiles";
constexpr const char* kProperty = "ActiveProfile";
// Upper bound on each profile read, so a stalled daemon costs at most one second per call.
constexpr std::chrono::milliseconds kReadLimit{1000};

// 1 when a PropertiesChanged signal (sa{sv}as) names the active profile,
// changed or invalidated; 0 when not; a negative errno when unreadable.
int namesActiveProfile(sd_bus_message* m) {
  bool named = false;
  int r = sd_bus_message_skip(m, "s");
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
  // The loop stops when enter_container returns 0 at the end of the array, or a negative errno;
  // each entry's value is skipped unread because only the key matters.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    named = named || std::strcmp(key, kProperty) == 0;
    if ((r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  char** invalidated = nullptr;
  if ((r = sd_bus_message_read_strv(m, &invalidated)) < 0) return r;
  // sd_bus_message_read_strv hands over an allocated array of allocated strings, so each string
  // and then the array are freed here; a null array means no invalidated names.
  for (char** i = invalidated; i && *i; ++i) {
    named = named || std::strcmp(*i, kProperty) == 0;
    std::free(*i);
  }
  std::free(invalidated);
  return named ? 1 : 0;
}

}  // namespace

PowerProfilesMonitor::PowerProfilesMonitor(std::shared_ptr<DBusConnection> systemBus, Logger powerLog)
    : bus_(std::move(systemBus)), log_(std::move(powerLog)) {}

void PowerProfilesMonitor::couldNotReach(const DBusError& e) {
  if (e.unreachable()) {
    log_.log("unreachable", LogLevel::error, PowerLogTexts::powerProfilesMissing, priv(e.what()));
  } else {
    // The key is the error's name, or its code when it has none, so each kind of failure is logged
    // once rather than on every read.
    log_.log(e.name().empty() ? std::to_string(e.code()) : e.name(), LogLevel::error,
             PowerLogTexts::powerProfileUnreadable, priv(e.what()));
  }
}

bool PowerProfilesMonitor::isLowPowerModeEnabled() {
  std::string profile;
  try {
    bus_->call(
        {kService, kPath, "org.freedesktop.DBus.Properties", "Get"},
        [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kInterface, kProperty); },
        [&profile](sd_bus_message* m) {
          const char* value = nullptr;
          if (int r = sd_bus_message_read(m, "v", "s", &value); r < 0) return r;
          profile = value;
          return 0;
        },
        kReadLimit);
  } catch (const DBusError& e) {
    couldNotReach(e);
    return false;
  }
  return profile == "power-saver";
}

SignalStream PowerProfilesMonitor::powerStateChanges() {
  SignalStream stream(StreamBuffering::unbounded);
  std::shared_ptr<DBusConnection::Subscription> subscription;
  try {
    subscription = bus_->subscribe(
        {kService, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", kInterface},
        [stream](sd_bus_message* m) {
          int named = namesActiveProfile(m);
          if (named > 0) stream.yield(Signal{});
          // A negative parse result goes back to the bus layer; a signal about other properties
          // yields nothing.
          return named < 0 ? named : 0;
        },
        // The profile may have changed while the bus was away: read it again.
        [stream] { stream.yield(Signal{}); });
  } catch (const DBusError& e) {
    couldNotReach(e);
  }
  if (subscription) {
    stream.onTermination([subscription]() mutable { subscription.reset(); });
  }
  return stream;
}

}  // namespace kv
