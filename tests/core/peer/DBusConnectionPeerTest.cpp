// The D-Bus connection across the end and the return of its bus: a private
// dbus-daemon that the test stops and starts again on the same address.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/linux/core/DBusConnection.h"
#include "tests/support/core/PrivateBus.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// The bus daemon's id: a new daemon has a new one.
std::string busId(DBusConnection& bus) {
  std::string id;
  bus.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}, {},
           [&](sd_bus_message* m) {
             const char* s = nullptr;
             if (int r = sd_bus_message_read(m, "s", &s); r < 0) return r;
             id = s;
             return 0;
           },
           5s);
  return id;
}

// A new connection makes the bus announce its name (NameOwnerChanged), a
// signal that every subscriber to it sees.
void announceANewName(const std::string& address) {
  auto other = DBusConnection::openAddress(address);
  busId(*other);
}

template <typename F>
bool within(std::chrono::seconds limit, F done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class DBusConnectionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_DBUSMOCK();
    peer = std::make_unique<PrivateBus>();
  }
  std::unique_ptr<PrivateBus> peer;
};

TEST_F(DBusConnectionPeer, TheNextCallAfterTheBusRestartsReconnects) {
  auto bus = DBusConnection::openAddress(peer->address());
  const std::string first = busId(*bus);
  ASSERT_FALSE(first.empty());

  peer->restart();
  // The first call finds the connection dropped and makes a new one.
  const std::string second = busId(*bus);
  EXPECT_NE(second, first);
  EXPECT_EQ(bus->reconnections(), 1u);
  EXPECT_EQ(bus->problem(), "");
}

TEST_F(DBusConnectionPeer, WhileTheBusIsAwayCallsFailSayingWhyAndTriesWaitTheirTurn) {
  struct Row {
    const char* name;
    std::chrono::milliseconds firstDelay;
    bool answersOnceBack;
  };
  // With no wait, the call after the bus is back reconnects; with a long one,
  // the failed try while it was away holds further tries off.
  const Row rows[] = {{"noWait", 0ms, true}, {"longWait", 3'600'000ms, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A drop allows a try at once; each failed try waits `firstDelay`.
    auto bus = DBusConnection::openAddress(peer->address(), {row.firstDelay, row.firstDelay, 0ms});
    busId(*bus);
    peer->stopBus();
    try {
      busId(*bus);
      ADD_FAILURE() << "a call without a bus succeeded";
    } catch (const DBusError& e) {
      EXPECT_TRUE(e.unreachable()) << e.what();
      EXPECT_NE(std::string(e.what()).find("no bus at " + peer->address()), std::string::npos) << e.what();
    }
    peer->startBus();
    if (row.answersOnceBack) {
      EXPECT_NO_THROW(busId(*bus));
      EXPECT_EQ(bus->reconnections(), 1u);
    } else {
      EXPECT_THROW(busId(*bus), DBusError);
      EXPECT_EQ(bus->reconnections(), 0u);
    }
  }
}

TEST_F(DBusConnectionPeer, SubscriptionsComeBackOnTheirOwnAndSayTheyDid) {
  // Quick retries: the test waits for the connection's own thread.
  auto bus = DBusConnection::openAddress(peer->address(), {20ms, 200ms, 5000ms});
  std::atomic<int> signals{0};
  std::atomic<int> caughtUp{0};
  // NameOwnerChanged from the bus itself: a signal any new connection causes.
  auto subscription = bus->subscribe(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", {}},
      [&](sd_bus_message*) {
        ++signals;
        return 0;
      },
      [&] { ++caughtUp; });
  announceANewName(peer->address());
  ASSERT_TRUE(within(10s, [&] { return signals.load() > 0; }));

  peer->restart();
  ASSERT_TRUE(within(20s, [&] { return bus->reconnections() == 1; })) << bus->problem();
  EXPECT_EQ(caughtUp.load(), 1);
  const int before = signals.load();
  announceANewName(peer->address());
  EXPECT_TRUE(within(10s, [&] { return signals.load() > before; }));

  subscription.reset();
  EXPECT_EQ(bus->activeSubscriptions(), 0u);
}

TEST_F(DBusConnectionPeer, ASubscriptionTakenWithoutABusDeliversOnceItComes) {
  peer->stopBus();
  auto bus = DBusConnection::openAddress(peer->address(), {20ms, 200ms, 5000ms});
  ASSERT_NE(bus->problem(), "");
  std::atomic<int> signals{0};
  std::atomic<int> caughtUp{0};
  auto subscription = bus->subscribe(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", {}},
      [&](sd_bus_message*) {
        ++signals;
        return 0;
      },
      [&] { ++caughtUp; });
  EXPECT_EQ(bus->activeSubscriptions(), 1u);
  peer->startBus();
  ASSERT_TRUE(within(20s, [&] { return bus->problem().empty() && caughtUp.load() == 1; })) << bus->problem();
  // Never connected before: this was its first connection, not a return.
  EXPECT_EQ(bus->reconnections(), 0u);
  announceANewName(peer->address());
  EXPECT_TRUE(within(10s, [&] { return signals.load() > 0; }));
}

}  // namespace
}  // namespace kv::test
