// Whole syncs: the fake library into a destination from
// destinationFactories().
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <asio/thread_pool.hpp>

#include "archive/ArchiveEngineTexts.h"
#include "archive/Sha256.h"
#include "archive/ZovarIviduvaError.h"
#include "tests/archive/engine/EngineTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::DestinationCall;
using test::makeAsset;
using test::makeResource;
using test::patternBytes;

// SHA-256 hex of bytes held in memory. Tests compare it with a row's sha256 and with the digest of
// the file read back from the destination.
std::string hexOf(const ByteChunk& bytes) {
  Sha256 sha;
  sha.update(std::span<const std::uint8_t>(bytes));
  return sha.finishHex();
}

// Non-standard exceptions propagate out unchanged. A std::exception that is not an engine error
// records a failure and returns photosAccessDenied(), so a test expecting any other kind fails
// too.
ZovarIviduvaError asEngineError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ZovarIviduvaError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an engine error: " << e.what();
  }
  return ZovarIviduvaError::photosAccessDenied();
}

// Adds helpers that read the calls recorded by `share` and the rows of the catalog.
class SyncTest : public test::EngineTestBase {
 protected:
  // Sidecar writes begun so far (their temporary files created).
  int sidecarWrites() const {
    // Each sidecar write begins with an exclusive create of its .xmp.partial file, so writes that
    // failed later are counted as well.
    int n = 0;
    for (const auto& c : share->calls())
      if (c.call == DestinationCall::createExclusive && c.path.ends_with(".xmp.partial")) ++n;
    return n;
  }

  std::vector<std::string> partialFiles() { return test::partialFiles(*base); }

  // Every row left in the copying state after a run is reported with its path.
  void expectNoRowCopying() {
    for (const auto& r : allRows()) EXPECT_NE(r.state, ResourceState::copying) << r.relativePath;
  }
};

TEST_P(SyncTest, AWholeLibraryOfEveryKindSyncsCompleteWithProvenFilesAndSidecars) {
  // 300 assets are 50 of each of the six kinds, so resourceCount is 50 × 14 = 700.
  addLibrary(300);
  makeEngine();
  // The schedule trigger must come back in the summary as it was given.
  const RunSummary summary = sync(RunTrigger::schedule);

  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  EXPECT_EQ(summary.trigger, RunTrigger::schedule);
  EXPECT_EQ(summary.assetsSeen, 300);
  EXPECT_EQ(summary.resourcesVerified, resourceCount);
  EXPECT_EQ(summary.resourcesFailed, 0);

  std::int64_t expectedBytes = 0;
  std::set<ResourceType> types;
  const auto rows = verifiedRows();
  ASSERT_EQ(static_cast<int>(rows.size()), resourceCount);
  int originals = 0;
  for (const auto& r : rows) {
    types.insert(r.type);
    const auto fake = source->resourceOf(r.assetID, r.type);
    ASSERT_TRUE(fake) << r.relativePath;
    expectedBytes += static_cast<std::int64_t>(fake->content.size());
    ASSERT_TRUE(r.sha256);
    // Three-way check: the catalog digest equals the digest of the source bytes, and equals the
    // digest of the file read back from the destination.
    EXPECT_EQ(*r.sha256, hexOf(fake->content)) << r.relativePath;
    EXPECT_EQ(digestOf(r.relativePath), *r.sha256) << r.relativePath;
    EXPECT_EQ(r.bytes, static_cast<std::int64_t>(fake->content.size()));
    if (r.type == ResourceType::original) {
      ++originals;
      // Only originals get a sidecar beside them, at their path plus ".xmp".
      EXPECT_TRUE(onShare(r.relativePath + ".xmp")) << r.relativePath;
    }
  }
  // Original, live video, edited, adjustment data, raw alternate and edited live video all appear
  // among the rows.
  EXPECT_EQ(types.size(), 6u);  // every resource type took part
  EXPECT_EQ(summary.bytesCopied, expectedBytes);
  // One sidecar write per original, which is one per asset.
  EXPECT_EQ(sidecarWrites(), originals);
  EXPECT_TRUE(partialFiles().empty());
  // The spool may never have been made; if it was, nothing may be left in it.
  EXPECT_TRUE(!fs::exists(folder() / "spool") || fs::is_empty(folder() / "spool"));

  const ArchiveTotals t = totals();
  EXPECT_EQ(t.assets, 300);
  EXPECT_EQ(t.assetsFullyVerified, 300);
  EXPECT_EQ(t.resourcesPending, 0);
  ASSERT_TRUE(t.lastRun);
  // The run stored in the catalog must equal the summary sync returned.
  EXPECT_EQ(*t.lastRun, summary);
  EXPECT_TRUE(log->contains("run complete: " + std::to_string(resourceCount) + " verified, 0 failed, 0 lookups failed"));
}

TEST_P(SyncTest, ProgressRunsThroughThePhasesInOrderWithTotalsAndGrowingBytes) {
  // 260 assets give one `found` report at 250 before the listing ends. They also give `checked`
  // reports at 0 and at 250.
  addLibrary(260);  // more than 250 assets: enumeration reports in between
  const RunSummary summary = sync();
  ASSERT_EQ(summary.outcome, RunOutcome::complete);

  EXPECT_EQ(progress.phases(), (std::vector<ArchivePhase>{ArchivePhase::enumerating, ArchivePhase::fetchingMetadata,
                                                          ArchivePhase::copying, ArchivePhase::idle}));
  const auto reports = progress.reports();
  std::vector<std::int64_t> found;
  std::vector<std::int64_t> checked;
  std::int64_t lastBytes = 0;
  int filesReported = 0;
  for (const auto& r : reports) {
    if (r.phase == ArchivePhase::enumerating && r.enumeration) {
      if (r.enumeration->checked) {
        checked.push_back(*r.enumeration->checked);
        EXPECT_EQ(r.enumeration->toCheck, 260);
        EXPECT_EQ(r.enumeration->found, 260);
      } else {
        found.push_back(r.enumeration->found);
      }
    }
    if (r.phase == ArchivePhase::copying) {
      ASSERT_TRUE(r.transfer);
      // Bytes copied never go down from one copying report to the next.
      EXPECT_GE(r.bytesCopiedThisRun, lastBytes);
      lastBytes = r.bytesCopiedThisRun;
      EXPECT_EQ(r.totals.assets, 260);
      // A report carrying both a file name and an ETA is made once per resource result.
      if (r.currentFilename && r.etaSeconds) ++filesReported;
    } else {
      EXPECT_FALSE(r.transfer);
    }
  }
  EXPECT_EQ(found, (std::vector<std::int64_t>{250}));
  EXPECT_EQ(checked, (std::vector<std::int64_t>{0, 250}));
  EXPECT_EQ(filesReported, resourceCount);
  EXPECT_EQ(lastBytes, summary.bytesCopied);
  // The final report is idle, carries the run's byte count, and has no file name and no
  // enumeration.
  const ArchiveProgress& idle = reports.back();
  EXPECT_EQ(idle.phase, ArchivePhase::idle);
  EXPECT_EQ(idle.bytesCopiedThisRun, summary.bytesCopied);
  EXPECT_EQ(idle.totals.assetsFullyVerified, 260);
  EXPECT_FALSE(idle.currentFilename);
  EXPECT_FALSE(idle.enumeration);
}

