// The engine options of a run are read from the user defaults when the run
// starts, so a changed copy worker count applies to the next run. A warm-up
// returns at once and scans on a thread of its own, once at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

TEST(ArchiveRuns, AWarmUpScansBesideTheCallerOnceAtATimeAndOpensTheCatalog) {
  TestLoop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> scans{0};
  std::atomic<bool> scanOnCaller{false};
  const auto caller = std::this_thread::get_id();
  int catalogOpens = 0;
  ArchiveRuns::Services services{nullptr, nullptr, nullptr, std::make_shared<MemoryUserDefaults>(), loop.executor(),
                                 nullptr, {}, nullptr};
  services.catalog = [&]() -> Async<std::shared_ptr<Catalog>> {
    ++catalogOpens;
    co_return nullptr;
  };
  services.warmUp = [&] {
    if (std::this_thread::get_id() == caller) scanOnCaller = true;
    ++scans;
    released.wait();
  };
  auto runs = ArchiveRuns::make(services);

  runs->warmUp();  // returns while the scan waits
  runs->warmUp();  // the first is still under way
  loop.runUntil([&] { return scans.load() == 1 && catalogOpens == 2; });
  release.set_value();
  // Once it has ended, the next warm-up scans again.
  for (int i = 0; i < 500 && scans.load() < 2; ++i) {
    runs->warmUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(scans.load(), 2);
  EXPECT_FALSE(scanOnCaller.load());
  loop.poll();
}

}  // namespace
}  // namespace kv::test
