// The power and sleep adapters against python-dbusmock's systemd-logind and
// power-profiles-daemon on a private bus, with our own mocks of the desktop
// portal's Inhibit and GNOME's session manager for the sleep hold; and the
// same adapters across a restart of the bus.
//
// The test drives the mocks through the same connection the adapters use:
// a mock sends the signal before its reply, and the connection dispatches
// them in that order, so when a call to the mock returns, the adapter's
// handler has already seen the signal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Bundle.h"
#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/scheduler/CombinedSleepToken.h"
#include "platform/linux/scheduler/LogindSleepAssertion.h"
#include "platform/linux/scheduler/SessionSleepAssertion.h"
#include "platform/linux/scheduler/LogindSleepEvents.h"
#include "platform/linux/scheduler/PowerProfilesMonitor.h"
#include "scheduler/SchedulerTexts.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TestLoop.h"
#include "tests/support/core/PrivateBus.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

struct Inhibitor {
  std::string what, who, why, mode;
  bool operator==(const Inhibitor&) const = default;
};

void PrintTo(const Inhibitor& i, std::ostream* os) { *os << i.what << "/" << i.who << "/" << i.why << "/" << i.mode; }

std::vector<Inhibitor> listInhibitors(DBusConnection& bus) {
  std::vector<Inhibitor> out;
  bus.call({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors"},
           {},
           [&](sd_bus_message* m) {
             int r = sd_bus_message_enter_container(m, 'a', "(ssssuu)");
             if (r < 0) return r;
             const char *what, *who, *why, *mode;
             std::uint32_t uid, pid;
             while ((r = sd_bus_message_read(m, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid)) > 0) {
               out.push_back({what, who, why, mode});
             }
             return r < 0 ? r : sd_bus_message_exit_container(m);
           },
           5s);
  return out;
}

// Polls until the mock no longer lists any inhibitor: it notices a closed
// descriptor in its own main loop, a moment later.
bool inhibitorsEndWithin(DBusConnection& bus, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!listInhibitors(bus).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void emitPrepareForSleep(DBusConnection& bus, bool sleeping) {
  bus.call({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal"},
           [&](sd_bus_message* m) {
             int r = sd_bus_message_append(m, "sss", "org.freedesktop.login1.Manager", "PrepareForSleep", "b");
             if (r >= 0) r = sd_bus_message_append(m, "av", 1, "b", sleeping ? 1 : 0);
             return r;
           },
           {}, 5s);
}

void setPowerProperty(DBusConnection& bus, const char* name, const char* value) {
  bus.call({"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "org.freedesktop.DBus.Properties", "Set"},
           [&](sd_bus_message* m) {
             return sd_bus_message_append(m, "ssv", "net.hadess.PowerProfiles", name, "s", value);
           },
           {}, 5s);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A hold as the desktop's mock keeps it: who (the portal's caller is not
// named), the inhibit flags, the reason.
struct DesktopHold {
  std::string app;
  std::uint32_t flags = 0;
  std::string reason;
  bool operator==(const DesktopHold&) const = default;
};

void PrintTo(const DesktopHold& h, std::ostream* os) { *os << h.app << "/" << h.flags << "/" << h.reason; }

// The portal mock's holds: a(uso) of flags, reason, request path.
std::vector<DesktopHold> portalHolds(DBusConnection& bus) {
  std::vector<DesktopHold> out;
  bus.call({"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
            "GetInhibitors"},
           {},
           [&](sd_bus_message* m) {
             int r = sd_bus_message_enter_container(m, 'a', "(uso)");
             if (r < 0) return r;
             std::uint32_t flags;
             const char *reason, *handle;
             while ((r = sd_bus_message_read(m, "(uso)", &flags, &reason, &handle)) > 0) {
               out.push_back({"", flags, reason});
             }
             return r < 0 ? r : sd_bus_message_exit_container(m);
           },
           5s);
  return out;
}

// GNOME's session manager mock's holds: a(susu) of app, flags, reason, cookie.
std::vector<DesktopHold> gnomeHolds(DBusConnection& bus) {
  std::vector<DesktopHold> out;
  bus.call({"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.freedesktop.DBus.Mock", "GetInhibitors"},
           {},
           [&](sd_bus_message* m) {
             int r = sd_bus_message_enter_container(m, 'a', "(susu)");
             if (r < 0) return r;
             std::uint32_t flags, cookie;
             const char *app, *reason;
             while ((r = sd_bus_message_read(m, "(susu)", &app, &flags, &reason, &cookie)) > 0) {
               out.push_back({app, flags, reason});
             }
             return r < 0 ? r : sd_bus_message_exit_container(m);
           },
           5s);
  return out;
}

// Makes the logind mock look like systemd 257 or later, which lists weak
// block locks.
void addWeakBlockProperty(DBusConnection& bus) {
  bus.call({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddProperty"},
           [](sd_bus_message* m) {
             return sd_bus_message_append(m, "ssv", "org.freedesktop.login1.Manager", "BlockWeakInhibited", "s", "");
           },
           {}, 5s);
}

// Polls `done` (a look at a peer) until it holds or `limit` passes.
template <typename F>
bool within(std::chrono::seconds limit, F done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class PowerAdaptersPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_DBUSMOCK();
    peer = std::make_unique<PrivateBus>();
    peer->exportAddress();
  }
  void TearDown() override {
    bus.reset();
    peer.reset();
  }

  // The system bus as the application opens it, here the private bus.
  void connect() {
    bus = DBusConnection::open(DBusBusKind::system);
    ASSERT_EQ(bus->problem(), "");
  }

  std::unique_ptr<PrivateBus> peer;
  std::shared_ptr<DBusConnection> bus;
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  TestLoop loop;
};

TEST_F(PowerAdaptersPeer, InhibitorIsHeldWhileItsTokenLivesAndClosedOnce) {
  peer->startTemplate("logind", "org.freedesktop.login1");
  connect();
  LogindSleepAssertion assertion(bus, KVLog::make(log, KVLog::power));
  const std::string reason(SchedulerTexts::copyingReason);

  // Released by release(), and by dropping the token without it.
  for (bool explicitRelease : {true, false}) {
    SCOPED_TRACE(explicitRelease ? "release" : "dropped");
    auto token = assertion.begin(reason);
    // A delay lock only: this logind (as systemd 252) has no weak block
    // locks, and a plain block would refuse the user's own suspend on newer
    // ones.
    EXPECT_EQ(listInhibitors(*bus), (std::vector<Inhibitor>{{"sleep", "Kelvane", reason, "delay"}}));
    if (explicitRelease) {
      token->release();
      ASSERT_TRUE(inhibitorsEndWithin(*bus, 10s));
      // The freed descriptor number goes to the next file opened; releasing
      // again (and dropping the token) must not close that one.
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      token->release();
      token.reset();
      EXPECT_TRUE(isOpen(fds[0]));
      EXPECT_TRUE(isOpen(fds[1]));
      ::close(fds[0]);
      ::close(fds[1]);
    } else {
      token.reset();
      ASSERT_TRUE(inhibitorsEndWithin(*bus, 10s));
    }
  }
  EXPECT_TRUE(log->lines().empty()) << ::testing::PrintToString(log->lines());
}

TEST_F(PowerAdaptersPeer, RefusedInhibitIsLoggedWithItsCodeAndHoldsNothing) {
  // A login manager without Inhibit: the call fails with UnknownMethod.
  peer->startBareMock("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager");
  connect();
  LogindSleepAssertion assertion(bus, KVLog::make(log, KVLog::power));
  for (int i = 0; i < 2; ++i) {
    auto token = assertion.begin(SchedulerTexts::verifyingReason);
    token->release();
  }
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("Inhibit failed: -")) << line;
    EXPECT_NE(line, "Inhibit failed: -0");
  }
}

TEST_F(PowerAdaptersPeer, PrepareForSleepArrivesAsSleepAndWakeUntilTheConsumerEnds) {
  peer->startTemplate("logind", "org.freedesktop.login1");
  connect();
  LogindSleepEvents source(bus, KVLog::make(log, KVLog::power));
  auto events = source.events();
  EXPECT_EQ(bus->activeSubscriptions(), 1u);

  emitPrepareForSleep(*bus, true);
  emitPrepareForSleep(*bus, false);
  emitPrepareForSleep(*bus, true);
  EXPECT_EQ(loop.run([events]() -> Async<std::optional<SleepEvent>> { co_return co_await events.next(); }),
            SleepEvent::willSleep);
  EXPECT_EQ(loop.run([events]() -> Async<std::optional<SleepEvent>> { co_return co_await events.next(); }),
            SleepEvent::didWake);
  EXPECT_EQ(loop.run([events]() -> Async<std::optional<SleepEvent>> { co_return co_await events.next(); }),
            SleepEvent::willSleep);

  events.cancel();
  EXPECT_EQ(bus->activeSubscriptions(), 0u);
  emitPrepareForSleep(*bus, false);  // nobody listens; nothing breaks
  EXPECT_TRUE(log->lines().empty()) << ::testing::PrintToString(log->lines());
}

TEST_F(PowerAdaptersPeer, PowerSaverProfileIsLowPowerModeAndEachSwitchIsOneEvent) {
  peer->startTemplate("power_profiles_daemon", "net.hadess.PowerProfiles");
  connect();
  PowerProfilesMonitor monitor(bus, KVLog::make(log, KVLog::power));
  EXPECT_FALSE(monitor.isLowPowerModeEnabled());

  auto changes = monitor.powerStateChanges();
  std::atomic<int> seen{0};
  auto consumer = Task<void>::spawn(loop.executor(), [changes, &seen]() -> Async<void> {
    while (co_await changes.next()) ++seen;
  });
  loop.poll();

  struct Step {
    const char* property;
    const char* value;
    int eventsAfter;
    bool lowPowerAfter;
  };
  const Step steps[] = {
      {"ActiveProfile", "power-saver", 1, true},
      {"PerformanceDegraded", "lap-detected", 1, true},  // another property: no event
      {"ActiveProfile", "balanced", 2, false},
      {"ActiveProfile", "power-saver", 3, true},
      {"ActiveProfile", "performance", 4, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.property) + "=" + s.value);
    setPowerProperty(*bus, s.property, s.value);
    loop.poll();
    EXPECT_EQ(seen.load(), s.eventsAfter);
    EXPECT_EQ(monitor.isLowPowerModeEnabled(), s.lowPowerAfter);
  }

  changes.cancel();
  loop.runUntil([&] { return consumer.isFinished(); });
  EXPECT_EQ(bus->activeSubscriptions(), 0u);
  EXPECT_TRUE(log->lines().empty()) << ::testing::PrintToString(log->lines());
}

TEST_F(PowerAdaptersPeer, WithoutPowerProfilesDaemonLowPowerModeReadsOffAndThatIsSaidOnce) {
  connect();
  PowerProfilesMonitor monitor(bus, KVLog::make(log, KVLog::power));
  EXPECT_FALSE(monitor.isLowPowerModeEnabled());
  EXPECT_FALSE(monitor.isLowPowerModeEnabled());
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("power-profiles-daemon does not answer on the system bus")) << lines[0];
}

// The hold as the application composes it: the desktop's session first, then
// logind. Each row is a desktop as the user may have it.
TEST(SleepHoldPeer, TheHoldGoesWhereTheDesktopLooksAndEndsWithTheToken) {
  KV_REQUIRE_DBUSMOCK();
  const std::string reason(SchedulerTexts::copyingReason);
  const std::string app(kBundleIdentifier);
  const std::string noDesktop = "no desktop session answers on the session bus";
  struct Row {
    const char* name;
    bool portal;
    bool gnome;
    bool weakBlockLogind;
    std::vector<DesktopHold> portalHeld;
    std::vector<DesktopHold> gnomeHeld;
    std::vector<Inhibitor> logindHeld;
    std::vector<std::string> linePrefixes;  // for two holds in a row
  };
  const Inhibitor delay{"sleep", "Kelvane", reason, "delay"};
  const Row rows[] = {
      {"portalBeforeGnome", true, true, false, {{"", 4, reason}}, {}, {delay}, {}},
      {"gnomeWithoutPortal", false, true, false, {}, {{app, 4, reason}}, {delay}, {}},
      {"newerLogindWithoutDesktop", false, false, true, {}, {},
       {delay, {"idle:sleep", "Kelvane", reason, "block-weak"}}, {noDesktop}},
      {"logindOnly", false, false, false, {}, {}, {delay}, {noDesktop}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateBus peer;
    peer.exportAddress();
    peer.startTemplate("logind", "org.freedesktop.login1");
    if (row.portal) peer.startOwnTemplate("portal_inhibit.py", "org.freedesktop.portal.Desktop");
    if (row.gnome) peer.startOwnTemplate("gnome_session.py", "org.gnome.SessionManager");
    auto system = DBusConnection::open(DBusBusKind::system);
    auto session = DBusConnection::open(DBusBusKind::session);
    if (row.weakBlockLogind) addWeakBlockProperty(*system);
    auto log = std::make_shared<CapturingLog>();
    CombinedSleepAssertion hold({std::make_shared<SessionSleepAssertion>(session, KVLog::make(log, KVLog::power)),
                                 std::make_shared<LogindSleepAssertion>(system, KVLog::make(log, KVLog::power))});
    for (int run = 0; run < 2; ++run) {
      auto token = hold.begin(reason);
      if (row.portal) EXPECT_EQ(portalHolds(*session), row.portalHeld);
      if (row.gnome) EXPECT_EQ(gnomeHolds(*session), row.gnomeHeld);
      EXPECT_EQ(listInhibitors(*system), row.logindHeld);
      token->release();
      if (row.portal) EXPECT_TRUE(portalHolds(*session).empty());
      if (row.gnome) EXPECT_TRUE(gnomeHolds(*session).empty());
      EXPECT_TRUE(inhibitorsEndWithin(*system, 10s));
      token->release();  // once only
    }
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), row.linePrefixes.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(row.linePrefixes[i])) << lines[i];
  }
}

