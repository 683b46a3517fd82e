// The resource copier against the fake photo source, an in-memory catalog
// and a destination from destinationFactories() (a local folder here; the
// SMB share's executable runs the same suite), behind a FaultyDestination.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <system_error>
#include <thread>

#include "archive/Catalog.h"
#include "archive/CatalogError.h"
#include "archive/Hashing.h"
#include "archive/ResourceCopier.h"
#include "archive/Sha256.h"
#include "archive/ZovarIviduvaError.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/archive/DestinationFactory.h"
#include "tests/support/archive/DestinationFiles.h"
#include "tests/support/archive/FakePhotoSource.h"
#include "tests/support/archive/FaultyDestination.h"
#include "tests/support/archive/LocalFolderDestination.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::DataBehaviour;
using test::DestinationCall;
using test::patternBytes;
using test::readText;
using test::writeBytes;
using test::writeText;

// Turns bytes into a string, so content comparisons print readably when they fail.
std::string text(const ByteChunk& b) { return std::string(b.begin(), b.end()); }

// The suite is parameterised by destination factory. The copier always talks to share, a
// FaultyDestination over base, which records and can fault each call. Tests seed and read files
// through base directly, so their own calls are neither counted nor faulted.
class ResourceCopierTest : public ::testing::TestWithParam<test::DestinationFactory> {
 protected:
  void SetUp() override {
    base = GetParam().fresh();
    share = std::make_shared<test::FaultyDestination>(base);
    local = test::makeTemporaryFolder("kelvane-copier");
    spoolDirectory = local / "tmp" / "Kelvane-spool";
    catalog = loop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(loop.executor()); });
  }

  void TearDown() override {
    share->release();
    // Whatever a copy ended with, it left no temporary file and no spool file.
    for (const auto& path : test::partialFiles(*base)) ADD_FAILURE() << "left behind: " << path;
    if (fs::exists(spoolDirectory)) {
      for (const auto& entry : fs::directory_iterator(spoolDirectory)) ADD_FAILURE() << "left behind: " << entry.path();
    }
    catalog.reset();
    fs::remove_all(local);
  }

  // A 4,096-byte spool chunk makes even small contents take several writes. Logs go to logSink
  // under the archive category, for the log assertions.
  ResourceCopier copier() {
    ResourceCopier c;
    c.source = source;
    c.destination = share;
    c.catalog = catalog;
    c.meter = meter;
    c.spoolDirectory = spoolDirectory;
    c.spoolChunk = 4096;
    c.clock = clock;
    c.log = KVLog::make(logSink, KVLog::archive);
    return c;
  }

  // A pending catalog row for a new asset whose one resource holds `content`.
  ResourceRow addResource(const std::string& name, ByteChunk content, Catalog* into = nullptr) {
    // Every asset gets the same June 2024 date, so its row's path falls under "2024/06/". Later
    // checks and the temporary-name regex rely on this.
    const auto asset = test::makeAsset("asset-" + name, fromUnixSeconds(1'717'200'000.0), name);  // June 2024
    auto resource = test::makeResource(asset, ResourceType::original, name, std::move(content));
    source->addAsset(asset, {resource});
    Catalog* cat = into ? into : catalog.get();
    return loop.run([&]() -> Async<ResourceRow> {
      co_await cat->upsertAssets({asset});
      co_await cat->recordResources(asset.id, {resource.descriptor});
      // The catalog also returns rows added earlier in the same test, hence the match on assetID.
      for (auto& row : co_await cat->pendingResources(fromUnixSeconds(1e12), 1000))
        if (row.assetID == asset.id) co_return row;
      throw std::runtime_error("no row");
    });
  }

  // The copier and row are moved or copied into the coroutine's lambda, so they outlive the
  // caller's arguments.
  Task<CopyOutcome> start(ResourceCopier c, ResourceRow row) {
    return Task<CopyOutcome>::spawn(loop.executor(), [c = std::move(c), row]() -> Async<CopyOutcome> {
      co_return co_await c.copy(row);
    });
  }
  CopyOutcome copy(ResourceCopier c, ResourceRow row) {
    auto task = start(std::move(c), std::move(row));
    loop.runUntil([&] { return task.isFinished(); });
    // get rethrows whatever the copy threw, so runError and the try blocks see the copier's own
    // errors.
    return task.get();
  }
  ResourceRow stored(std::int64_t id) {
    // Dereferences without a check: the id must be in the catalog.
    return *loop.run([&]() -> Async<std::optional<ResourceRow>> { co_return co_await catalog->resource(id); });
  }
  // Records the row as verified with the given digest and its byte count. The owned-file tests use
  // this so that a file at the target is one the catalog already holds.
  void markVerified(const ResourceRow& row, const std::string& sha) {
    loop.run([&]() -> Async<void> {
      co_await catalog->updateState(*row.id, ResourceState::verified, sha, row.bytes, clock->now(), std::nullopt);
    });
  }
  // The names the catalog hands out for `name` after the first, learnt
  // from a twin catalog.
  std::vector<std::string> namesFor(const std::string& name, const ByteChunk& content, int relocations) {
    // A twin catalog gets the same name and date and so hands out the same first path, which
    // NineForeignFilesEndTheRun asserts. Each relocate then yields the next name after the last
    // one, leaving the main catalog's row untouched. With relocations = 9 there are ten names.
    auto twin =
        loop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(loop.executor()); });
    auto twinRow = addResource(name, content, twin.get());
    std::vector<std::string> names{twinRow.relativePath};
    for (int i = 0; i < relocations; ++i)
      names.push_back(
          loop.run([&]() -> Async<std::string> { co_return co_await twin->relocate(*twinRow.id, names.back()); }));
    return names;
  }
  // Paths the copier opened for reading, in call order. These show which files it compared or read
  // back.
  std::vector<std::string> opened() const {
    std::vector<std::string> paths;
    for (const auto& c : share->calls())
      if (c.call == DestinationCall::openForReading) paths.push_back(c.path);
    return paths;
  }

  // Members are initialised in declaration order: loop comes before source and catalog, which use
  // its executor, and clock comes before source and meter.
  test::TestLoop loop;
  std::shared_ptr<DestinationFileSystem> base;
  std::shared_ptr<test::FaultyDestination> share;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<test::CapturingLog> logSink = std::make_shared<test::CapturingLog>();
  std::shared_ptr<test::FakePhotoSource> source = std::make_shared<test::FakePhotoSource>(loop.executor(), clock.get());
  std::shared_ptr<TransferMeter> meter = std::make_shared<TransferMeter>(clock->now());
  std::shared_ptr<Catalog> catalog;
  fs::path local, spoolDirectory;
};