TEST_P(SyncTest, ASecondSyncCopiesNothingAndWritesNoSidecar) {
  addLibrary(60);
  makeEngine();
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  // The data requests and sidecar writes of the first run are recorded, so the second run must add
  // none.
  const int requests = source->dataRequests();
  const int writes = sidecarWrites();

  makeEngine();
  // A file still being written in the library is counted for the run's
  // summary (the library leaves it for a later sync).
  source->setFilesStillBeingWritten(2);
  const RunSummary again = sync();
  EXPECT_EQ(again.filesStillBeingWritten, 2);
  EXPECT_EQ(again.outcome, RunOutcome::complete);
  EXPECT_EQ(again.resourcesVerified, 0);
  EXPECT_EQ(again.bytesCopied, 0);
  EXPECT_EQ(again.assetsSeen, 60);
  EXPECT_EQ(source->dataRequests(), requests);
  EXPECT_EQ(sidecarWrites(), writes);
}

// The run knows its month folder once it has made (or listed) it: neither
// the copies nor the sidecars look at it or make it again, and nobody looks
// for a final name the run knows is free. A second run learns the folder and
// its names from the sweep's listing.
TEST_P(SyncTest, TheMonthFolderIsMadeOnceAndNoFreeNameIsLookedFor) {
  // Counts the recorded calls of one kind whose path starts with `prefix`.
  auto callsIn = [&](DestinationCall call, const std::string& prefix) {
    int n = 0;
    for (const auto& c : share->calls())
      if (c.call == call && c.path.starts_with(prefix)) ++n;
    return n;
  };
  // 24 assets at hours 0 to 23 after the start all fall in 2021/03.
  addLibrary(24);  // one asset an hour from 2021-03-06: one month folder
  makeEngine();
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  ASSERT_EQ(verifiedRows().size(), static_cast<std::size_t>(resourceCount));
  EXPECT_GE(share->count(DestinationCall::makeFolders), 1);
  // Several concurrent copies may each make the folder before the run knows it, so up to
  // options.concurrency calls are allowed.
  EXPECT_LE(share->count(DestinationCall::makeFolders), options.concurrency) << "at most once per copy under way";
  EXPECT_EQ(callsIn(DestinationCall::stat, "2021/03/"), 0) << "no look for a name in a folder the run made";

  const int made = share->count(DestinationCall::makeFolders);
  const int folderLooks = callsIn(DestinationCall::stat, "2021");
  // Continues at index 24. The six new assets are hours 24 to 29 after the start, still in
  // 2021/03.
  addLibrary(6, 24);
  makeEngine();
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  EXPECT_EQ(verifiedRows().size(), static_cast<std::size_t>(resourceCount));
  EXPECT_EQ(share->count(DestinationCall::makeFolders), made);
  // No stat at all under "2021" is added by the second run.
  EXPECT_EQ(callsIn(DestinationCall::stat, "2021"), folderLooks) << "the listing told the run what is there";
}

TEST_P(SyncTest, AnEditRecopiesOnlyTheEditedResources) {
  addLibrary(12);
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  // Index 3 is the edited kind.
  const AssetID edited = ids[3];  // an edited photo: original, edited, adjustment data
  const std::string originalPath = [&] {
    for (const auto& r : verifiedRows())
      if (r.assetID == edited && r.type == ResourceType::original) return r.relativePath;
    return std::string();
  }();
  // Stat taken before, so the original can be shown not to be rewritten.
  const auto originalBefore = base->stat(originalPath);

  // modifiedAt moves and two resources get new bytes. The original and its version stay as they
  // were.
  source->update(edited, [&](AssetRecord& a) { a.modifiedAt = addSeconds(a.modifiedAt, Seconds(60)); });
  source->setContent(edited, ResourceType::edited, bytesOf("a new rendition"));
  source->setContent(edited, ResourceType::adjustmentData, bytesOf("new adjustments"));
  // Only resource requests made after this point are checked.
  const auto before = source->requestedResources().size();

  makeEngine();
  const RunSummary summary = sync();
  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  // Only the edited rendition and the adjustment data are copied again.
  EXPECT_EQ(summary.resourcesVerified, 2);
  const auto requested = source->requestedResources();
  std::set<ResourceType> types;
  for (auto i = before; i < requested.size(); ++i) {
    EXPECT_EQ(requested[i].assetID, edited);
    types.insert(requested[i].type);
  }
  EXPECT_EQ(types, (std::set<ResourceType>{ResourceType::edited, ResourceType::adjustmentData}));
  for (const auto& r : verifiedRows()) {
    if (r.assetID == edited && r.type == ResourceType::edited)
      EXPECT_EQ(readFile(r.relativePath), "a new rendition");
  }
  // An unchanged stat shows that the original on the destination was not written again.
  EXPECT_EQ(base->stat(originalPath), originalBefore);
  // The asset's sidecar is written again (its resources were recorded anew).
  EXPECT_TRUE(onShare(originalPath + ".xmp"));
}