// In a container the bus may know logind but be unable to start it: that is
// "not there", said once, not a refusal logged at every run.
TEST_F(PowerAdaptersPeer, ALoginManagerThatCannotStartIsSaidOnce) {
  peer->addServiceThatCannotStart("org.freedesktop.login1");
  connect();
  LogindSleepAssertion assertion(bus, KVLog::make(log, KVLog::power));
  LogindSleepEvents source(bus, KVLog::make(log, KVLog::power));
  for (int run = 0; run < 3; ++run) assertion.begin(SchedulerTexts::copyingReason)->release();
  auto events = source.events();
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("systemd-logind does not answer on the system bus, so a run gets no time")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("systemd-logind does not answer on the system bus, so sleep and wake")) << lines[1];
}

// The bus restarts under the running adapters (a new daemon on the same
// address, the services started again): sleep, wake and power profile
// changes arrive again without anything being made anew, the profile is read
// again at once, and the next run takes its hold.
TEST_F(PowerAdaptersPeer, AdaptersCarryOnAfterTheBusRestarts) {
  peer->startTemplate("logind", "org.freedesktop.login1");
  peer->startTemplate("power_profiles_daemon", "net.hadess.PowerProfiles");
  connect();
  LogindSleepAssertion assertion(bus, KVLog::make(log, KVLog::power));
  LogindSleepEvents source(bus, KVLog::make(log, KVLog::power));
  PowerProfilesMonitor monitor(bus, KVLog::make(log, KVLog::power));
  auto events = source.events();
  auto changes = monitor.powerStateChanges();
  std::atomic<int> seen{0};
  auto consumer = Task<void>::spawn(loop.executor(), [changes, &seen]() -> Async<void> {
    while (co_await changes.next()) ++seen;
  });
  loop.poll();

  peer->restart();
  peer->startTemplate("logind", "org.freedesktop.login1");
  peer->startTemplate("power_profiles_daemon", "net.hadess.PowerProfiles");
  // Nobody calls: the subscriptions alone bring the connection back.
  ASSERT_TRUE(within(20s, [&] { return bus->reconnections() == 1; })) << bus->problem();
  loop.runUntil([&] { return seen.load() == 1; });
  EXPECT_EQ(seen.load(), 1);  // the catch-up read

  setPowerProperty(*bus, "ActiveProfile", "power-saver");
  loop.runUntil([&] { return seen.load() == 2; });
  EXPECT_TRUE(monitor.isLowPowerModeEnabled());
  emitPrepareForSleep(*bus, true);
  EXPECT_EQ(loop.run([events]() -> Async<std::optional<SleepEvent>> { co_return co_await events.next(); }),
            SleepEvent::willSleep);
  auto token = assertion.begin(SchedulerTexts::copyingReason);
  EXPECT_EQ(listInhibitors(*bus).size(), 1u);
  token->release();

  changes.cancel();
  loop.runUntil([&] { return consumer.isFinished(); });
  events.cancel();
  EXPECT_EQ(bus->activeSubscriptions(), 0u);
  EXPECT_TRUE(log->lines().empty()) << ::testing::PrintToString(log->lines());
}

}  // namespace
}  // namespace kv::test
