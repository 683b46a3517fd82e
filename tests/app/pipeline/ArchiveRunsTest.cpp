// The engine options of a run are read from the user defaults when the run
// starts, so a changed copy worker count applies to the next run.
#include <gtest/gtest.h>

#include "app/pipeline/ArchiveRuns.h"
#include "tests/support/TestLoop.h"
#include "tests/support/app/MemoryUserDefaults.h"

namespace kv::test {
namespace {

TEST(ArchiveRuns, OptionsFollowTheStoredCopyWorkers) {
  TestLoop loop;
  auto defaults = std::make_shared<MemoryUserDefaults>();
  auto runs = ArchiveRuns::make({nullptr, nullptr, nullptr, defaults, loop.executor(), nullptr, {}, nullptr});

  ArchiveEngineOptions expected;
  expected.concurrency = 6;
  expected.metadataBatch = 200;
  expected.maxVerifyMismatches = 3;
  expected.stallTimeout = Seconds{300};
  expected.crawlWindow = Seconds{120};
  expected.crawlBytesPerSecond = 16'384;
  expected.maxConsecutiveDownloadFailures = 25;
  EXPECT_EQ(runs->currentOptions(), expected);

  const std::pair<nlohmann::json, int> rows[] = {{12, 12}, {2, 2}, {5, 6}, {0, 6}, {"8", 6}, {8.0, 8}, {4, 4}};
  for (const auto& [stored, concurrency] : rows) {
    defaults->set("copyWorkers", stored);
    EXPECT_EQ(runs->currentOptions().concurrency, concurrency) << stored.dump();
  }
}

}  // namespace
}  // namespace kv::test