TEST_P(SyncTest, ADeletedAssetIsMarkedAndItsFilesStay) {
  addLibrary(6);
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  std::vector<std::string> paths;
  for (const auto& r : verifiedRows())
    if (r.assetID == ids[2]) paths.push_back(r.relativePath);
  ASSERT_FALSE(paths.empty());

  // ids[2] is a live photo: its original and live video stay on the destination.
  source->removeAsset(ids[2]);
  makeEngine();
  const RunSummary summary = sync();
  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  EXPECT_EQ(summary.assetsSeen, 5);
  // The catalog's asset total drops with the library, while the files stay.
  EXPECT_EQ(totals().assets, 5);
  for (const auto& p : paths) EXPECT_TRUE(onShare(p)) << p;
}

TEST_P(SyncTest, ALibraryThatReturnsNothingMarksNothingDeleted) {
  addLibrary(4);
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  // Every asset is removed, so the library lists nothing.
  for (const auto& id : ids) source->removeAsset(id);

  makeEngine();
  const RunSummary summary = sync();
  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  EXPECT_EQ(summary.assetsSeen, 0);
  // With an empty listing and a catalog holding four, no deletion marks are made and the total
  // stays 4.
  EXPECT_EQ(totals().assets, 4);
  EXPECT_TRUE(log->contains("enumeration returned 0 assets but the catalog knows 4; skipping deletion marks"));
}

TEST_P(SyncTest, AFailedResourceLookupMakesThePartialOutcomeAndIsCheckedAgainNextRun) {
  addLibrary(6);
  // ids[1] is the video, so its only resource is the original.
  source->failResources(ids[1], std::make_exception_ptr(std::runtime_error("asset busy")));
  const RunSummary first = sync();
  EXPECT_EQ(first.outcome, RunOutcome::partial);
  // A failed lookup is not a failed resource. It makes the outcome partial and is counted in the
  // engine's lookupFailures.
  EXPECT_EQ(first.resourcesFailed, 0);
  EXPECT_TRUE(log->contains("resources(for:) failed; retrying next run: asset busy"));
  ASSERT_TRUE(engine);
  EXPECT_EQ(run([&]() -> Async<RunStats> { co_return co_await engine->stats(); }).lookupFailures, 1);

  source->failResources(ids[1], nullptr);
  const int calls = source->resourcesCalls();
  makeEngine();
  const RunSummary second = sync();
  EXPECT_EQ(second.outcome, RunOutcome::complete);
  // Only the asset whose lookup failed is asked for its resources again.
  EXPECT_EQ(source->resourcesCalls(), calls + 1);  // only the invalidated asset
  EXPECT_EQ(second.resourcesVerified, 1);  // ids[1] is a video: its original only
}

TEST_P(SyncTest, TwentyFiveFailedDownloadsInARowStopTheCopyPhase) {
  // Every download fails at its start. The options keep their defaults, and the detail names a
  // streak of 25.
  addLibrary(40);
  test::DataBehaviour failing;
  failing.failure = test::DataBehaviour::Failure::atStart;
  source->setDefaultBehaviour(failing);

  const auto error = failingSync();
  const ZovarIviduvaError e = asEngineError(error);
  EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::downloadFailed);
  EXPECT_TRUE(e.detail().ends_with("25 downloads in a row failed; trying again later")) << e.detail();
  const ArchiveTotals t = totals();
  ASSERT_TRUE(t.lastRun);
  EXPECT_EQ(t.lastRun->outcome, RunOutcome::failed);
  EXPECT_GE(t.lastRun->resourcesFailed, 25);
  // Four workers run at once, so more than 25 may fail before the phase stops. The run still stops
  // short of every resource.
  EXPECT_LT(t.lastRun->resourcesFailed, resourceCount);
  expectNoRowCopying();
  EXPECT_EQ(progress.reports().back().phase, ArchivePhase::idle);
}

TEST_P(SyncTest, TheDownloadStreakEndsPartialWhenSomethingWasProven) {
  addLibrary(40);
  // With one worker, the oldest original is proven first and the next 25 downloads fail.
  options.concurrency = 1;
  test::DataBehaviour failing;
  failing.failure = test::DataBehaviour::Failure::atStart;
  source->setDefaultBehaviour(failing);
  source->setBehaviour(ids[0], ResourceType::original, test::DataBehaviour{});  // the oldest one succeeds
  const ZovarIviduvaError e = asEngineError(failingSync());
  EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::downloadFailed);
  const ArchiveTotals t = totals();
  ASSERT_TRUE(t.lastRun);
  // The run still throws downloadFailed, but having proven one resource it is recorded as partial
  // rather than failed.
  EXPECT_EQ(t.lastRun->outcome, RunOutcome::partial);
  EXPECT_EQ(t.lastRun->resourcesVerified, 1);
  EXPECT_EQ(t.lastRun->resourcesFailed, 25);
  // Failed downloads count an attempt and wait out the back-off.
  int withBackoff = 0;
  for (const auto& r : allRows()) {
    // A row failed once has one attempt, a "download failed: " error and a time for its next
    // attempt.
    if (r.attempts == 1) {
      ++withBackoff;
      ASSERT_TRUE(r.lastError);
      EXPECT_TRUE(r.lastError->starts_with("download failed: ")) << *r.lastError;
      EXPECT_TRUE(r.nextAttemptAt);
    }
  }
  EXPECT_EQ(withBackoff, 25);
}

