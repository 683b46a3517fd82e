// The power and sleep adapters against python-dbusmock's systemd-logind and
// power-profiles-daemon on a private bus.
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

#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/scheduler/LogindSleepAssertion.h"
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
    EXPECT_EQ(listInhibitors(*bus), (std::vector<Inhibitor>{{"idle:sleep", "Kelvane", reason, "block"}}));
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

}  // namespace
}  // namespace kv::test
