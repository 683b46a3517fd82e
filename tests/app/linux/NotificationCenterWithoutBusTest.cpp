// Without a session bus the notification centre answers inertly and says why
// once: no permission, notifications dropped without an error.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/app/SystemNotificationCenter.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TestLoop.h"

namespace kv::test {
namespace {

TEST(NotificationCenterWithoutBus, AnswersInertlyAndSaysWhyOnce) {
  auto nowhere = std::filesystem::temp_directory_path() / ("kv-no-bus-" + std::to_string(::getpid())) / "bus";
  auto bus = DBusConnection::openAddress("unix:path=" + nowhere.string());
  auto log = std::make_shared<CapturingLog>();
  auto center = std::make_shared<SystemNotificationCenter>(bus, KVLog::make(log, KVLog::notifications));
  TestLoop loop;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(loop.run([center]() -> Async<bool> { co_return co_await center->requestAuthorization({true, true}); }));
    loop.run([center]() -> Async<int> {
      co_await center->add({"share-full", "Your Synology is out of space", "The Synology is out of space."});
      co_return 0;
    });
  }
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("no notification service answers on the session bus")) << lines[0];
  EXPECT_EQ(log->entries()[0].category, "notifications");
}

}  // namespace
}  // namespace kv::test