TEST_P(SyncTest, ThreeMismatchesLeaveTheResourceFailed) {
  const AssetRecord a = makeAsset("lonely/L0/001", fromUnixSeconds(1615000000.0), "IMG_1.HEIC");
  source->addAsset(a, {makeResource(a, ResourceType::original, "IMG_1.HEIC", bytesOf("the bytes"))});
  resourceCount = 1;
  // Reading back any .partial file flips a byte, so every verification after a copy sees different
  // bytes.
  share->flipByteOnRead(".partial");
  auto flipped = bytesOf("the bytes");
  // The digest expected from the destination is that of the bytes with the first byte inverted.
  flipped[0] = static_cast<std::uint8_t>(~flipped[0]);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    makeEngine();
    const RunSummary summary = sync();
    EXPECT_EQ(summary.outcome, RunOutcome::partial) << attempt;
    EXPECT_EQ(summary.resourcesFailed, 1) << attempt;
    const auto r = row(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, attempt);
    // The first two mismatches leave the row pending; the third leaves it failed.
    EXPECT_EQ(r->state, attempt < 3 ? ResourceState::pending : ResourceState::failed) << attempt;
    EXPECT_EQ(r->lastError, "verify mismatch: source " + hexOf(bytesOf("the bytes")) + ", NAS " + hexOf(flipped));
    // The next attempt waits for the back-off.
    clock->set(addSeconds(clock->now(), Seconds(86'401)));
  }
  // No mismatching copy is left at the row's final path.
  EXPECT_FALSE(onShare(row(1)->relativePath));
  EXPECT_EQ(totals().resourcesFailed, 1);
}

TEST_P(SyncTest, AFullShareEndsWithShareFullNamingThePendingBytes) {
  addLibrary(30);
  options.concurrency = 1;
  // With one worker and resources of a few dozen bytes, the test expects exactly ten copies proven
  // before ENOSPC stops the run.
  share->failFrom(DestinationCall::write, ENOSPC, 11);
  makeEngine();
  const ZovarIviduvaError e = asEngineError(failingSync());
  ASSERT_EQ(e.kind(), ZovarIviduvaError::Case::shareFull);
  std::int64_t pendingSum = 0;
  // The needed bytes must equal the sum of the pending rows' sizes; a row without a size adds 0.
  for (const auto& r : pendingRows()) pendingSum += r.bytes.value_or(0);
  EXPECT_GT(pendingSum, 0);
  EXPECT_EQ(e.neededBytes(), pendingSum);
  EXPECT_EQ(e.situation(), Situation::shareFull);
  const ArchiveTotals t = totals();
  ASSERT_TRUE(t.lastRun);
  EXPECT_EQ(t.lastRun->outcome, RunOutcome::failed);
  EXPECT_EQ(t.lastRun->resourcesVerified, 10);
  EXPECT_EQ(static_cast<int>(verifiedRows().size()), 10);
  expectNoRowCopying();
  EXPECT_TRUE(partialFiles().empty());
  EXPECT_TRUE(log->contains("run stopped: Share is out of space; about " + std::to_string(pendingSum)));
}

TEST_P(SyncTest, CancellingMidwayLeavesRowsPendingWithoutAnAttemptAndReturnsTheCancelledSummary) {
  addLibrary(60);
  test::DataBehaviour slow;
  // Every resource waits 30 seconds for its first chunk. The clock is never advanced here, so
  // those streams stay open until the cancel.
  slow.firstChunkDelay = Seconds(30);
  source->setDefaultBehaviour(slow);
  // The five oldest originals are not delayed, so at least one row is verified before the cancel.
  for (int i = 0; i < 5; ++i) source->setBehaviour(ids[i], ResourceType::original, test::DataBehaviour{});

  makeEngine();
  auto e = engine;
  auto handler = progress.handler();
  auto task = Task<RunSummary>::spawn(loop.executor(),
                                      [e, handler]() -> Async<RunSummary> { co_return co_await e->sync(RunTrigger::manual, handler); });
  // Waits until four streams are open and something is verified, so the cancel meets copies that
  // are still under way.
  loop.runUntil([&] { return source->openStreams() >= 4 && !verifiedRows().empty(); });
  task.cancel();
  loop.runUntil([&] { return task.isFinished(); });
  const RunSummary summary = task.get();

  EXPECT_EQ(summary.outcome, RunOutcome::cancelled);
  EXPECT_GE(summary.resourcesVerified, 1);
  EXPECT_EQ(summary.resourcesFailed, 0);
  const ArchiveTotals t = totals();
  ASSERT_TRUE(t.lastRun);
  EXPECT_EQ(*t.lastRun, summary);
  expectNoRowCopying();
  for (const auto& r : allRows()) {
    // A cancelled copy counts no attempt, records no error and sets no back-off time.
    EXPECT_EQ(r.attempts, 0) << r.relativePath;
    EXPECT_FALSE(r.lastError) << r.relativePath;
    if (r.state == ResourceState::pending) EXPECT_FALSE(r.nextAttemptAt);
  }
  EXPECT_TRUE(partialFiles().empty());
  // Every stream opened on the source was closed by the cancel.
  EXPECT_EQ(source->openStreams(), 0);
  EXPECT_EQ(progress.reports().back().phase, ArchivePhase::idle);
  EXPECT_FALSE(log->contains("run stopped"));
}

TEST_P(SyncTest, TheTickerReportsEverySecondWhileCopiesRun) {
  addLibrary(2);
  test::DataBehaviour slow;
  // 3.5 seconds means the first chunk arrives only in the fourth one-second step of the manual
  // clock.
  slow.firstChunkDelay = Seconds(3.5);
  source->setDefaultBehaviour(slow);
  makeEngine();
  auto e = engine;
  auto handler = progress.handler();
  auto task = Task<RunSummary>::spawn(loop.executor(),
                                      [e, handler]() -> Async<RunSummary> { co_return co_await e->sync(RunTrigger::manual, handler); });
  // Two assets, a photo and a video, have one original each, so two streams are open.
  loop.runUntil([&] { return source->openStreams() == 2; });
  const auto copyingBefore = [&] {
    int n = 0;
    for (const auto& r : progress.reports())
      if (r.phase == ArchivePhase::copying && !r.currentFilename) ++n;
    return n;
  };
  // Reports of the copying phase without a file name are the ticker's. One is made when the phase
  // starts.
  const int start = copyingBefore();  // the phase's first report
  EXPECT_EQ(start, 1);
  for (int s = 1; s <= 3; ++s) {
    // Each second advanced, with the loop drained, adds exactly one ticker report.
    clock->advance(Seconds(1), loop.drainer());
    EXPECT_EQ(copyingBefore(), start + s) << s;
  }
  // This fourth second passes the 3.5-second delay, so both copies can finish.
  clock->advance(Seconds(1), loop.drainer());
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get().outcome, RunOutcome::complete);
  // The ticker stopped with the phase.
  const int after = copyingBefore();
  // Five more seconds after the run add no ticker report.
  clock->advance(Seconds(5), loop.drainer());
  EXPECT_EQ(copyingBefore(), after);
}

TEST_P(SyncTest, EtaIsTheTimePerResultTimesWhatIsPending) {
  addLibrary(30);  // 20 photos... every kind; a few dozen resources
  options.concurrency = 1;
  // Each write takes 5 seconds on the manual clock.
  auto c = clock;
  // Every write adds five seconds to the clock. With one worker, each result therefore takes five
  // seconds, and with 10 resources pending the ETA is 50.
  share->setHook([c](DestinationCall call, const std::string&) {
    if (call == DestinationCall::write) c->set(addSeconds(c->now(), Seconds(5)));
  });
  makeEngine();
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  int n = 0;
  for (const auto& r : progress.reports()) {
    if (r.phase != ArchivePhase::copying || !r.etaSeconds) continue;
    ++n;
    EXPECT_NEAR(*r.etaSeconds, 5.0 * r.totals.resourcesPending, 1e-6) << n;
  }
  // Exactly one report with an ETA per resource.
  EXPECT_EQ(n, resourceCount);
}

TEST_P(SyncTest, WithoutPhotosAccessTheRunFailsBeforeTouchingAnything) {
  addLibrary(3);
  source->setAuthorization(PhotoAuthorization::denied);
  const ZovarIviduvaError e = asEngineError(failingSync());
  EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::photosAccessDenied);
  // The library is never listed once access is denied.
  EXPECT_EQ(source->assetsCalls(), 0);
  const ArchiveTotals t = totals();
  ASSERT_TRUE(t.lastRun);
  EXPECT_EQ(t.lastRun->outcome, RunOutcome::failed);
  // Only the idle report is made, with no phase started.
  EXPECT_EQ(progress.phases(), std::vector<ArchivePhase>{ArchivePhase::idle});
}

