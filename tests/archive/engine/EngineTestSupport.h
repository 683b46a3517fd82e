/*
 * Builds, for each test, a fresh destination from the test's DestinationFactory and wraps it in a
 * FaultyDestination. Around it sit a manual clock, a capturing log, a fake photo source, a fake
 * metadata source and an in-memory catalog, all on one test loop. makeEngine puts an ArchiveEngine
 * over these shared parts and keeps it in `engine`; sync and verify then run that engine's
 * coroutine to completion on the loop and collect its reports in `progress`. The catalog helpers
 * run their queries through the same loop. readFile, digestOf and onShare go through `base`, so
 * faults set on `share` never affect what a test checks. TearDown releases `share` before it drops
 * the engine and catalog, then restores TZ.
 */
#pragma once
// An archive engine over the fake photo source, an in-memory catalog and a
// destination from destinationFactories() behind a FaultyDestination, on a
// test loop with a manual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "archive/ArchiveEngine.h"
#include "archive/Catalog.h"
#include "archive/Hashing.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/archive/DestinationFactory.h"
#include "tests/support/archive/DestinationFiles.h"
#include "tests/support/archive/FakePhotoSource.h"
#include "tests/support/archive/FaultyDestination.h"
#include "tests/support/archive/LocalFolderDestination.h"

