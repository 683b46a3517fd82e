// Desktop notifications against python-dbusmock's notification daemon on a
// private session bus: what Notify receives, and that a notification of the
// same kind replaces the one before it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "platform/linux/app/SystemNotificationCenter.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TestLoop.h"
#include "tests/support/core/PrivateBus.h"

#include <thread>

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// One logged Notify call: app name, replaces id, summary, body.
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

// All of a logged Notify call: the above, the icon, the actions and the
// string hints.
struct NotifyDetails {
  NotifyCall call;
  std::string icon;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;
};

// The mock's log of Notify calls: a(tav), each av holding the eight
// arguments (s u s s s as a{sv} i).
std::vector<NotifyDetails> notifyDetails(DBusConnection& bus) {
  std::vector<NotifyDetails> calls;
  bus.call({"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
            "GetMethodCalls"},
           [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "Notify"); },
           [&](sd_bus_message* m) {
             int r = sd_bus_message_enter_container(m, 'a', "(tav)");
             while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "tav")) > 0) {
               std::uint64_t stamp = 0;
               NotifyDetails d;
               const char *app, *icon, *summary, *body;
               if ((r = sd_bus_message_read(m, "t", &stamp)) < 0) return r;
               if ((r = sd_bus_message_enter_container(m, 'a', "v")) < 0) return r;
               if ((r = sd_bus_message_read(m, "v", "s", &app)) < 0) return r;
               if ((r = sd_bus_message_read(m, "v", "u", &d.call.replaces)) < 0) return r;
               if ((r = sd_bus_message_read(m, "v", "s", &icon)) < 0) return r;
               if ((r = sd_bus_message_read(m, "v", "s", &summary)) < 0) return r;
               if ((r = sd_bus_message_read(m, "v", "s", &body)) < 0) return r;
               d.call.app = app;
               d.icon = icon;
               d.call.summary = summary;
               d.call.body = body;
               if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
               char** actions = nullptr;
               if ((r = sd_bus_message_read_strv(m, &actions)) < 0) return r;
               for (char** a = actions; a && *a; ++a) {
                 d.actions.emplace_back(*a);
                 std::free(*a);
               }
               std::free(actions);
               if ((r = sd_bus_message_exit_container(m)) < 0) return r;
               if ((r = sd_bus_message_enter_container(m, 'v', "a{sv}")) < 0) return r;
               if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
               while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
                 const char* key = nullptr;
                 if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
                 const char* contents = nullptr;
                 if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
                 if (std::string_view(contents) == "s") {
                   const char* value = nullptr;
                   if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
                   d.hints[key] = value;
                 } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
                   return r;
                 }
                 if ((r = sd_bus_message_exit_container(m)) < 0) return r;
               }
               if (r < 0) return r;
               if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // a{sv}
               if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // v
               if ((r = sd_bus_message_skip(m, "v")) < 0) return r;      // the timeout
               if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // av
               if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // (tav)
               calls.push_back(std::move(d));
             }
             return r < 0 ? r : sd_bus_message_exit_container(m);
           },
           5s);
  return calls;
}

std::vector<NotifyCall> notifyCalls(DBusConnection& bus) {
  std::vector<NotifyCall> out;
  for (auto& d : notifyDetails(bus)) out.push_back(d.call);
  return out;
}

// Makes the mock send a signal of the notification interface.
void emitNotificationSignal(DBusConnection& bus, const char* member, std::uint32_t id, const char* key) {
  bus.call({"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
            "EmitSignal"},
           [&](sd_bus_message* m) {
             const bool action = std::string_view(member) == "ActionInvoked";
             int r = sd_bus_message_append(m, "sss", "org.freedesktop.Notifications", member, action ? "us" : "uu");
             if (r < 0) return r;
             return action ? sd_bus_message_append(m, "av", 2, "u", id, "s", key)
                           : sd_bus_message_append(m, "av", 2, "u", id, "u", 2u);
           },
           {}, 5s);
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

class NotificationCenterPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_DBUSMOCK();
    peer = std::make_unique<PrivateBus>();
    peer->exportAddress();
    bus = DBusConnection::open(DBusBusKind::session);
    ASSERT_EQ(bus->problem(), "");
    center = std::make_shared<SystemNotificationCenter>(bus, KVLog::make(log, KVLog::notifications));
    idsFile = std::filesystem::temp_directory_path() / ("kv-notification-ids-" + std::to_string(::getpid()));
    std::filesystem::remove(idsFile);
  }
  void TearDown() override {
    center.reset();
    bus.reset();
    peer.reset();
    std::error_code ec;
    std::filesystem::remove(idsFile, ec);
  }

  std::shared_ptr<SystemNotificationCenter> installedCenter() {
    return std::make_shared<SystemNotificationCenter>(
        bus, KVLog::make(log, KVLog::notifications),
        SystemNotificationCenter::Options{idsFile, "net.kelvane.Kelvane"});
  }

  void add(NotificationRequest request, std::shared_ptr<SystemNotificationCenter> to = nullptr) {
    if (!to) to = center;
    loop.run([to, request]() -> Async<int> {
      co_await to->add(request);
      co_return 0;
    });
  }

  TestLoop loop;
  std::unique_ptr<PrivateBus> peer;
  std::shared_ptr<DBusConnection> bus;
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  std::shared_ptr<SystemNotificationCenter> center;
  std::filesystem::path idsFile;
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