TEST_P(SyncTest, LimitedAccessIsEnough) {
  addLibrary(2);
  source->setAuthorization(PhotoAuthorization::limited);
  EXPECT_EQ(sync().outcome, RunOutcome::complete);
}

TEST_P(SyncTest, ADestinationThatIsAFileEndsTheRunAsUnavailable) {
  addLibrary(2);
  share->reportRootAsFile();
  const ZovarIviduvaError e = asEngineError(failingSync());
  EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::destinationUnavailable);
  // The error text is the destination's display name.
  EXPECT_EQ(e.text(), base->displayName());
  const ArchiveTotals t = totals();
  ASSERT_TRUE(t.lastRun);
  EXPECT_EQ(t.lastRun->outcome, RunOutcome::failed);
  EXPECT_EQ(source->assetsCalls(), 0);
}

TEST_P(SyncTest, ADestinationThatDisappearsMidRunKeepsWhatWasProvenAndTheNextSyncSweepsItsTemporaryFile) {
  addLibrary(30);
  options.concurrency = 1;
  auto writes = std::make_shared<int>(0);
  auto* faulty = share.get();
  share->setHook([writes, faulty](DestinationCall call, const std::string&) {
    // The eighth write makes the share vanish, so seven copies are proven and the eighth copy's
    // temporary file cannot be removed.
    if (call == DestinationCall::write && ++*writes == 8) faulty->vanish();  // the share goes away
  });
  makeEngine();
  const ZovarIviduvaError e = asEngineError(failingSync());
  EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::destinationUnavailable);
  const ArchiveTotals t = totals();
  ASSERT_TRUE(t.lastRun);
  EXPECT_EQ(t.lastRun->outcome, RunOutcome::partial);
  EXPECT_EQ(t.lastRun->resourcesVerified, 7);
  const auto proven = verifiedRows();
  EXPECT_EQ(proven.size(), 7u);
  // Each proven file still matches its catalog digest after the share went away.
  for (const auto& r : proven) EXPECT_EQ(digestOf(r.relativePath), *r.sha256);
  expectNoRowCopying();
  // Nothing could be removed from the share while it was gone.
  EXPECT_EQ(partialFiles().size(), 1u);

  // The share comes back, and the next sync's sweep removes the temporary file that was left.
  share->clearFaults();
  makeEngine();
  EXPECT_EQ(sync().outcome, RunOutcome::complete);
  EXPECT_TRUE(partialFiles().empty());
}

// Temporary files of ours left behind (a crash, a share that went away
// while a copy cleaned up) are swept when the next sync starts to copy; a
// file that only looks like one is left alone.
TEST_P(SyncTest, LeftoverTemporaryFilesOfOursAreSweptAndNothingElse) {
  addLibrary(6);
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  const auto rows = verifiedRows();
  std::string original, other;
  for (const auto& r : rows) {
    if (r.type == ResourceType::original && original.empty()) {
      original = r.relativePath;
    } else if (other.empty()) {
      other = r.relativePath;
    }
  }
  // The month folder holding the first original found.
  const std::string folder = original.substr(0, original.rfind('/'));
  // Names built from a cataloged row's path plus ".partial", or plus a dot, eight upper-case hex
  // digits and ".partial", for resource files and sidecars alike.
  const std::vector<std::string> ours = {
      original + ".partial",
      other + ".0A1B2C3D.partial",
      original + ".xmp.partial",
      original + ".xmp.FFFFFFFF.partial",
  };
  // Each differs from those names in one way: a path no row has, lower-case hex, letters that are
  // not hex digits, the wrong ending, another folder, or a deeper folder.
  const std::vector<std::string> notOurs = {
      folder + "/not-in-the-catalog.jpg.partial",
      original + ".0a1b2c3d.partial",  // our names take upper-case digits
      original + ".GHIJKLMN.partial",
      original + ".partial.jpg",
      "Other/" + original.substr(original.rfind('/') + 1) + ".partial",
      folder + "/deeper/" + original.substr(original.rfind('/') + 1) + ".partial",
  };
  for (const auto& path : ours) test::writeText(*base, path, "left over");
  for (const auto& path : notOurs) test::writeText(*base, path, "someone's");

  makeEngine();
  EXPECT_EQ(sync().outcome, RunOutcome::complete);
  for (const auto& path : ours) EXPECT_FALSE(onShare(path)) << path;
  for (const auto& path : notOurs) EXPECT_EQ(readFile(path), "someone's") << path;
}

