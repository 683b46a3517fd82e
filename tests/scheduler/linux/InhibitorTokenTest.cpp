// The inhibitor token's release rules with a counting releaser: the
// descriptor goes to the releaser exactly once, whoever releases and however
// often, and a failing release is logged once with its code.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/scheduler/InhibitorToken.h"
#include "tests/support/CapturingLog.h"

namespace kv::test {
namespace {

enum class Step { release, destroy };

// One row per scenario. An empty `fd` means creating the inhibitor failed, so nothing may reach
// the releaser. `steps` run in order, `expectedCalls` counts the descriptors handed over, and
// `expectedLines` is the exact log.
struct Case {
  const char* name;
  std::optional<int> fd;
  int releaserResult;
  std::vector<Step> steps;
  int expectedCalls;
  std::vector<std::string> expectedLines;
};

class InhibitorTokenCases : public ::testing::TestWithParam<Case> {};

TEST_P(InhibitorTokenCases, ReleasesTheDescriptorOnce) {
  const Case& c = GetParam();
  auto log = std::make_shared<CapturingLog>();
  std::vector<int> released;
  // The token is held by a unique_ptr so that the destroy step can end it in the middle of a row.
  auto token = std::make_unique<InhibitorToken>(
      c.fd,
      [&](int fd) {
        released.push_back(fd);
        return c.releaserResult;
      },
      KVLog::make(log, KVLog::power));
  for (Step s : c.steps) {
    if (s == Step::release) token->release();
    if (s == Step::destroy) token.reset();
  }
  // Ends a token that the steps left alive. If a destroy step already ran, the pointer is null and
  // this does nothing.
  token.reset();
  EXPECT_EQ(static_cast<int>(released.size()), c.expectedCalls);
  // Every call must carry the row's descriptor. For rows with no descriptor `released` stays
  // empty, so `*c.fd` is never read.
  for (int fd : released) EXPECT_EQ(fd, *c.fd);
  EXPECT_EQ(log->lines(), c.expectedLines);
  // Any line that is logged must be an error in the power category.
  for (const auto& e : log->entries()) {
    EXPECT_EQ(e.level, LogLevel::error);
    EXPECT_EQ(e.category, "power");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InhibitorTokenCases,
    ::testing::Values(
        Case{"releaseTwice", 7, 0, {Step::release, Step::release}, 1, {}},
        Case{"releaseThenDestroy", 7, 0, {Step::release, Step::destroy}, 1, {}},
        Case{"droppedWithoutRelease", 7, 0, {Step::destroy}, 1, {}},
        Case{"creationFailedRelease", std::nullopt, 0, {Step::release, Step::release}, 0, {}},
        Case{"creationFailedDropped", std::nullopt, 0, {Step::destroy}, 0, {}},
        Case{"failingReleaseLoggedOnce", 7, -9, {Step::release, Step::release, Step::destroy}, 1,
             {"close of the Inhibit descriptor failed: -9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InhibitorToken, RacingReleasesEndTheInhibitorOnce) {
  std::atomic<int> calls{0};
  auto token = std::make_shared<InhibitorToken>(
      5,
      [&](int) {
        ++calls;
        return 0;
      },
      Logger());
  std::vector<std::thread> threads;
  // Eight threads race to release one shared token while it holds descriptor 5. The releaser must
  // run exactly once.
  for (int i = 0; i < 8; ++i) threads.emplace_back([token] { token->release(); });
  for (auto& t : threads) t.join();
  token.reset();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace kv::test