TEST_F(NotificationCenterPeer, NotificationsNameKelvaneToTheDesktopAndAClickOpensIt) {
  struct Row {
    const char* name;
    std::string parameters;  // the mock's capabilities
    std::vector<std::string> actions;
  };
  const Row rows[] = {
      {"serverWithActions", R"({"capabilities": "body actions"})", {"default", "Open Kelvane"}},
      {"serverWithoutActions", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = bus->reconnections();
    peer->restart();
    peer->startTemplate("notification_daemon", "org.freedesktop.Notifications", row.parameters);
    ASSERT_TRUE(within(20s, [&] { return bus->reconnections() > before; })) << bus->problem();
    auto installed = installedCenter();
    std::atomic<int> opened{0};
    installed->setOpenHandler([&opened] { ++opened; });
    add({"initial-archive-complete", "Your photos are on your Synology",
         "All 12 photos are copied and every original verified."},
        installed);
    const auto details = notifyDetails(*bus);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].call.app, "Kelvane");
    EXPECT_EQ(details[0].icon, "net.kelvane.Kelvane");
    EXPECT_EQ(details[0].actions, row.actions);
    EXPECT_EQ(details[0].hints, (std::map<std::string, std::string>{{"desktop-entry", "net.kelvane.Kelvane"},
                                                                     {"sound-name", "message-new-instant"}}));
    // The mock gave id 1. Only a click on ours opens Kelvane.
    emitNotificationSignal(*bus, "ActionInvoked", 7, "default");
    emitNotificationSignal(*bus, "ActionInvoked", 1, "archive");
    EXPECT_EQ(opened.load(), 0);
    emitNotificationSignal(*bus, "ActionInvoked", 1, "default");
    EXPECT_EQ(opened.load(), 1);
  }
}

TEST_F(NotificationCenterPeer, AReplacedIdOutlivesARestartOfKelvaneButNotACloseOrAnotherServer) {
  peer->startTemplate("notification_daemon", "org.freedesktop.Notifications");
  add({"failing-24h", "Kelvane needs a hand", "The Synology didn't accept your login."}, installedCenter());
  add({"share-full", "Your Synology is out of space", "The Synology is out of space."}, installedCenter());

  // A new start of Kelvane replaces the one still shown.
  auto next = installedCenter();
  add({"failing-24h", "Kelvane needs a hand", "Can't reach the Synology \u2014 is it turned on? I'll keep trying."}, next);
  // The user dismisses the out-of-space notice: its id is not used again.
  bus->call({"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
             "CloseNotification"},
            [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 2); }, {}, 5s);
  add({"share-full", "Your Synology is out of space", "The Synology is out of space (3 GB needed)."},
      installedCenter());
  auto calls = notifyCalls(*bus);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].replaces, 1u);
  EXPECT_EQ(calls[3].replaces, 0u);

  // A new session bus, a new server: its ids are its own. The connection
  // comes back by itself (the center listens for clicks).
  peer->restart();
  peer->startTemplate("notification_daemon", "org.freedesktop.Notifications");
  ASSERT_TRUE(within(20s, [&] { return bus->reconnections() == 1; })) << bus->problem();
  add({"failing-24h", "Kelvane needs a hand", "The Synology didn't accept your login."}, next);
  calls = notifyCalls(*bus);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_TRUE(log->lines().empty()) << ::testing::PrintToString(log->lines());
}

}  // namespace
}  // namespace kv::test