// One file the share keeps failing (EIO on every read) while the share
// itself answers: that row fails and waits for its back-off, the rest of the
// library is copied, and the next run is not stopped by it either.
TEST_P(SyncTest, OneFileTheShareKeepsFailingIsAFailedRowNotAStoppedRun) {
  addLibrary(12);
  // Index 4 is the raw-alternate asset, so only its original, IMG_1004.HEIC, fails on every read.
  share->fail(DestinationCall::read, EIO, "IMG_1004.HEIC");
  makeEngine();
  const RunSummary first = sync();
  EXPECT_EQ(first.outcome, RunOutcome::partial);
  EXPECT_EQ(first.resourcesFailed, 1);
  EXPECT_EQ(first.resourcesVerified, resourceCount - 1);
  std::optional<ResourceRow> bad;
  for (const auto& r : allRows())
    if (r.relativePath.find("IMG_1004.HEIC") != std::string::npos && r.state != ResourceState::verified) bad = r;
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->state, ResourceState::pending);
  EXPECT_EQ(bad->attempts, 1);
  ASSERT_TRUE(bad->lastError);
  // A per-file destination error is recorded on the row as "NAS file failed: ", and the run goes
  // on.
  EXPECT_TRUE(bad->lastError->starts_with("NAS file failed: ")) << *bad->lastError;
  EXPECT_TRUE(bad->nextAttemptAt);
  EXPECT_FALSE(log->contains("run stopped"));

  // A day and one second later, the row is due again. It fails again, with its attempts at 2.
  clock->set(addSeconds(clock->now(), Seconds(86'401)));
  makeEngine();
  const RunSummary second = sync();
  EXPECT_EQ(second.outcome, RunOutcome::partial);
  EXPECT_EQ(second.resourcesFailed, 1);
  EXPECT_EQ(row(*bad->id)->attempts, 2);
  EXPECT_TRUE(partialFiles().empty());
}

// The same for a sidecar: a folder someone made at one sidecar's name makes
// the run partial, every other sidecar is written, nothing is stopped as if
// the share were gone, and each later run tries that sidecar again.
TEST_P(SyncTest, ASidecarWhoseNameAFolderHoldsMakesThePartialOutcomeNotAStoppedRun) {
  addLibrary(6);
  const std::string blocked = "2021/03/IMG_1002.HEIC.xmp";
  // A folder with an entry inside takes the sidecar name of index 2's original, so that sidecar
  // cannot be placed.
  base->makeFolders(blocked + "/someone's");
  // Both runs must end partial and try the blocked sidecar again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    log->clear();
    makeEngine();
    const RunSummary summary = sync();
    EXPECT_EQ(summary.outcome, RunOutcome::partial);
    EXPECT_EQ(summary.resourcesFailed, 0);
    EXPECT_FALSE(log->contains("run stopped"));
    EXPECT_TRUE(log->contains("sidecar not written; retrying next run"));
  }
  int sidecars = 0;
  for (const auto& path : test::allFiles(*base)) sidecars += path.ends_with(".xmp");
  // Six assets, one blocked sidecar: five sidecars.
  EXPECT_EQ(sidecars, 5) << "every other asset has its sidecar";
  EXPECT_TRUE(base->stat(blocked + "/someone's")) << "the folder is left as it was";
  EXPECT_TRUE(partialFiles().empty());
}

// Once a sync is cancelled it ends cancelled, whatever error comes after
// the cancel: a worker's share error, a download streak completed by a copy
// that was already failing, a sidecar write that fails a moment after the
// cancel (its phase no longer waits for it).
TEST_P(SyncTest, ErrorsArrivingAfterTheCancelDoNotChangeTheOutcome) {
  struct Case {
    const char* name;
    DestinationCall call;
    std::string pathPart;
    int code;  // thrown after the cancel (0: none)
    bool failingDownloads;
    std::chrono::milliseconds delay;  // between the cancel and the error
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"a share error of a worker", DestinationCall::write, "", ENOSPC, false, milliseconds(0)},
      {"the download streak", DestinationCall::remove, ".partial", 0, true, milliseconds(0)},
      {"a sidecar write failing later", DestinationCall::createExclusive, ".xmp.partial", ENOSPC, false,
       milliseconds(200)},
  };
  // The calls on the destination run on a thread of their own, so that one
  // can fail a moment after the cancel while the engine goes on.
  asio::thread_pool fileThread(1);
  int first = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds six assets with new indices, so earlier cases' assets are already verified
    // and only the new ones need copying.
    addLibrary(6, first);
    first += 6;
    options.concurrency = 1;
    // A single failed download completes a streak, which the download-streak case relies on.
    options.maxConsecutiveDownloadFailures = 1;
    test::DataBehaviour behaviour;
    if (c.failingDownloads) behaviour.failure = test::DataBehaviour::Failure::atStart;
    source->setDefaultBehaviour(behaviour);
    makeEngine([&](ArchiveEngineServices& s) { s.fileExecutor = fileThread.get_executor(); });
    auto e = engine;
    auto handler = progress.handler();
    auto task = std::make_shared<Task<RunSummary>>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Fires once per case, on the first call of the chosen kind whose path contains the part. It
    // cancels the sync, waits the delay and then throws if a code is set.
    share->setHook([task, cancelled, c](DestinationCall call, const std::string& path) {
      if (call != c.call || path.find(c.pathPart) == std::string::npos || cancelled->exchange(true)) return;
      task->cancel();
      std::this_thread::sleep_for(c.delay);
      if (c.code) throw std::system_error(c.code, std::generic_category(), "simulated " + path);
    });
    *task = Task<RunSummary>::spawn(loop.executor(), [e, handler]() -> Async<RunSummary> {
      co_return co_await e->sync(RunTrigger::manual, handler);
    });
    log->clear();
    loop.runUntil([&] { return task->isFinished(); });
    // Removes the hook before the next sync, which must complete.
    share->clearFaults();
    ASSERT_TRUE(*cancelled);
    RunSummary summary;
    // The sync must return its summary rather than the error that arrived after the cancel.
    ASSERT_NO_THROW(summary = task->get());
    EXPECT_EQ(summary.outcome, RunOutcome::cancelled);
    EXPECT_FALSE(log->contains("run stopped"));
    expectNoRowCopying();
    // Failing downloads are turned off again, so the following sync can copy the case's assets.
    source->setDefaultBehaviour(test::DataBehaviour{});
    // The next sync finishes the library.
    makeEngine();
    EXPECT_EQ(sync().outcome, RunOutcome::complete);
  }
  fileThread.join();
}