// Returns the caught error. If nothing is thrown it records a failure and returns a placeholder,
// so the caller's checks still run.
ZovarIviduvaError runError(const std::function<void()>& f) {
  try {
    f();
  } catch (const ZovarIviduvaError& e) {
    return e;
  }
  ADD_FAILURE() << "no ZovarIviduvaError";
  return ZovarIviduvaError::photosAccessDenied();
}

TEST_P(ResourceCopierTest, CopiesProvesAndPlacesTheFile) {
  const auto content = patternBytes(50'000, 1);
  const auto row = addResource("IMG_0001.HEIC", content);
  const auto outcome = copy(copier(), row);
  // The last argument is false for a fresh copy, against true in the tests where an identical file
  // already at the target is adopted.
  EXPECT_EQ(outcome, CopyOutcome::verified(sha256Hex(content), 50'000, false));
  EXPECT_EQ(readText(*base, row.relativePath), text(content));
  EXPECT_EQ(share->count(DestinationCall::flush), 1) << "the server holds every byte before the read-back";
  const auto rates = meter->snapshot(clock->now());
  EXPECT_EQ(rates.downloadedBytes, 50'000);
  EXPECT_EQ(rates.uploadedBytes, 50'000);
  const auto asked = source->requestedResources();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].originalFilename, "IMG_0001.HEIC");
  EXPECT_EQ(asked[0].uti, "");
  EXPECT_EQ(asked[0].expectedBytes, 50'000);
  // The source was asked exactly once, with the network allowed.
  EXPECT_EQ(source->allowNetworkFlags(), std::vector<bool>{true});
}

// Every call that can hang on the share (stat, folders, open, write, close,
// read-back, rename) runs on the file executor, none on the caller's thread.
TEST_P(ResourceCopierTest, EveryCallOnTheShareRunsOnTheFileExecutorWhenGiven) {
  // A two-thread pool serves as the file executor. The hook counts each share call by whether it
  // ran on the loop's thread.
  asio::thread_pool pool(2);
  auto c = copier();
  c.fileExecutor = pool.get_executor();
  std::atomic<int> onLoop{0}, offLoop{0};
  const auto loopThread = std::this_thread::get_id();
  share->setHook([&](DestinationCall, const std::string&) {
    ++(std::this_thread::get_id() == loopThread ? onLoop : offLoop);
  });
  const auto content = patternBytes(20'000, 2);
  const auto row = addResource("IMG_0002.JPG", content);
  EXPECT_EQ(copy(c, row), CopyOutcome::verified(sha256Hex(content), 20'000, false));
  // Joining the pool waits for any of its work still running before the counters are read.
  pool.join();
  EXPECT_EQ(share->count(DestinationCall::write), 5);  // 20,000 bytes in 4,096-byte spool chunks
  EXPECT_EQ(onLoop.load(), 0);
  // 20,000 bytes need five writes (4 × 4,096 = 16,384, plus 3,616), and the other share calls of
  // the copy come on top of them.
  EXPECT_GE(offLoop.load(), 12);
  // The hook captures local counters by reference, so it is removed before they go out of scope.
  share->setHook(nullptr);
}

// A default ResourceRow has no id, so the copy ends with CatalogError unknownResource, reported
// with id -1.
TEST_P(ResourceCopierTest, RowWithoutIdentifierIsAnUnknownResource) {
  ResourceRow row;
  row.relativePath = "2024/06/x.jpg";
  auto task = start(copier(), row);
  loop.runUntil([&] { return task.isFinished(); });
  try {
    task.get();
    FAIL();
  } catch (const CatalogError& e) {
    EXPECT_EQ(e.kind(), CatalogError::Case::unknownResource);
    EXPECT_EQ(e.resourceID(), -1);
  }
}

TEST_P(ResourceCopierTest, IdenticalFileAtTheTargetIsAdoptedWithoutWriting) {
  const auto content = patternBytes(10'000, 3);
  const auto row = addResource("IMG_0003.HEIC", content);
  test::writeBytes(*base, row.relativePath, content);
  // Comparing stat before and after shows the adopted file was not touched.
  const auto before = base->stat(row.relativePath);
  EXPECT_EQ(copy(copier(), row), CopyOutcome::verified(sha256Hex(content), 10'000, true));
  EXPECT_EQ(share->count(DestinationCall::createExclusive), 0);
  EXPECT_EQ(share->count(DestinationCall::write), 0);
  EXPECT_EQ(base->stat(row.relativePath), before);
  EXPECT_EQ(meter->snapshot(clock->now()).uploadedBytes, 0);
}

TEST_P(ResourceCopierTest, OwnedDifferentFileIsReplacedAtomically) {
  // The row is marked verified with the digest of "old bytes", which makes the file at the target
  // the catalog's own. The source then hands out 17 new bytes ("new bytes, longer").
  const auto row = addResource("IMG_0004.HEIC", bytesOf("old bytes"));
  markVerified(row, sha256Hex(std::string_view("old bytes")));
  writeText(*base, row.relativePath, "old bytes");
  source->setContent(row.assetID, ResourceType::original, bytesOf("new bytes, longer"));
  const auto outcome = copy(copier(), row);
  EXPECT_EQ(outcome, CopyOutcome::verified(sha256Hex(std::string_view("new bytes, longer")), 17, false));
  EXPECT_EQ(readText(*base, row.relativePath), "new bytes, longer");
  EXPECT_EQ(stored(*row.id).relativePath, row.relativePath);
  // One rename onto the old file; it is never removed or written in place.
  int renames = 0;
  for (const auto& c : share->calls()) {
    if (c.call == DestinationCall::rename) {
      ++renames;
      // FaultyDestination records a rename as "from -> to".
      EXPECT_EQ(c.path, row.relativePath + ".partial -> " + row.relativePath);
    }
    EXPECT_FALSE(c.call == DestinationCall::remove && c.path == row.relativePath);
    EXPECT_FALSE(c.call == DestinationCall::createExclusive && c.path == row.relativePath);
  }
  EXPECT_EQ(renames, 1);
}

// Nothing in the catalog vouches for the file at the target, so a file with other bytes is
// foreign. It stays, and the row moves to another name.
TEST_P(ResourceCopierTest, ForeignFileIsLeftAloneAndTheRowRelocated) {
  const auto row = addResource("IMG_0005.HEIC", bytesOf("ours"));
  writeText(*base, row.relativePath, "someone else's");
  const auto outcome = copy(copier(), row);
  EXPECT_EQ(outcome, CopyOutcome::verified(sha256Hex(std::string_view("ours")), 4, false));
  EXPECT_EQ(readText(*base, row.relativePath), "someone else's");
  const auto moved = stored(*row.id);
  EXPECT_NE(moved.relativePath, row.relativePath);
  EXPECT_EQ(readText(*base, moved.relativePath), "ours");
}

TEST_P(ResourceCopierTest, NineForeignFilesEndTheRun) {
  const auto content = bytesOf("ours");
  const auto row = addResource("IMG_0006.HEIC", content);
  // Ten names: the row's own path and nine relocations. Foreign files fill the first nine.
  const auto names = namesFor("IMG_0006.HEIC", content, 9);
  ASSERT_EQ(names[0], row.relativePath);
  for (int i = 0; i < 9; ++i) writeText(*base, names[i], "foreign " + std::to_string(i));

  const auto error = runError([&] { copy(copier(), row); });
  EXPECT_EQ(error.kind(), ZovarIviduvaError::Case::destinationUnavailable);
  EXPECT_EQ(error.text(), "8 foreign files occupy the names for " + row.relativePath + "; try again later");
  // The row already points at the tenth name when the run ends, yet nothing was written there.
  EXPECT_EQ(stored(*row.id).relativePath, names[9]);
  EXPECT_FALSE(test::exists(*base, names[9]));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(readText(*base, names[i]), "foreign " + std::to_string(i));
}

// Eight names are occupied, and the ninth, names[8], is free and receives the copy.
TEST_P(ResourceCopierTest, EightForeignFilesStillLeaveRoomForTheCopy) {
  const auto content = bytesOf("ours");
  const auto row = addResource("IMG_0007.HEIC", content);
  const auto names = namesFor("IMG_0007.HEIC", content, 8);
  for (int i = 0; i < 8; ++i) writeText(*base, names[i], "foreign");
  EXPECT_EQ(copy(copier(), row).kind, CopyOutcome::Case::verified);
  EXPECT_EQ(stored(*row.id).relativePath, names[8]);
  EXPECT_EQ(readText(*base, names[8]), "ours");
}

// The hook refuses only the opening of the target, so the copier cannot compare it. The row was
// marked verified, yet the copy is still relocated.
TEST_P(ResourceCopierTest, UnreadableFileAtTheTargetIsTreatedAsForeignEvenWhenOwned) {
  const auto row = addResource("IMG_0008.HEIC", bytesOf("ours"));
  markVerified(row, sha256Hex(std::string_view("ours")));
  writeText(*base, row.relativePath, "locked");
  // Only the target itself: the read-back of the relocated copy must work.
  share->setHook([target = row.relativePath](DestinationCall call, const std::string& path) {
    if (call == DestinationCall::openForReading && path == target)
      throw std::system_error(EACCES, std::generic_category(), "open " + path);
  });
  EXPECT_EQ(copy(copier(), row).kind, CopyOutcome::Case::verified);
  EXPECT_EQ(readText(*base, row.relativePath), "locked");
  EXPECT_NE(stored(*row.id).relativePath, row.relativePath);
  share->setHook(nullptr);
}

TEST_P(ResourceCopierTest, ShareGoneWhileComparingTheTargetEndsTheRun) {
  const auto row = addResource("IMG_0009.HEIC", bytesOf("ours"));
  writeText(*base, row.relativePath, "whatever");
  // The hook calls back into the share it is installed on, through a raw pointer.
  auto* faulty = share.get();
  share->setHook([faulty, target = row.relativePath](DestinationCall call, const std::string& path) {
    // Opening the target kills the share with ENOTCONN, so the run ends as unavailable and the row
    // keeps its path.
    if (call == DestinationCall::openForReading && path == target) faulty->goDead(ENOTCONN);
  });
  const auto error = runError([&] { copy(copier(), row); });
  EXPECT_EQ(error.kind(), ZovarIviduvaError::Case::destinationUnavailable);
  EXPECT_EQ(stored(*row.id).relativePath, row.relativePath);
  share->clearFaults();
}

TEST_P(ResourceCopierTest, FileAppearingBeforeTheMoveIsComparedAndAdoptedWhenIdentical) {
  const auto content = bytesOf("same bytes");
  const auto row = addResource("IMG_0010.HEIC", content);
  auto b = base;
  // When the copier opens its .partial file for the read-back and the target is still absent, the
  // hook writes identical bytes at the target. The final move then finds the name taken, and the
  // copier compares and adopts (true).
  share->setHook([b, target = row.relativePath](DestinationCall call, const std::string& path) {
    if (call == DestinationCall::openForReading && path == target + ".partial" && !b->stat(target))
      writeText(*b, target, "same bytes");
  });
  EXPECT_EQ(copy(copier(), row), CopyOutcome::verified(sha256Hex(std::string_view("same bytes")), 10, true));
  // One data request shows the copier compared with the digest it already had, without downloading
  // again.
  EXPECT_EQ(source->dataRequests(), 1);  // the digest was already known
  share->setHook(nullptr);
}

// A leftover file at the temporary name is replaced. The only file opened for reading is the
// copier's own .partial, so the stale content is never read.
TEST_P(ResourceCopierTest, StalePartialFileIsReplaced) {
  const auto row = addResource("IMG_0011.HEIC", bytesOf("fresh"));
  writeText(*base, row.relativePath + ".partial", "stale half of an earlier copy");
  EXPECT_EQ(copy(copier(), row).kind, CopyOutcome::Case::verified);
  EXPECT_EQ(opened(), std::vector<std::string>{row.relativePath + ".partial"});
  EXPECT_EQ(readText(*base, row.relativePath), "fresh");
}

// A folder holding a file sits at the .partial name and cannot be removed. The copier falls back
// to a name with eight uppercase hex digits before ".partial", removes that file afterwards, and
// leaves the folder as it was.
TEST_P(ResourceCopierTest, UndeletableStalePartialGivesAUniqueTemporaryName) {
  const auto row = addResource("IMG_0012.HEIC", bytesOf("fresh"));
  // A folder (not empty) cannot be removed as a file.
  writeText(*base, row.relativePath + ".partial/inside", "x");
  EXPECT_EQ(copy(copier(), row).kind, CopyOutcome::Case::verified);
  const auto paths = opened();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(std::regex_match(paths[0], std::regex(R"(2024/06/IMG_0012\.HEIC\.[0-9A-F]{8}\.partial)"))) << paths[0];
  EXPECT_FALSE(test::exists(*base, paths[0]));
  EXPECT_EQ(readText(*base, row.relativePath + ".partial/inside"), "x");
}

TEST_P(ResourceCopierTest, SilentSourceStallsAfterTheTimeout) {
  const auto row = addResource("IMG_0013.HEIC", patternBytes(100'000, 4));
  // The source sends 1,000 bytes and then nothing. At 299 s the copy is still running; at 300 s
  // the watchdog fires.
  source->setBehaviour(row.assetID, ResourceType::original, DataBehaviour{.stallAfterBytes = 1000});
  auto c = copier();
  c.stallTimeout = Seconds(300);
  auto task = start(c, row);
  loop.poll();
  clock->advance(Seconds(299), loop.drainer());
  EXPECT_FALSE(task.isFinished());
  clock->advance(Seconds(1), loop.drainer());
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), CopyOutcome::downloadFailed("download stalled: no data for 300.0 seconds"));
  // The stalled stream was closed.
  EXPECT_EQ(source->openStreams(), 0);
  EXPECT_FALSE(test::exists(*base, row.relativePath));
  const auto entries = logSink->entries(KVLog::archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::error);
  // message hides the file name as "<private>", and revealedMessage holds it.
  EXPECT_EQ(entries[0].message, "download stalled: no data for 300.0 seconds: <private>");
  EXPECT_EQ(entries[0].revealedMessage, "download stalled: no data for 300.0 seconds: IMG_0013.HEIC");
}

// The watchdog measures on the monotonic clock: the wall clock stepping a
// day forward (a time server, the user) neither stalls the download at once
// nor moves the moment it does stall.
TEST_P(ResourceCopierTest, AWallClockStepNeitherFakesNorMovesAStall) {
  // Monotonic time after each step: 100 s, a one-day wall-clock jump, then 1 s makes 101 s.
  // Another 198 s makes 299 s, still running, and 1 s more reaches the 300 s timeout.
  const auto row = addResource("IMG_0033.HEIC", patternBytes(100'000, 4));
  source->setBehaviour(row.assetID, ResourceType::original, DataBehaviour{.stallAfterBytes = 1000});
  auto c = copier();
  c.stallTimeout = Seconds(300);
  auto task = start(c, row);
  loop.poll();
  clock->advance(Seconds(100), loop.drainer());
  clock->set(addSeconds(clock->now(), Seconds(86'400)));
  clock->advance(Seconds(1), loop.drainer());
  loop.poll();
  EXPECT_FALSE(task.isFinished()) << "a stall after 101 s of 300";
  clock->advance(Seconds(198), loop.drainer());
  EXPECT_FALSE(task.isFinished());
  clock->advance(Seconds(1), loop.drainer());
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), CopyOutcome::downloadFailed("download stalled: no data for 300.0 seconds"));
}

TEST_P(ResourceCopierTest, CrawlingSourceStallsAtTheEndOfTheWindow) {
  const auto row = addResource("IMG_0014.HEIC", patternBytes(100'000, 5));
  source->setBehaviour(row.assetID, ResourceType::original, DataBehaviour{.stallAfterBytes = 1000});
  auto c = copier();
  // Only 1,000 bytes arrive within the 120 s window, below 16,384. 1,000 / 120 = 8.33 B/s,
  // reported as "8 B/s".
  c.crawl = CrawlThreshold{Seconds(120), 16'384};
  auto task = start(c, row);
  loop.poll();
  clock->advance(Seconds(120), loop.drainer());
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), CopyOutcome::downloadFailed("download stalled: 8 B/s over 120.0 seconds"));
}

TEST_P(ResourceCopierTest, SteadySourceAboveTheThresholdFinishes) {
  // One 65,536-byte chunk arrives each second, four in all. Each 2 s window sees 131,072 bytes,
  // far above 16,384, and a chunk always comes within the 3 s timeout.
  const auto content = patternBytes(4 * 65'536, 6);
  const auto row = addResource("IMG_0015.HEIC", content);
  source->setBehaviour(row.assetID, ResourceType::original,
                       DataBehaviour{.chunkDelay = Seconds(1), .chunkSize = 65'536});
  auto c = copier();
  c.stallTimeout = Seconds(3);
  c.crawl = CrawlThreshold{Seconds(2), 16'384};
  auto task = start(c, row);
  loop.poll();
  // Up to six one-second steps, stopping once the copy is done. Four chunks need about four.
  for (int i = 0; i < 6 && !task.isFinished(); ++i) clock->advance(Seconds(1), loop.drainer());
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), CopyOutcome::verified(sha256Hex(content), 4 * 65'536, false));
  EXPECT_EQ(clock->sleeperCount(), 0u);  // the watchdog is gone
}

TEST_P(ResourceCopierTest, SourceFailureReturnsDownloadFailed) {
  // The source fails halfway through 1,000-byte chunks. The copy reports downloadFailed with the
  // source's text and places nothing.
  const auto row = addResource("IMG_0016.HEIC", patternBytes(30'000, 7));
  source->setBehaviour(row.assetID, ResourceType::original,
                       DataBehaviour{.chunkSize = 1000, .failure = DataBehaviour::Failure::halfway});
  const auto outcome = copy(copier(), row);
  EXPECT_EQ(outcome.kind, CopyOutcome::Case::downloadFailed);
  EXPECT_NE(outcome.text.find("simulated download failure"), std::string::npos) << outcome.text;
  EXPECT_FALSE(test::exists(*base, row.relativePath));
}

TEST_P(ResourceCopierTest, SourceDeliveringOtherSizesThanAnnouncedIsCopiedAsDelivered) {
  // 1,000 bytes are announced but 700 or 1,300 delivered. The outcome takes its size from what
  // arrived, and its digest matches the file actually on the share.
  for (std::size_t delivered : {std::size_t(700), std::size_t(1300)}) {
    const auto row = addResource("IMG_" + std::to_string(delivered) + ".HEIC", patternBytes(1000, 8));
    source->setBehaviour(row.assetID, ResourceType::original, DataBehaviour{.deliverBytes = delivered});
    const auto outcome = copy(copier(), row);
    EXPECT_EQ(outcome.kind, CopyOutcome::Case::verified);
    EXPECT_EQ(outcome.bytes, static_cast<std::int64_t>(delivered));
    EXPECT_EQ(outcome.sha256, Hashing::sha256(*base, row.relativePath));
  }
}

TEST_P(ResourceCopierTest, SpoolTroubleReturnsDownloadFailed) {
  const auto row = addResource("IMG_0017.HEIC", bytesOf("x"));
  fs::create_directories(spoolDirectory.parent_path());
  // A regular file at the spool folder's path stops the spool from being made. The outcome text
  // must start with "local spool: ", which rfind at 0 checks.
  std::ofstream(spoolDirectory) << "a file where the spool folder should be";
  const auto outcome = copy(copier(), row);
  EXPECT_EQ(outcome.kind, CopyOutcome::Case::downloadFailed);
  EXPECT_EQ(outcome.text.rfind("local spool: ", 0), 0u) << outcome.text;
  EXPECT_FALSE(test::exists(*base, row.relativePath));
  // Removed so that TearDown does not iterate over a file as if it were a folder.
  fs::remove(spoolDirectory);
}

TEST_P(ResourceCopierTest, CancellationReturnsCancelled) {
  const auto row = addResource("IMG_0018.HEIC", patternBytes(1000, 9));
  // The first chunk is 60 s away, so the copy is cancelled before any data arrives.
  source->setBehaviour(row.assetID, ResourceType::original, DataBehaviour{.firstChunkDelay = Seconds(60)});
  auto task = start(copier(), row);
  loop.poll();
  task.cancel();
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), CopyOutcome::cancelled());
  EXPECT_EQ(source->openStreams(), 0);
  // Lets any work that follows the cancellation run before the fixture goes.
  loop.poll();
}

// A failed call on the share: out of space ends the run with shareFull,
// refused access or a share that no longer answers with
// destinationUnavailable; while the share still answers, the failure belongs
// to this one file (a file the server keeps failing with EIO, a name it
// refuses) and the copy fails alone.
TEST_P(ResourceCopierTest, AFailedCallEndsTheRunOnlyWhenTheShareIsFullRefusedOrGone) {
  // shareFull and unavailable end the run by throwing ZovarIviduvaError. fileFailed returns an
  // outcome for this file alone.
  enum class Expect { shareFull, unavailable, fileFailed };
  struct Case {
    const char* name;
    DestinationCall call;
    std::string pathPart;
    int nth;
    int code;
    bool shareDies;
    Expect expected;
  };
  const Case cases[] = {
      {"no space on the second write", DestinationCall::write, "", 2, ENOSPC, false, Expect::shareFull},
      {"quota on close", DestinationCall::close, "", 1, EDQUOT, false, Expect::shareFull},
      {"read-only share", DestinationCall::createExclusive, "", 1, EROFS, false, Expect::unavailable},
      {"permission denied on the folder", DestinationCall::stat, "", 1, EACCES, false, Expect::unavailable},
      {"EIO on a write, share answers", DestinationCall::write, "", 2, EIO, false, Expect::fileFailed},
      {"EIO on a write, share gone", DestinationCall::write, "", 2, EIO, true, Expect::unavailable},
      {"EIO on the read-back, share answers", DestinationCall::read, ".partial", 1, EIO, false, Expect::fileFailed},
      {"time-out on the read-back, share gone", DestinationCall::read, ".partial", 1, ETIMEDOUT, true,
       Expect::unavailable},
      {"a name the server refuses", DestinationCall::createExclusive, "", 1, EINVAL, false, Expect::fileFailed},
      {"EIO on the move, share answers", DestinationCall::renameNoReplace, "", 1, EIO, false, Expect::fileFailed},
      {"connection lost at the move", DestinationCall::renameNoReplace, "", 1, ENOTCONN, true, Expect::unavailable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = addResource("IMG_W" + std::to_string(n++) + ".HEIC", patternBytes(20'000, 10));
    auto* faulty = share.get();
    // The count lives behind a shared_ptr, so each copy of the hook counts the same matching
    // calls.
    auto seen = std::make_shared<int>(0);
    share->setHook([faulty, c, seen](DestinationCall call, const std::string& path) {
      // Fires only on the nth call of the chosen kind whose path contains pathPart; an empty
      // pathPart matches every path.
      if (call != c.call || path.find(c.pathPart) == std::string::npos || ++*seen != c.nth) return;
      // The share dies before the throw, so the copier already finds it not answering when it
      // looks into the failure.
      if (c.shareDies) faulty->goDead(c.code);
      throw std::system_error(c.code, std::generic_category(), "simulated " + path);
    });
    std::optional<ZovarIviduvaError> error;
    CopyOutcome outcome;
    try {
      outcome = copy(copier(), row);
    } catch (const ZovarIviduvaError& e) {
      error = e;
    }
    share->clearFaults();
    switch (c.expected) {
      case Expect::shareFull:
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ZovarIviduvaError::Case::shareFull);
        EXPECT_GE(error->neededBytes(), 20'000);
        break;
      case Expect::unavailable:
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ZovarIviduvaError::Case::destinationUnavailable);
        break;
      case Expect::fileFailed:
        // error->what() is evaluated only when the assertion fails, which means an error is
        // present.
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(outcome.kind, CopyOutcome::Case::fileFailed);
        // The outcome text must contain the system message for the injected code.
        EXPECT_NE(outcome.text.find(std::error_code(c.code, std::generic_category()).message()), std::string::npos)
            << outcome.text;
        break;
    }
    EXPECT_FALSE(test::exists(*base, row.relativePath));
    if (c.shareDies) {
      // Nothing can be removed from a share that is gone: its temporary
      // file is left for the sweep of the next sync.
      for (const auto& path : test::partialFiles(*base)) base->remove(path);
    }
    EXPECT_TRUE(test::partialFiles(*base).empty());
  }
  // No case left a source stream open.
  EXPECT_EQ(source->openStreams(), 0);
}

// Within one run the copies share what they know of the folders: the month
// folder is looked at (and made) once, not by every copy, and where the run
// knows the folder's names (it made or listed the folder) no copy looks for
// a file already at a final name that is not among them.
TEST_P(ResourceCopierTest, CopiesOfOneRunLookAtTheirFolderOnce) {
  // stats counts stat calls on the share. A folder the run made or listed tells it which names
  // exist, so the three copies skip their name checks. A folder that was already there is looked
  // at once, and each copy then stats its own name: 1 + 3.
  enum class Folder { missing, there, listed };
  struct Case {
    const char* name;
    Folder folder;
    int stats;        // the folder's look, then one per copy that looks for its name
    int makeFolders;  // the folder made once when missing
  };
  const Case cases[] = {
      {"new month folder", Folder::missing, 1, 1},
      {"month folder already there", Folder::there, 1 + 3, 0},
      {"month folder listed at the start of the run", Folder::listed, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh destination and share, so the counts start from zero, and copier() is
    // built after, so it uses the new share.
    base = GetParam().fresh();
    share = std::make_shared<test::FaultyDestination>(base);
    auto copierOfRun = copier();
    copierOfRun.knownFolders = std::make_shared<KnownFolders>();
    // The foreign file makes the month folder exist before the run.
    if (c.folder != Folder::missing) writeText(*base, "2024/06/OLD_1.JPG", "someone else's");
    if (c.folder == Folder::listed) copierOfRun.knownFolders->rememberListing("2024/06", base->list("2024/06"));
    for (int i = 0; i < 3; ++i) {
      const auto content = patternBytes(10'000, n);
      const auto row = addResource("IMG_K" + std::to_string(n++) + ".HEIC", content);
      EXPECT_EQ(copy(copierOfRun, row), CopyOutcome::verified(sha256Hex(content), 10'000, false));
      EXPECT_EQ(readText(*base, row.relativePath), text(content));
    }
    EXPECT_EQ(share->count(DestinationCall::stat), c.stats);
    EXPECT_EQ(share->count(DestinationCall::makeFolders), c.makeFolders);
  }
}

// A name the listing holds, in any case, is looked at before the copy: an
// identical file there is adopted without writing.
TEST_P(ResourceCopierTest, NameInTheListingIsLookedAtAndAnIdenticalFileAdopted) {
  // The listing holds "img_0043.heic", and mayHold matches "IMG_0043.HEIC" regardless of case. The
  // row's own name is listed with identical bytes, so the copy is adopted and nothing is created.
  const auto content = patternBytes(12'000, 7);
  const auto row = addResource("IMG_0042.HEIC", content);
  writeBytes(*base, row.relativePath, content);
  writeText(*base, "2024/06/img_0043.heic", "someone else's");
  auto copierOfRun = copier();
  copierOfRun.knownFolders = std::make_shared<KnownFolders>();
  copierOfRun.knownFolders->rememberListing("2024/06", base->list("2024/06"));
  EXPECT_TRUE(copierOfRun.knownFolders->mayHold("2024/06", "IMG_0043.HEIC")) << "a share may ignore case";
  EXPECT_EQ(copy(copierOfRun, row), CopyOutcome::verified(sha256Hex(content), 12'000, true));
  EXPECT_EQ(share->count(DestinationCall::createExclusive), 0);
}

// A folder removed by hand during the run is still remembered: the creation
// of the next copy's temporary file finds it missing, and the copy makes it
// again and goes on.
TEST_P(ResourceCopierTest, MonthFolderRemovedByHandDuringTheRunIsMadeAgain) {
  // Only for local-folder destinations, whose root() gives the folder on disk. The first copy
  // makes the month folder; the second, after it is removed, makes it again, for two makeFolders
  // calls.
  auto* onDisk = dynamic_cast<LocalFolderFileSystem*>(base.get());
  if (!onDisk) GTEST_SKIP() << "removes the folder on the local disk";
  auto copierOfRun = copier();
  copierOfRun.knownFolders = std::make_shared<KnownFolders>();
  const auto first = addResource("IMG_R1.HEIC", patternBytes(8'000, 1));
  EXPECT_EQ(copy(copierOfRun, first).kind, CopyOutcome::Case::verified);
  fs::remove_all(onDisk->root() / "2024");

  const auto content = patternBytes(9'000, 2);
  const auto second = addResource("IMG_R2.HEIC", content);
  EXPECT_EQ(copy(copierOfRun, second), CopyOutcome::verified(sha256Hex(content), 9'000, false));
  EXPECT_EQ(readText(*base, second.relativePath), text(content));
  EXPECT_EQ(share->count(DestinationCall::makeFolders), 2);
}

TEST_P(ResourceCopierTest, ReadBackMismatchLeavesNothingAtTheTarget) {
  const auto content = bytesOf("the real bytes");
  const auto row = addResource("IMG_0019.HEIC", content);
  // Reads of any path containing ".partial" return the first byte inverted. The read-back digest
  // then differs from the download's, and nothing is placed.
  share->flipByteOnRead(".partial");
  auto flipped = content;
  flipped[0] = static_cast<std::uint8_t>(~flipped[0]);
  EXPECT_EQ(copy(copier(), row), CopyOutcome::mismatch(sha256Hex(content), sha256Hex(flipped)));
  EXPECT_FALSE(test::exists(*base, row.relativePath));
}

TEST_P(ResourceCopierTest, MissingDestinationFolderIsUnavailableAndNothingIsMadeInItsPlace) {
  // missingRoot gives a destination whose root does not exist. The copier ends as unavailable, and
  // stat("") staying empty shows it did not create the root.
  const auto missing = GetParam().missingRoot();
  const auto row = addResource("IMG_0021.HEIC", bytesOf("bytes"));
  auto c = copier();
  c.destination = missing;
  const auto error = runError([&] { copy(c, row); });
  EXPECT_EQ(error.kind(), ZovarIviduvaError::Case::destinationUnavailable);
  EXPECT_FALSE(missing->stat(""));
}

// Runs the suite once for each destination in destinationFactories().
INSTANTIATE_TEST_SUITE_P(Destinations, ResourceCopierTest, ::testing::ValuesIn(test::destinationFactories()),
                         test::destinationName);

}  // namespace
}  // namespace kv