namespace kv::test {

// Every report the engine made, safe to collect from any thread.
class ProgressLog {
 public:
  // The handler captures `this`, so this ProgressLog must outlive every run that was given it. The
  // lock lets reports arrive from any thread.
  ArchiveProgressHandler handler() {
    return [this](const ArchiveProgress& p) {
      std::lock_guard lock(mutex_);
      reports_.push_back(p);
    };
  }
  // Returns a copy taken under the lock, so a caller can walk it while later reports are still
  // being added.
  std::vector<ArchiveProgress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The phases in order, repeated phases collapsed.
  std::vector<ArchivePhase> phases() const {
    // Only neighbouring repeats collapse. For example, reports in phases enumerating, enumerating,
    // copying, enumerating give {enumerating, copying, enumerating}.
    std::vector<ArchivePhase> out;
    for (const auto& r : reports()) {
      if (out.empty() || out.back() != r.phase) out.push_back(r.phase);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ArchiveProgress> reports_;
};

// The kinds of asset a library of the tests holds, by index.
enum class FixtureKind { photo, video, livePhoto, edited, rawAlternate, editedLivePhoto };

// Parameterized by destination factory, so every TEST_P of a derived fixture runs once for each
// destination kind.
class EngineTestBase : public ::testing::TestWithParam<DestinationFactory> {
 protected:
  void SetUp() override {
    // The caller's TZ is kept here and put back in TearDown.
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    // UTC makes any local-time conversion in the engine give the same month folders on every
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    folder_ = makeTemporaryFolder("kelvane-engine");  // the local spool
    // `base` is the unwrapped destination, new for each test.
    base = GetParam().fresh();
    share = std::make_shared<FaultyDestination>(base);
    destination = share;
    // The clock starts at 1.7e9 Unix seconds, which is later than the creation date of every
    // fixture asset. It only moves when a test sets or advances it.
    clock = std::make_shared<ManualClock>(fromUnixSeconds(1'700'000'000.0));
    log = std::make_shared<CapturingLog>();
    source = std::make_shared<FakePhotoSource>(loop.executor(), clock.get());
    metadata = std::make_shared<FakeMetadataSource>();
    // The catalog lives in memory, so each test starts with an empty one. It is opened by running
    // the coroutine to completion on the loop.
    catalog = loop.run([&]() -> Async<std::shared_ptr<Catalog>> {
      co_return co_await Catalog::openInMemory(loop.executor());
    });
    // Four copies may run at once unless a test lowers this before its next makeEngine.
    options.concurrency = 4;
  }

  void TearDown() override {
    // `share` is released first. Then the engine and catalog are dropped, and the loop is polled
    // so that whatever their destruction queued gets to run.
    share->release();
    engine.reset();
    catalog.reset();
    loop.poll();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(folder_, ec);
    // Puts back the saved TZ, or unsets it if the process had none.
    if (savedTZ_) setenv("TZ", savedTZ_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

  // Built fresh on each call, so a tweak passed to makeEngine changes only that one engine. The
  // spool lies under the per-test temporary folder.
  ArchiveEngineServices services() {
    ArchiveEngineServices s;
    s.executor = loop.executor();
    s.clock = clock;
    s.log = KVLog::make(log, KVLog::archive);
    s.spoolDirectory = folder_ / "spool";
    return s;
  }

  // A fresh engine (as the pipeline makes one per run) with `tweak` applied
  // to the default services.
  std::shared_ptr<ArchiveEngine> makeEngine(const std::function<void(ArchiveEngineServices&)>& tweak = {},
                                            bool withMetadata = true) {
    auto s = services();
    if (tweak) tweak(s);
    // This replaces any earlier engine in `engine`, so later sync and verify calls use the newest
    // one. withMetadata=false passes no metadata source, and the engine then skips that phase.
    engine = ArchiveEngine::make(source, withMetadata ? metadata : nullptr, catalog, destination, options, s);
    return engine;
  }

  RunSummary sync(RunTrigger trigger = RunTrigger::manual) {
    // An engine is made only if none exists. Repeated sync calls without makeEngine therefore
    // reuse one engine.
    if (!engine) makeEngine();
    auto e = engine;
    auto handler = progress.handler();
    // The coroutine captures copies of the engine pointer and handler rather than `this`. loop.run
    // drives it to completion and returns its summary, or rethrows its error.
    return loop.run([e, trigger, handler]() -> Async<RunSummary> { co_return co_await e->sync(trigger, handler); });
  }

  // A sync that must fail; its error.
  std::exception_ptr failingSync() {
    try {
      sync();
    } catch (...) {
      // The error is returned, not rethrown, so the test can inspect it.
      return std::current_exception();
    }
    ADD_FAILURE() << "the sync did not fail";
    // A sync that returned normally records a test failure and yields null, so
    // EXPECT_TRUE(failingSync()) fails as well.
    return nullptr;
  }

  std::int64_t verify() {
    if (!engine) makeEngine();
    auto e = engine;
    auto handler = progress.handler();
    // Returns the count from verifyArchive. The tests compare it with the number of damaged
    // copies: 0 when everything is intact.
    return loop.run([e, handler]() -> Async<std::int64_t> { co_return co_await e->verifyArchive(handler); });
  }

  template <class F>
  auto run(F op) {
    // Runs any coroutine-returning callable to completion on the test loop.
    return loop.run(std::move(op));
  }

  ArchiveTotals totals() {
    return run([&]() -> Async<ArchiveTotals> { co_return co_await catalog->totals(); });
  }
  std::vector<ResourceRow> verifiedRows() {
    return run([&]() -> Async<std::vector<ResourceRow>> { co_return co_await catalog->verifiedResources(); });
  }
  std::vector<ResourceRow> pendingRows(Date at = fromUnixSeconds(4e9)) {
    // The default `at` of 4e9 Unix seconds lies far past the clock, so rows still waiting out a
    // back-off are listed too. The limit is one million rows.
    return run([&]() -> Async<std::vector<ResourceRow>> { co_return co_await catalog->pendingResources(at, 1'000'000); });
  }
  std::optional<ResourceRow> row(std::int64_t id) {
    return run([&]() -> Async<std::optional<ResourceRow>> { co_return co_await catalog->resource(id); });
  }
  // Every row of the catalog, in id order.
  std::vector<ResourceRow> allRows() {
    std::vector<ResourceRow> rows;
    // Ids are probed one by one from 1 up to twice the resource count plus 50, keeping those that
    // exist. With 12 resources, that probes ids 1 to 74.
    for (std::int64_t id = 1; id <= 2 * resourceCount + 50; ++id) {
      if (auto r = row(id)) rows.push_back(*r);
    }
    return rows;
  }

  // Adds `count` assets cycling through every kind, one per second from
  // March 2021 on, each resource with a few dozen bytes of its own.
  void addLibrary(int count, int firstIndex = 0) {
    // firstIndex lets a second call go on numbering (addLibrary(6, 24) gives indices 24 to 29), so
    // ids, stems and times do not repeat.
    for (int i = firstIndex; i < firstIndex + count; ++i) {
      // The kind cycles with the index: 0 photo, 1 video, 2 live photo, 3 edited, 4 raw alternate,
      // 5 edited live photo, then again from 6.
      const auto kind = static_cast<FixtureKind>(i % 6);
      const std::string stem = "IMG_" + std::to_string(1000 + i);
      // Asset i is created i hours after 1615000000 Unix seconds. Indices 0 to 23 span 23 hours.
      const Date created = addSeconds(fromUnixSeconds(1615000000.0), Seconds(i * 3600.0));
      const AssetKind assetKind = kind == FixtureKind::video ? AssetKind::video
                                  : (kind == FixtureKind::livePhoto || kind == FixtureKind::editedLivePhoto)
                                      ? AssetKind::livePhoto
                                      : AssetKind::photo;
      AssetRecord a = makeAsset("asset-" + std::to_string(i) + "/L0/001", created,
                                stem + (kind == FixtureKind::video ? ".MOV" : ".HEIC"), assetKind);
      a.albums = {"Album " + std::to_string(i % 3)};
      // Resource n of asset i gets 40 + (7i + n) % 90 bytes, so 40 to 129 bytes, seeded with 10i +
      // n. For example, i = 3 and n = 1 give 62 bytes with seed 31.
      auto content = [&](int n) { return patternBytes(40 + (i * 7 + n) % 90, static_cast<std::uint32_t>(i * 10 + n)); };
      std::vector<FakeResource> rs;
      rs.push_back(makeResource(a, ResourceType::original, a.originalFilename, content(0)));
      switch (kind) {
        case FixtureKind::photo:
        case FixtureKind::video:
          break;
        case FixtureKind::livePhoto:
          rs.push_back(makeResource(a, ResourceType::liveVideo, stem + ".MOV", content(1)));
          break;
        case FixtureKind::edited:
          rs.push_back(makeResource(a, ResourceType::edited, "IMG_E" + std::to_string(1000 + i) + ".JPG", content(1)));
          rs.push_back(makeResource(a, ResourceType::adjustmentData, "Adjustments.plist", content(2)));
          break;
        case FixtureKind::rawAlternate:
          rs.push_back(makeResource(a, ResourceType::rawAlternate, stem + ".DNG", content(1)));
          break;
        case FixtureKind::editedLivePhoto:
          rs.push_back(makeResource(a, ResourceType::liveVideo, stem + ".MOV", content(1)));
          rs.push_back(makeResource(a, ResourceType::edited, "IMG_E" + std::to_string(1000 + i) + ".HEIC", content(2)));
          rs.push_back(makeResource(a, ResourceType::editedLiveVideo, "IMG_E" + std::to_string(1000 + i) + ".MOV",
                                    content(3)));
          rs.push_back(makeResource(a, ResourceType::adjustmentData, "Adjustments.plist", content(4)));
          break;
      }
      // Counts every resource added, so tests can compare it with verified rows and summaries. Six
      // consecutive assets hold 1+1+2+3+2+5 = 14 resources.
      resourceCount += static_cast<int>(rs.size());
      ids.push_back(a.id);
      source->addAsset(a, std::move(rs));
    }
  }

  // A file of the destination, read (or digested) past the faults.
  std::string readFile(const std::string& path) { return readText(*base, path); }
  std::string digestOf(const std::string& path) { return Hashing::sha256(*base, path); }
  bool onShare(const std::string& path) { return exists(*base, path); }

  std::filesystem::path folder() const { return folder_; }

  TestLoop loop;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<CapturingLog> log;
  std::shared_ptr<FakePhotoSource> source;
  std::shared_ptr<FakeMetadataSource> metadata;
  std::shared_ptr<Catalog> catalog;
  std::shared_ptr<ArchiveEngine> engine;
  ArchiveEngineOptions options;
  ProgressLog progress;
  std::shared_ptr<DestinationFileSystem> base;    // the destination itself
  std::shared_ptr<FaultyDestination> share;       // over `base`, faults off until a test sets one
  std::shared_ptr<DestinationFileSystem> destination;  // what engines are made with: `share`
  std::vector<AssetID> ids;
  int resourceCount = 0;

 private:
  std::optional<std::string> savedTZ_;
  std::filesystem::path folder_;
};

}  // namespace kv::test