// A copy that a cancelled run gave up on removes its temporary file once the
// share call it was in has ended, which can be after the next run started.
// That late clean-up must not take the next run's file of the same name.
TEST_P(SyncTest, ALateCleanUpOfAGivenUpCopyLeavesTheNextRunsCopyAlone) {
  addLibrary(1);
  options.concurrency = 1;
  const std::string target = "2021/03/IMG_1000.HEIC";
  // The two runs use separate file threads, so the old run's blocked write does not hold the new
  // run's calls.
  asio::thread_pool oldFiles(1);
  asio::thread_pool newFiles(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto task = std::make_shared<Task<RunSummary>>();
  std::atomic<bool> cancelled{false};
  // Blocks the first write to the target's .partial file until `release` is set, after cancelling
  // the run.
  share->setHook([&](DestinationCall call, const std::string& path) {
    if (call != DestinationCall::write || path != target + ".partial" || cancelled.exchange(true)) return;
    task->cancel();
    released.wait();  // the write ends long after the cancel
  });
  makeEngine([&](ArchiveEngineServices& s) { s.fileExecutor = oldFiles.get_executor(); });
  auto e = engine;
  auto handler = progress.handler();
  *task = Task<RunSummary>::spawn(loop.executor(), [e, handler]() -> Async<RunSummary> {
    co_return co_await e->sync(RunTrigger::manual, handler);
  });
  loop.runUntil([&] { return task->isFinished(); });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(task->get().outcome, RunOutcome::cancelled);

  // The next run reads its copy back only once the given-up copy has cleaned up.
  std::atomic<bool> cleanedUp{false};
  // On the next run's first opening of a target .partial file for reading, the hook lets the old
  // write end. It then waits, at most five seconds, while target.partial is still on the share, so
  // the old clean-up has run before the new copy is read back.
  share->setHook([&](DestinationCall call, const std::string& path) {
    if (call != DestinationCall::openForReading || !path.starts_with(target) || !path.ends_with(".partial") ||
        cleanedUp.exchange(true))
      return;
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (onShare(target + ".partial") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  makeEngine([&](ArchiveEngineServices& s) { s.fileExecutor = newFiles.get_executor(); });
  const auto next = sync();
  share->clearFaults();
  EXPECT_TRUE(cleanedUp);
  EXPECT_EQ(next.outcome, RunOutcome::complete);
  const auto fake = source->resourceOf(ids[0], ResourceType::original);
  ASSERT_TRUE(fake);
  // The final file must hold the source's bytes, and no temporary file may remain in the folder.
  EXPECT_EQ(digestOf(target), hexOf(fake->content));
  for (const auto& entry : base->list("2021/03")) EXPECT_FALSE(entry.name.ends_with(".partial")) << entry.name;
  // If the hook never fired, releasing here lets the old file thread end so the join returns.
  if (!cleanedUp) release.set_value();
  oldFiles.join();
  newFiles.join();
}

// A library that lists every asset twice.
class RepeatingSource : public test::FakePhotoSource {
 public:
  using FakePhotoSource::FakePhotoSource;
  // Each asset is listed twice, in the same order, one list after the other.
  Async<std::vector<AssetRecord>> assets(AssetProgress progress) override {
    auto once = co_await FakePhotoSource::assets(progress);
    auto twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    co_return twice;
  }
};

TEST_P(SyncTest, DuplicateIdentifiersFromTheLibraryCountOnce) {
  source = std::make_shared<RepeatingSource>(loop.executor(), clock.get());
  addLibrary(8);
  const RunSummary summary = sync();
  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  EXPECT_EQ(summary.assetsSeen, 8);
  EXPECT_EQ(summary.resourcesVerified, resourceCount);
  // 8 assets listed twice give 8 duplicates, logged once and counted once.
  EXPECT_TRUE(log->contains("enumeration listed 8 duplicate asset identifiers"));
}

// The same when the listing comes in pages: the repeats fall into later
// pages than the first listings, and a page mixes both.
TEST_P(SyncTest, DuplicateIdentifiersInLaterPagesCountOnce) {
  source = std::make_shared<RepeatingSource>(loop.executor(), clock.get());
  // 16 listings in pages of three: the page holding the eighth and ninth listings mixes a first
  // listing with a repeat.
  source->setPageSize(3);
  addLibrary(8);
  const RunSummary summary = sync();
  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  EXPECT_EQ(summary.assetsSeen, 8);
  EXPECT_EQ(summary.resourcesVerified, resourceCount);
  EXPECT_EQ(totals().assets, 8);
  EXPECT_TRUE(log->contains("enumeration listed 8 duplicate asset identifiers"));
}

TEST_P(SyncTest, ResourcesWithoutAnnouncedSizesAreCopiedAndRecordedWithTheirSize) {
  const AssetRecord a = makeAsset("nosize/L0/001", fromUnixSeconds(1615000000.0), "IMG_7.HEIC");
  auto r = makeResource(a, ResourceType::original, "IMG_7.HEIC", patternBytes(500, 7));
  // The size is known only after the copy, and the row records the 500 bytes.
  r.descriptor.expectedBytes = std::nullopt;
  source->addAsset(a, {r});
  resourceCount = 1;
  const RunSummary summary = sync();
  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  EXPECT_EQ(summary.bytesCopied, 500);
  ASSERT_EQ(verifiedRows().size(), 1u);
  EXPECT_EQ(verifiedRows()[0].bytes, 500);
}

TEST_P(SyncTest, MetadataIsAskedInBatchesOncePerRunAndStoredEmptyWhenLeftOut) {
  addLibrary(7);
  // Seven assets in batches of three are asked as 3, 3 and 1.
  options.metadataBatch = 3;
  metadata->set(ids[0], PhotosMetadata{std::string("A title"), std::nullopt, {"beach"}});
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  const auto batches = metadata->requests();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 3u);
  EXPECT_EQ(batches[2].size(), 1u);
  std::set<AssetID> asked;
  for (const auto& b : batches) asked.insert(b.begin(), b.end());
  EXPECT_EQ(asked.size(), 7u);
  const auto stored = run([&]() -> Async<std::optional<AssetWithMetadata>> {
    co_return co_await catalog->assetWithMetadata(ids[0]);
  });
  ASSERT_TRUE(stored && stored->second);
  EXPECT_EQ(stored->second->title, "A title");
  const auto empty = run([&]() -> Async<std::optional<AssetWithMetadata>> {
    co_return co_await catalog->assetWithMetadata(ids[1]);
  });
  // An asset left out of the answer is stored with empty metadata, so it is not asked for again.
  ASSERT_TRUE(empty && empty->second);
  EXPECT_FALSE(empty->second->title);

  // Nothing changed: nothing is asked again.
  makeEngine();
  sync();
  // The second run adds no batch.
  EXPECT_EQ(metadata->requests().size(), 3u);
}

TEST_P(SyncTest, AFailedMetadataFetchEndsThePhaseButNotTheRun) {
  addLibrary(4);
  metadata->fail(std::make_exception_ptr(ZovarIviduvaError::metadataFetchFailed("Photos is not running")));
  const RunSummary summary = sync();
  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  EXPECT_EQ(summary.resourcesVerified, resourceCount);
  // The first failed batch ends the phase: no further batch is asked for.
  EXPECT_EQ(metadata->requests().size(), 1u);
  EXPECT_TRUE(log->contains("metadata fetch failed; retrying next run: Photos metadata fetch failed: Photos is not running"));
}

TEST_P(SyncTest, WithoutAMetadataSourceThePhaseIsSkipped) {
  addLibrary(3);
  makeEngine({}, false);
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  EXPECT_EQ(progress.phases(),
            (std::vector<ArchivePhase>{ArchivePhase::enumerating, ArchivePhase::copying, ArchivePhase::idle}));
}

TEST_P(SyncTest, AFailedEnumerationFailsTheRunAndRecordsIt) {
  addLibrary(3);
  source->failAssets(std::make_exception_ptr(std::runtime_error("library locked")));
  const auto error = failingSync();
  // The source's own exception is rethrown unchanged.
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  const ArchiveTotals t = totals();
  ASSERT_TRUE(t.lastRun);
  EXPECT_EQ(t.lastRun->outcome, RunOutcome::failed);
  EXPECT_TRUE(log->contains("run stopped: library locked"));
}

// Single-resource photos, one hour apart.
void addPhotos(test::FakePhotoSource& source, std::vector<AssetID>& ids, int count) {
  // Unlike addLibrary, this leaves resourceCount unchanged, so callers set it themselves.
  for (int i = 0; i < count; ++i) {
    const AssetRecord a = makeAsset("photo-" + std::to_string(i) + "/L0/001",
                                    addSeconds(fromUnixSeconds(1615000000.0), Seconds(3600.0 * i)),
                                    "IMG_" + std::to_string(2000 + i) + ".JPG");
    source.addAsset(a, {makeResource(a, ResourceType::original, a.originalFilename, patternBytes(64, i))});
    ids.push_back(a.id);
  }
}

// Runs every SyncTest helper, with syncs whose clock jumps.
class RetryTest : public SyncTest {
 protected:
  // A sync whose clock jumps past the longest back-off after every copy
  // result, so that every failed row is due again at once.
  RunSummary syncWithTimeJumps() {
    auto e = engine;
    auto c = clock;
    auto inner = progress.handler();
    ArchiveProgressHandler handler = [c, inner](const ArchiveProgress& p) {
      inner(p);
      // A copying report with an ETA follows each copy result. 100,000 seconds is longer than the
      // 86,401 seconds the other tests wait out.
      if (p.phase == ArchivePhase::copying && p.etaSeconds) c->set(addSeconds(c->now(), Seconds(100'000)));
    };
    return run([e, handler]() -> Async<RunSummary> { co_return co_await e->sync(RunTrigger::manual, handler); });
  }
};

TEST_P(RetryTest, ARowIsTakenOnlyOncePerRunEvenWhenItsBackoffHasPassed) {
  addPhotos(*source, ids, 1);
  resourceCount = 1;
  test::DataBehaviour failing;
  failing.failure = test::DataBehaviour::Failure::atStart;
  source->setDefaultBehaviour(failing);
  makeEngine();
  const RunSummary summary = syncWithTimeJumps();
  EXPECT_EQ(summary.resourcesFailed, 1);
  // The row failed and was due again at once, yet its data was asked for only once.
  EXPECT_EQ(source->dataRequests(), 1);
}

TEST_P(RetryTest, RowsTakenEarlierThatAreDueAgainDoNotHideTheRowsBehindThem) {
  // With one worker four rows are fetched at a time; the four oldest fail
  // and are due again at once, ahead of every other row.
  addPhotos(*source, ids, 10);
  resourceCount = 10;
  options.concurrency = 1;
  test::DataBehaviour failing;
  failing.failure = test::DataBehaviour::Failure::atStart;
  for (int i = 0; i < 4; ++i) source->setBehaviour(ids[i], ResourceType::original, failing);
  makeEngine();
  const RunSummary summary = syncWithTimeJumps();
  EXPECT_EQ(summary.resourcesFailed, 4);
  EXPECT_EQ(summary.resourcesVerified, 6);
  // Every row's data is asked for exactly once, the four failed ones included.
  EXPECT_EQ(source->dataRequests(), 10);
}

// Every fixture runs once per destination factory, each named by destinationName.
INSTANTIATE_TEST_SUITE_P(Destinations, SyncTest, ::testing::ValuesIn(test::destinationFactories()),
                         test::destinationName);
INSTANTIATE_TEST_SUITE_P(Destinations, RetryTest, ::testing::ValuesIn(test::destinationFactories()),
                         test::destinationName);

}  // namespace
}  // namespace kv
