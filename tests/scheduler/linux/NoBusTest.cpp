// Without a system bus the power and sleep adapters answer inertly and say
// why once each: tokens that hold nothing, a flag that reads false, streams
// that stay open and silent (and subscribed, for a bus that comes later).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/scheduler/LogindSleepAssertion.h"
#include "platform/linux/scheduler/LogindSleepEvents.h"
#include "platform/linux/scheduler/PowerProfilesMonitor.h"
#include "tests/support/CapturingLog.h"

namespace kv::test {
namespace {

std::shared_ptr<DBusConnection> noBus() {
  auto nowhere = std::filesystem::temp_directory_path() / ("kv-no-bus-" + std::to_string(::getpid())) / "bus";
  return DBusConnection::openAddress("unix:path=" + nowhere.string());
}

TEST(PowerAdaptersWithoutBus, AnswerInertlyAndSayWhyOnceEach) {
  auto bus = noBus();
  ASSERT_FALSE(bus->problem().empty());
  auto log = std::make_shared<CapturingLog>();

  LogindSleepAssertion assertion(bus, KVLog::make(log, KVLog::power));
  for (int i = 0; i < 2; ++i) {
    auto token = assertion.begin("Kelvane is copying photos to the Synology");
    ASSERT_NE(token, nullptr);
    token->release();
  }

  PowerProfilesMonitor monitor(bus, KVLog::make(log, KVLog::power));
  EXPECT_FALSE(monitor.isLowPowerModeEnabled());
  EXPECT_FALSE(monitor.isLowPowerModeEnabled());
  auto changes = monitor.powerStateChanges();
  EXPECT_FALSE(changes.isTerminated());

  LogindSleepEvents source(bus, KVLog::make(log, KVLog::power));
  auto first = source.events();
  auto second = source.events();
  EXPECT_FALSE(first.isTerminated());
  EXPECT_FALSE(second.isTerminated());

  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("systemd-logind does not answer on the system bus, so a run gets no time to pause before sleep: "));
  EXPECT_TRUE(lines[1].starts_with("power-profiles-daemon does not answer on the system bus, so Low Power Mode reads as off: "));
  EXPECT_TRUE(lines[2].starts_with("systemd-logind does not answer on the system bus, so sleep and wake are not seen: "));
  for (const auto& e : log->entries()) EXPECT_EQ(e.category, "power");
  // Each open stream keeps its subscription until its consumer ends it.
  EXPECT_EQ(bus->activeSubscriptions(), 3u);
  changes.cancel();
  first.cancel();
  second.cancel();
  EXPECT_EQ(bus->activeSubscriptions(), 0u);
}

}  // namespace
}  // namespace kv::test
