// Desktop notifications against python-dbusmock's notification daemon on a
// private session bus: what Notify receives, and that a notification of the
// same kind replaces the one before it.
#include <gtest/gtest.h>

#include <variant>

#include "platform/linux/app/SystemNotificationCenter.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TestLoop.h"
#include "tests/support/core/PrivateBus.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// One logged Notify call: app name, replaces id, icon, summary, body (the
// arrays and the timeout are not looked at).
struct NotifyCall {
  std::string app;
  std::uint32_t replaces = 0;
  std::string summary;
  std::string body;
  bool operator==(const NotifyCall&) const = default;
};

void PrintTo(const NotifyCall& c, std::ostream* os) {
  *os << "{" << c.app << ", " << c.replaces << ", " << c.summary << ", " << c.body << "}";
}

// The mock's log of Notify calls: a(tav).
std::vector<NotifyCall> notifyCalls(DBusConnection& bus) {
  std::vector<NotifyCall> calls;
  bus.call({"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
            "GetMethodCalls"},
           [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "Notify"); },
           [&](sd_bus_message* m) {
             int r = sd_bus_message_enter_container(m, 'a', "(tav)");
             while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "tav")) > 0) {
               std::uint64_t stamp = 0;
               if ((r = sd_bus_message_read(m, "t", &stamp)) < 0) return r;
               if ((r = sd_bus_message_enter_container(m, 'a', "v")) < 0) return r;
               std::vector<std::variant<std::monostate, std::string, std::uint32_t>> args;
               for (;;) {
                 char type = 0;
                 const char* contents = nullptr;
                 if ((r = sd_bus_message_peek_type(m, &type, &contents)) <= 0) break;
                 if (std::string_view(contents) == "s") {
                   const char* s = nullptr;
                   if ((r = sd_bus_message_read(m, "v", "s", &s)) < 0) return r;
                   args.emplace_back(std::string(s));
                 } else if (std::string_view(contents) == "u") {
                   std::uint32_t u = 0;
                   if ((r = sd_bus_message_read(m, "v", "u", &u)) < 0) return r;
                   args.emplace_back(u);
                 } else {
                   if ((r = sd_bus_message_skip(m, "v")) < 0) return r;
                   args.emplace_back(std::monostate{});
                 }
               }
               if (r < 0) return r;
               if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // av
               if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // (tav)
               if (args.size() != 8) return -EBADMSG;
               calls.push_back({std::get<std::string>(args[0]), std::get<std::uint32_t>(args[1]),
                                std::get<std::string>(args[3]), std::get<std::string>(args[4])});
             }
             return r < 0 ? r : sd_bus_message_exit_container(m);
           },
           5s);
  return calls;
}

class NotificationCenterPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_DBUSMOCK();
    peer = std::make_unique<PrivateBus>();
    peer->exportAddress();
    bus = DBusConnection::open(DBusBusKind::session);
    ASSERT_EQ(bus->problem(), "");
    center = std::make_shared<SystemNotificationCenter>(bus, KVLog::make(log, KVLog::notifications));
  }
  void TearDown() override {
    center.reset();
    bus.reset();
    peer.reset();
  }

  void add(NotificationRequest request) {
    loop.run([center = center, request]() -> Async<int> {
      co_await center->add(request);
      co_return 0;
    });
  }

  TestLoop loop;
  std::unique_ptr<PrivateBus> peer;
  std::shared_ptr<DBusConnection> bus;
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  std::shared_ptr<SystemNotificationCenter> center;
};

TEST_F(NotificationCenterPeer, ANotificationOfTheSameKindReplacesTheEarlierOne) {
  peer->startTemplate("notification_daemon", "org.freedesktop.Notifications");
  EXPECT_TRUE(loop.run([c = center]() -> Async<bool> { co_return co_await c->requestAuthorization({true, true}); }));

  add({"failing-24h", "Kelvane needs a hand", "Can't reach the Synology \u2014 is it turned on? I'll keep trying."});
  add({"share-full", "Your Synology is out of space", "The Synology is out of space (3 GB needed)."});
  add({"failing-24h", "Kelvane needs a hand", "The Synology didn't accept your login."});
  add({"share-full", "Your Synology is out of space", "The Synology is out of space."});

  // The mock hands out 1, 2, ... and answers a replacement with the id it
  // replaced.
  EXPECT_EQ(notifyCalls(*bus),
            (std::vector<NotifyCall>{
                {"Kelvane", 0, "Kelvane needs a hand", "Can't reach the Synology \u2014 is it turned on? I'll keep trying."},
                {"Kelvane", 0, "Your Synology is out of space", "The Synology is out of space (3 GB needed)."},
                {"Kelvane", 1, "Kelvane needs a hand", "The Synology didn't accept your login."},
                {"Kelvane", 2, "Your Synology is out of space", "The Synology is out of space."},
            }));
  EXPECT_TRUE(log->lines().empty()) << ::testing::PrintToString(log->lines());
}

TEST_F(NotificationCenterPeer, WithoutANotificationDaemonNothingIsShownAndThatIsSaidOnce) {
  EXPECT_FALSE(loop.run([c = center]() -> Async<bool> { co_return co_await c->requestAuthorization({true, true}); }));
  add({"share-full", "Your Synology is out of space", "The Synology is out of space."});
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("no notification service answers on the session bus")) << lines[0];
}

}  // namespace
}  // namespace kv::test
