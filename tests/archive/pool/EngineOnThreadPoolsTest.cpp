// The engine with real thread pools: its own executor (two threads) and a
// file executor, as the application runs it, so that cancellations and
// failures meet calls under way on other threads. Destinations from
// destinationFactories(), behind a FaultyDestination.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "archive/ArchiveEngine.h"
#include "archive/Catalog.h"
#include "core/async/Task.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/archive/DestinationFactory.h"
#include "tests/support/archive/DestinationFiles.h"
#include "tests/support/archive/FakePhotoSource.h"
#include "tests/support/archive/FaultyDestination.h"
#include "tests/support/archive/LocalFolderDestination.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::DestinationCall;

// Waits (really) until `done()`; false after `limit`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class EngineOnThreadPoolsTest : public ::testing::TestWithParam<test::DestinationFactory> {
 protected:
  void SetUp() override {
    base = GetParam().fresh();
    share = std::make_shared<test::FaultyDestination>(base);
    local = test::makeTemporaryFolder("kelvane-pool");
    catalog = run<std::shared_ptr<Catalog>>(
        [ex = pool.get_executor()]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(ex); });
  }

  void TearDown() override {
    share->release();
    joinFiles();
    engine.reset();
    catalog.reset();
    pool.join();
    std::filesystem::remove_all(local);
  }

  // Runs `body` as a task on the engine's pool and waits for it.
  template <class T, class F>
  T run(F body) {
    auto task = Task<T>::spawn(pool.get_executor(), std::move(body));
    EXPECT_TRUE(waitFor([&] { return task.isFinished(); })) << "the task did not end";
    return task.get();
  }

  // Photos of `bytes` bytes each, one hour apart.
  void addPhotos(int count, std::size_t bytes) {
    for (int i = 0; i < count; ++i) {
      const auto asset = test::makeAsset("photo-" + std::to_string(i) + "/L0/001",
                                         addSeconds(fromUnixSeconds(1'615'000'000.0), Seconds(3600.0 * i)),
                                         "IMG_" + std::to_string(2000 + i) + ".JPG");
      source->addAsset(asset, {test::makeResource(asset, ResourceType::original, asset.originalFilename,
                                                  test::patternBytes(bytes, static_cast<std::uint32_t>(i)))});
    }
  }

  // An engine whose file executor is a pool of `fileThreads` threads.
  std::shared_ptr<ArchiveEngine> makeEngine(int fileThreads) {
    joinFiles();
    files = std::make_unique<asio::thread_pool>(fileThreads);
    ArchiveEngineServices s;
    s.executor = pool.get_executor();
    s.fileExecutor = files->get_executor();
    s.clock = clock;
    s.log = KVLog::make(log, KVLog::archive);
    s.spoolDirectory = local / "spool";
    s.spoolChunk = 16 * 1024;
    engine = ArchiveEngine::make(source, nullptr, catalog, share, options, s);
    return engine;
  }

  Task<RunSummary> startSync(int fileThreads) {
    auto e = makeEngine(fileThreads);
    return Task<RunSummary>::spawn(pool.get_executor(), [e]() -> Async<RunSummary> {
      co_return co_await e->sync(RunTrigger::manual, nullptr);
    });
  }

  // Waits for every file call, also those nobody waits for any more.
  void joinFiles() {
    if (files) files->join();
  }

  std::vector<ResourceRow> rows() {
    return run<std::vector<ResourceRow>>([c = catalog]() -> Async<std::vector<ResourceRow>> {
      std::vector<ResourceRow> all = co_await c->pendingResources(fromUnixSeconds(4e9), 100'000);
      for (auto& r : co_await c->verifiedResources()) all.push_back(std::move(r));
      co_return all;
    });
  }
  std::size_t verifiedCount() {
    return run<std::size_t>([c = catalog]() -> Async<std::size_t> { co_return (co_await c->verifiedResources()).size(); });
  }
  std::optional<RunSummary> lastRun() {
    return run<std::optional<RunSummary>>(
        [c = catalog]() -> Async<std::optional<RunSummary>> { co_return (co_await c->totals()).lastRun; });
  }

  asio::thread_pool pool{2};
  std::unique_ptr<asio::thread_pool> files;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(fromUnixSeconds(1'700'000'000.0));
  std::shared_ptr<test::CapturingLog> log = std::make_shared<test::CapturingLog>();
  std::shared_ptr<test::FakePhotoSource> source = std::make_shared<test::FakePhotoSource>(pool.get_executor());
  std::shared_ptr<Catalog> catalog;
  std::shared_ptr<DestinationFileSystem> base;
  std::shared_ptr<test::FaultyDestination> share;
  std::shared_ptr<ArchiveEngine> engine;
  ArchiveEngineOptions options;
  std::filesystem::path local;
};

// Four workers share one file thread, so most file calls wait in its queue
// when the run is cancelled: the run ends cancelled, not as an unavailable
// share, the rows go back to pending without an attempt, and every
// temporary file is gone once the file thread has finished.
TEST_P(EngineOnThreadPoolsTest, ACancelledSyncEndsCancelledWhileFileCallsWaitForTheFileThread) {
  addPhotos(40, 96 * 1024);
  options.concurrency = 4;
  share->setHook([](DestinationCall call, const std::string&) {
    if (call == DestinationCall::write) std::this_thread::sleep_for(1ms);
  });
  auto task = startSync(1);
  ASSERT_TRUE(waitFor([&] { return share->count(DestinationCall::renameNoReplace) >= 3; }));
  task.cancel();
  ASSERT_TRUE(waitFor([&] { return task.isFinished(); }));
  RunSummary summary;
  ASSERT_NO_THROW(summary = task.get());
  EXPECT_EQ(summary.outcome, RunOutcome::cancelled);
  EXPECT_FALSE(log->contains("run stopped"));
  EXPECT_FALSE(log->contains("Destination unavailable"));
  joinFiles();
  for (const auto& r : rows()) {
    EXPECT_NE(r.state, ResourceState::copying) << r.relativePath;
    EXPECT_EQ(r.attempts, 0) << r.relativePath;
  }
  EXPECT_TRUE(test::partialFiles(*base).empty());
}

// A pause while a call hangs on the share (a close, or the move into
// place, that does not return): the run ends cancelled at once, the hung
// calls go on by themselves, and once they return no temporary file is left
// (a move that went through leaves its copy, which the next sync adopts).
TEST_P(EngineOnThreadPoolsTest, APauseWhileACallHangsReturnsAtOnceAndTheCallCleansUpAfterItself) {
  struct Case {
    const char* name;
    DestinationCall call;
    std::size_t placedAfterRelease;
  };
  const Case cases[] = {
      {"close", DestinationCall::close, 0},
      {"move into place", DestinationCall::renameNoReplace, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source = std::make_shared<test::FakePhotoSource>(pool.get_executor());
    catalog = run<std::shared_ptr<Catalog>>(
        [ex = pool.get_executor()]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(ex); });
    for (const auto& path : test::allFiles(*base)) base->remove(path);
    addPhotos(3, 40 * 1024);
    options.concurrency = 2;
    share->hang(c.call, ".partial");
    auto task = startSync(2);
    ASSERT_TRUE(waitFor([&] { return share->hangingNow() == 2; }));
    task.cancel();
    ASSERT_TRUE(waitFor([&] { return task.isFinished(); }, 20s)) << "the run waited for the hung share";
    EXPECT_EQ(share->hangingNow(), 2) << "the calls still hang";
    EXPECT_EQ(task.get().outcome, RunOutcome::cancelled);
    EXPECT_EQ(test::partialFiles(*base).size(), 2u);

    share->release();
    joinFiles();
    EXPECT_TRUE(test::partialFiles(*base).empty());
    EXPECT_EQ(test::allFiles(*base).size(), c.placedAfterRelease);
    for (const auto& r : rows()) {
      EXPECT_EQ(r.state, ResourceState::pending);
      EXPECT_EQ(r.attempts, 0);
    }
    auto next = startSync(2);
    ASSERT_TRUE(waitFor([&] { return next.isFinished(); }));
    EXPECT_EQ(next.get().outcome, RunOutcome::complete);
  }
}

// Several workers, one of which fails: a full share stops the others and
// the run (failed, shareFull); one file the share keeps failing while it
// answers only fails its own row.
TEST_P(EngineOnThreadPoolsTest, OneFailingWorkerAmongSeveral) {
  struct Case {
    const char* name;
    int code;
    RunOutcome outcome;
    bool runError;
  };
  const Case cases[] = {
      {"share full", ENOSPC, RunOutcome::failed, true},
      {"one bad file", EIO, RunOutcome::partial, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source = std::make_shared<test::FakePhotoSource>(pool.get_executor());
    catalog = run<std::shared_ptr<Catalog>>(
        [ex = pool.get_executor()]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(ex); });
    addPhotos(24, 64 * 1024);
    options.concurrency = 4;
    share->fail(DestinationCall::write, c.code, "IMG_2005.JPG", 2);
    auto task = startSync(4);
    ASSERT_TRUE(waitFor([&] { return task.isFinished(); }));
    std::optional<ZovarIviduvaError> error;
    try {
      task.get();
    } catch (const ZovarIviduvaError& err) {
      error = err;
    }
    joinFiles();
    share->clearFaults();
    EXPECT_EQ(error.has_value(), c.runError);
    if (error) EXPECT_EQ(error->kind(), ZovarIviduvaError::Case::shareFull);
    const auto summary = lastRun();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->outcome, c.outcome);
    if (!c.runError) EXPECT_EQ(verifiedCount(), 23u);
    for (const auto& r : rows()) EXPECT_NE(r.state, ResourceState::copying) << r.relativePath;
    EXPECT_TRUE(test::partialFiles(*base).empty());
    // Start the next case on an empty destination.
    for (const auto& path : test::allFiles(*base)) base->remove(path);
  }
}

// A verification cancelled while its checks are under way still handles
// the checks that had started, once they end.
TEST_P(EngineOnThreadPoolsTest, ACancelledVerificationStillHandlesTheChecksUnderWay) {
  addPhotos(8, 8 * 1024);
  options.concurrency = 4;
  // Every call on the destination, of the sync and of the verification,
  // runs on the file executor.
  std::atomic<int> elsewhere{0};
  share->setHook([this, &elsewhere](DestinationCall, const std::string&) {
    if (!files || !files->get_executor().running_in_this_thread()) ++elsewhere;
  });
  auto syncTask = startSync(4);
  ASSERT_TRUE(waitFor([&] { return syncTask.isFinished(); }));
  ASSERT_EQ(syncTask.get().outcome, RunOutcome::complete);
  auto verified = run<std::vector<ResourceRow>>(
      [c = catalog]() -> Async<std::vector<ResourceRow>> { co_return co_await c->verifiedResources(); });
  ASSERT_EQ(verified.size(), 8u);
  // The first four copies differ now, and reading them hangs.
  for (int i = 0; i < 4; ++i) {
    test::writeText(*base, verified[i].relativePath, "changed");
    share->hang(DestinationCall::openForReading, verified[i].relativePath);
  }
  auto e = makeEngine(4);
  auto task = Task<std::int64_t>::spawn(pool.get_executor(),
                                        [e]() -> Async<std::int64_t> { co_return co_await e->verifyArchive(nullptr); });
  ASSERT_TRUE(waitFor([&] { return share->hangingNow() == 4; }));
  task.cancel();
  std::this_thread::sleep_for(20ms);
  share->release();
  ASSERT_TRUE(waitFor([&] { return task.isFinished(); }));
  EXPECT_EQ(task.get(), 4);
  joinFiles();
  EXPECT_EQ(verifiedCount(), 4u);
  const auto summary = run<std::optional<RunSummary>>(
      [c = catalog]() -> Async<std::optional<RunSummary>> { co_return (co_await c->totals()).lastVerifyRun; });
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->outcome, RunOutcome::cancelled);
  EXPECT_EQ(summary->resourcesFailed, 4);
  share->setHook(nullptr);
  EXPECT_EQ(elsewhere.load(), 0);
}

// A verification cancelled while its checks hang on a share that does not
// answer ends after a moment, cancelled, without waiting for them and
// without re-queueing anything for them; the hung calls end on their own.
TEST_P(EngineOnThreadPoolsTest, ACancelledVerificationDoesNotWaitForChecksThatHang) {
  addPhotos(8, 8 * 1024);
  options.concurrency = 4;
  auto syncTask = startSync(4);
  ASSERT_TRUE(waitFor([&] { return syncTask.isFinished(); }));
  ASSERT_EQ(syncTask.get().outcome, RunOutcome::complete);
  share->hang(DestinationCall::openForReading);
  auto e = makeEngine(4);
  auto task = Task<std::int64_t>::spawn(pool.get_executor(),
                                        [e]() -> Async<std::int64_t> { co_return co_await e->verifyArchive(nullptr); });
  ASSERT_TRUE(waitFor([&] { return share->hangingNow() == 4; }));
  task.cancel();
  const bool graceStarted = waitFor([&] { return clock->sleeperCount() > 0; }, 5s);
  if (graceStarted) clock->advance(Seconds(1.0), [] {});
  const bool ended = graceStarted && waitFor([&] { return task.isFinished(); });
  share->release();
  joinFiles();
  ASSERT_TRUE(ended) << "the cancelled verification waited for the checks that hang";
  EXPECT_EQ(task.get(), 0);
  EXPECT_EQ(verifiedCount(), 8u);
  const auto summary = run<std::optional<RunSummary>>(
      [c = catalog]() -> Async<std::optional<RunSummary>> { co_return (co_await c->totals()).lastVerifyRun; });
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->outcome, RunOutcome::cancelled);
  EXPECT_EQ(summary->resourcesFailed, 0);
}

INSTANTIATE_TEST_SUITE_P(Destinations, EngineOnThreadPoolsTest, ::testing::ValuesIn(test::destinationFactories()),
                         test::destinationName);

}  // namespace
}  // namespace kv
