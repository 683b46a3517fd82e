// The sidecar phase against an in-memory catalog and a destination from
// destinationFactories() behind a FaultyDestination.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cerrno>
#include <system_error>
#include <thread>

#include "archive/ShareErrors.h"
#include "archive/SidecarPhase.h"
#include "archive/XMPSidecar.h"
#include "archive/ZovarIviduvaError.h"
#include "tests/archive/CatalogTestSupport.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/archive/DestinationFactory.h"
#include "tests/support/archive/DestinationFiles.h"
#include "tests/support/archive/FaultyDestination.h"

namespace kv {
namespace {

using test::DestinationCall;
using test::makeAsset;
using test::readText;

class SidecarPhaseTest : public test::CatalogTestBase, public ::testing::WithParamInterface<test::DestinationFactory> {
 protected:
  // Each test gets a fresh in-memory catalog and a fresh destination from the parameter's factory.
  // The destination sits behind a FaultyDestination so tests can count its calls and make chosen
  // calls fail with an errno. The clock is fixed, so any times the phase stores are the same on
  // every run.
  void SetUp() override {
    CatalogTestBase::SetUp();
    openInMemory();
    base = GetParam().fresh();
    share = std::make_shared<test::FaultyDestination>(base);
    clock = std::make_shared<test::ManualClock>(fromUnixSeconds(1'700'000'000.0));
  }
  void TearDown() override {
    // The wrapper is released before the base is scanned. Any temporary file still on the
    // destination then fails the test, so every test also checks that no partial sidecar is left
    // behind.
    share->release();
    for (const auto& path : test::partialFiles(*base)) ADD_FAILURE() << "left behind: " << path;
    CatalogTestBase::TearDown();
  }

  // An asset whose original (and, when asked, edited version) is verified.
  AssetRecord verifiedAsset(const std::string& id, const std::string& filename, bool withEdited = false) {
    // Records a 10-byte original, plus a 20-byte edited version when asked. Then every row of the
    // asset is marked verified with a fixed 64-character digest and its own byte count. These
    // verified rows are the only ones the phase writes sidecars for.
    AssetRecord a = makeAsset(id, march2021(), filename);
    upsert({a});
    std::vector<ResourceDescriptor> ds = {desc(a, ResourceType::original, filename, 10)};
    if (withEdited) ds.push_back(desc(a, ResourceType::edited, "IMG_E" + filename, 20));
    record(a.id, ds);
    for (const auto& r : rowsOf(a.id)) updateState(*r.id, ResourceState::verified, std::string(64, 'a'), r.bytes);
    return a;
  }

  void storeMetadata(const AssetID& id, PhotosMetadata m) {
    // Stores the metadata through the catalog and waits for it, using the same fixed time as the
    // clock.
    run([&]() -> Async<void> {
      co_await catalog->storeMetadata({{id, m}}, fromUnixSeconds(1'700'000'000.0));
    });
  }

  // The catalog's digest of the inputs last written for this asset. It is nullopt when no sidecar
  // has been recorded, or when recording resources cleared it.
  std::optional<std::string> storedHash(const AssetID& id) {
    return run([&]() -> Async<std::optional<std::string>> { co_return co_await catalog->sidecarInputsHash(id); });
  }

  // Builds the document the phase should have written from the catalog's current asset and
  // metadata, so tests compare file text byte for byte. A missing entry fails the test and yields
  // an empty string.
  std::string expectedDocument(const AssetID& id) {
    auto entry = run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(id); });
    EXPECT_TRUE(entry);
    return entry ? XMPSidecar::document(entry->first, entry->second) : "";
  }

  // The phase runs over the test's catalog, the faulty wrapper, the fixed clock and the capturing
  // log. knownFolders and fileExecutor keep their defaults unless a test sets them on the copy.
  SidecarPhase phase() {
    SidecarPhase p;
    p.catalog = catalog;
    p.destination = share;
    p.clock = clock;
    p.log = KVLog::make(logSink, KVLog::archive);
    return p;
  }

  std::vector<std::string> logLines() const { return logSink->lines(); }

  // Sidecar writes begun: their temporary files created (or tried).
  int writes() const { return share->count(DestinationCall::createExclusive); }

  // Each progress report is appended to reports in the order the phase sends them. An error thrown
  // by the phase passes out of run to the caller.
  SidecarPhaseResult runPhase(const SidecarPhase& p) {
    return run([&]() -> Async<SidecarPhaseResult> {
      co_return co_await p.run([this](const SidecarProgress& progress) { reports.push_back(progress); });
    });
  }

  // Runs the phase expecting a run error; returns it.
  ZovarIviduvaError runPhaseFailing(const SidecarPhase& p) {
    try {
      runPhase(p);
    } catch (const ZovarIviduvaError& e) {
      return e;
    }
    // No error was thrown. The test is marked failed but still goes on with a value.
    ADD_FAILURE() << "the phase did not fail";
    return ZovarIviduvaError::photosAccessDenied();
  }

  // The real destination. Tests read and prepare files here directly, so those calls are not
  // counted by the wrapper.
  std::shared_ptr<DestinationFileSystem> base;
  std::shared_ptr<test::FaultyDestination> share;
  std::shared_ptr<test::ManualClock> clock;
  std::shared_ptr<test::CapturingLog> logSink = std::make_shared<test::CapturingLog>();
  // Filled by runPhase; tests clear it between runs when they check one run's reports.
  std::vector<SidecarProgress> reports;
};

// Asset B has only a pending original, so only A, which has an edited version as well, should get
// a sidecar. It goes in A's year/month folder, named after the original.
TEST_P(SidecarPhaseTest, WritesOneSidecarBesideEachVerifiedOriginal) {
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC", /*withEdited=*/true);
  storeMetadata(a.id, PhotosMetadata{"Harbour", "At dusk", {"sea"}});
  AssetRecord pendingOnly = makeAsset("B", march2021(), "IMG_0002.HEIC");
  upsert({pendingOnly});
  record(pendingOnly.id, {desc(pendingOnly, ResourceType::original, "IMG_0002.HEIC")});

  const SidecarPhaseResult result = runPhase(phase());

  // Only A is written. B's pending row is neither current nor counted as skipped.
  EXPECT_EQ(result, (SidecarPhaseResult{.written = 1, .current = 0, .skipped = 0}));
  EXPECT_EQ(test::allFiles(*base), std::vector<std::string>{"2021/03/IMG_0001.HEIC.xmp"})
      << "only verified originals get sidecars";
  const std::string text = readText(*base, "2021/03/IMG_0001.HEIC.xmp");
  EXPECT_EQ(text, expectedDocument(a.id));
  EXPECT_NE(text.find("<rdf:li xml:lang=\"x-default\">Harbour</rdf:li>"), std::string::npos);
  // One flush for the one sidecar written.
  EXPECT_EQ(share->count(DestinationCall::flush), 1) << "flushed to the server before the rename";

  // The stored digest equals the digest of the inputs just written. A later run compares against
  // it to find the sidecar current.
  EXPECT_EQ(storedHash(a.id), XMPSidecar::inputsHash(a, PhotosMetadata{"Harbour", "At dusk", {"sea"}}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].filename, "IMG_0001.HEIC.xmp");
  EXPECT_EQ(reports[0].relativePath, "2021/03/IMG_0001.HEIC.xmp");
  EXPECT_EQ(reports[0].totals, totals());
}

// After the first run, both stored digests match their inputs. The second run counts both as
// current, begins no write and sends no report.
TEST_P(SidecarPhaseTest, SecondPassWithoutChangesWritesNothing) {
  verifiedAsset("A", "IMG_0001.HEIC");
  verifiedAsset("B", "IMG_0002.HEIC");
  EXPECT_EQ(runPhase(phase()).written, 2);
  EXPECT_EQ(writes(), 2);
  reports.clear();

  EXPECT_EQ(runPhase(phase()), (SidecarPhaseResult{.written = 0, .current = 2, .skipped = 0}));
  EXPECT_EQ(writes(), 2);
  EXPECT_TRUE(reports.empty());
}

// Only the description changes, but that changes the inputs digest, so the sidecar is rewritten
// and no text of the old one survives.
TEST_P(SidecarPhaseTest, ChangedCaptionRewritesTheSidecar) {
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC");
  storeMetadata(a.id, PhotosMetadata{std::nullopt, "Before", {}});
  runPhase(phase());
  const auto firstHash = storedHash(a.id);

  storeMetadata(a.id, PhotosMetadata{std::nullopt, "After", {}});
  EXPECT_EQ(runPhase(phase()).written, 1);
  EXPECT_NE(storedHash(a.id), firstHash);
  const std::string text = readText(*base, "2021/03/IMG_0001.HEIC.xmp");
  EXPECT_NE(text.find(">After</rdf:li>"), std::string::npos);
  EXPECT_EQ(text.find("Before"), std::string::npos);
}

TEST_P(SidecarPhaseTest, RecordingResourcesAgainForcesARewrite) {
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC");
  runPhase(phase());
  record(a.id, {desc(a, ResourceType::original, "IMG_0001.HEIC", 10)});  // clears the stored hash
  EXPECT_EQ(storedHash(a.id), std::nullopt);
  EXPECT_EQ(runPhase(phase()).written, 1);
  // No metadata was ever stored, so the digest is over the asset alone.
  EXPECT_EQ(storedHash(a.id), XMPSidecar::inputsHash(a, std::nullopt));
}

// The old sidecar is far longer than the new document, so any bytes left past the new end would
// show in the comparison. The stale temporary is larger still and must not block the write.
// TearDown's check shows it is gone afterwards.
TEST_P(SidecarPhaseTest, ReplacesAnOldSidecarAndAStaleTemporary) {
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC");
  test::writeText(*base, "2021/03/IMG_0001.HEIC.xmp",
                  "old sidecar, much longer than the new one will be " + std::string(4096, 'x'));
  test::writeText(*base, "2021/03/IMG_0001.HEIC.xmp.partial", std::string(8192, 'y'));

  runPhase(phase());
  EXPECT_EQ(readText(*base, "2021/03/IMG_0001.HEIC.xmp"), expectedDocument(a.id));
}

// A folder stands at the temporary's name and cannot be removed as a file. The sidecar must still
// arrive, and the folder and its content must stay untouched.
TEST_P(SidecarPhaseTest, AStaleTemporaryThatCannotBeRemovedIsWrittenBeside) {
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC");
  test::writeText(*base, "2021/03/IMG_0001.HEIC.xmp.partial/inside", "a folder is not removed as a file");
  runPhase(phase());
  EXPECT_EQ(readText(*base, "2021/03/IMG_0001.HEIC.xmp"), expectedDocument(a.id));
  EXPECT_EQ(test::allFiles(*base), (std::vector<std::string>{"2021/03/IMG_0001.HEIC.xmp",
                                                             "2021/03/IMG_0001.HEIC.xmp.partial/inside"}));
}

TEST_P(SidecarPhaseTest, RecreatesAMonthFolderRemovedByHand) {
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC");
  // No year folder exists yet, so the phase has to make the whole month path itself.
  ASSERT_FALSE(base->stat("2021"));
  runPhase(phase());
  EXPECT_EQ(readText(*base, "2021/03/IMG_0001.HEIC.xmp"), expectedDocument(a.id));
}

// The phase does not look at (or make) a folder the run already knows; one
// removed by hand since is made again when the creation finds it missing.
TEST_P(SidecarPhaseTest, FoldersTheRunKnowsAreNotLookedAtAgain) {
  // known means the folder is remembered in KnownFolders before the run, and there means it exists
  // on the destination. stats and makeFolders are the calls expected through the wrapper for both
  // sidecars together. For example, "known, removed by hand since" gives one stat and one
  // makeFolders: the first creation finds the folder missing, and it is made once for both.
  struct Case {
    const char* name;
    bool known;
    bool there;
    int stats;
    int makeFolders;
  };
  const Case cases[] = {
      {"known to the run", true, true, 0, 0},
      {"known, removed by hand since", true, false, 1, 1},
      {"not known: looked at once", false, true, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh destination and wrapper so the call counts start at zero. The
    // catalog is shared, so n keeps names distinct. Earlier cases' assets keep their stored
    // digests and are not rewritten, which keeps written at 2.
    base = GetParam().fresh();
    share = std::make_shared<test::FaultyDestination>(base);
    // Made on the base so the setup is not counted as a wrapper call.
    if (c.there) base->makeFolders("2021/03");
    auto p = phase();
    p.knownFolders = std::make_shared<KnownFolders>();
    if (c.known) p.knownFolders->rememberFound("2021/03");
    const AssetRecord a = verifiedAsset("K" + std::to_string(n), "IMG_K" + std::to_string(n) + ".HEIC");
    const AssetRecord b = verifiedAsset("L" + std::to_string(n), "IMG_L" + std::to_string(n) + ".HEIC");
    ++n;
    EXPECT_EQ(runPhase(p).written, 2);
    for (const auto& asset : {a, b}) {
      const auto path = "2021/03/" + asset.originalFilename + ".xmp";
      EXPECT_EQ(readText(*base, path), expectedDocument(asset.id)) << path;
    }
    EXPECT_EQ(share->count(DestinationCall::stat), c.stats);
    EXPECT_EQ(share->count(DestinationCall::makeFolders), c.makeFolders);
  }
}

// How a failed sidecar write is judged: a share that is full, refuses us or
// no longer answers ends the phase at the first failure; a failure of that
// one file while the share still answers is counted and the phase goes on
// with the next sidecar. Either way the failed sidecar keeps its old text
// and the catalog its old digest, so the next run tries it again.
struct WriteFailureCase {
  const char* name;
  // Faults are registered for calls whose path contains IMG_0001, so only A's sidecar fails. A
  // list failure without a path makes the share stop answering as a whole.
  std::function<void(test::FaultyDestination&)> inject;
  std::optional<ZovarIviduvaError::Case> stopsWith;  // nothing: only this file failed
  int code;                                           // the code the error text names
};

TEST_P(SidecarPhaseTest, WriteFailuresAreJudgedAsTheCopierJudgesThem) {
  using test::FaultyDestination;
  // The two ENOTCONN-at-flush cases differ only in the list failure. Whether the phase stops
  // therefore depends on the share still answering after the failed call, not on the errno alone.
  const std::vector<WriteFailureCase> cases = {
      {"no space", [](FaultyDestination& d) { d.fail(DestinationCall::write, ENOSPC, "IMG_0001"); },
       ZovarIviduvaError::Case::shareFull, ENOSPC},
      {"quota at close", [](FaultyDestination& d) { d.fail(DestinationCall::close, EDQUOT, "IMG_0001"); },
       ZovarIviduvaError::Case::shareFull, EDQUOT},
      {"the share refuses writing",
       [](FaultyDestination& d) { d.fail(DestinationCall::createExclusive, EACCES, "IMG_0001"); },
       ZovarIviduvaError::Case::destinationUnavailable, EACCES},
      {"read-only share", [](FaultyDestination& d) { d.fail(DestinationCall::createExclusive, EROFS, "IMG_0001"); },
       ZovarIviduvaError::Case::destinationUnavailable, EROFS},
      {"link gone at the flush, the share no longer answers",
       [](FaultyDestination& d) {
         d.fail(DestinationCall::flush, ENOTCONN, "IMG_0001");
         d.fail(DestinationCall::list, ENOTCONN);
       },
       ZovarIviduvaError::Case::destinationUnavailable, ENOTCONN},
      {"server error at the rename, the share answers",
       [](FaultyDestination& d) { d.fail(DestinationCall::rename, EIO, "IMG_0001"); }, std::nullopt, EIO},
      {"one call dropped, the share answers",
       [](FaultyDestination& d) { d.fail(DestinationCall::flush, ENOTCONN, "IMG_0001"); }, std::nullopt, ENOTCONN},
  };
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC");
  AssetRecord b = verifiedAsset("B", "IMG_0002.HEIC");
  // The first run writes both sidecars, so every round has an old text and an old digest to
  // compare against.
  runPhase(phase());

  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sidecars are due; A's comes first.
    const std::string title = "title " + std::to_string(++round);
    storeMetadata(a.id, PhotosMetadata{title, std::nullopt, {}});
    storeMetadata(b.id, PhotosMetadata{title, std::nullopt, {}});
    const auto oldHashA = storedHash(a.id);
    const auto oldHashB = storedHash(b.id);
    const std::string oldTextA = readText(*base, "2021/03/IMG_0001.HEIC.xmp");
    reports.clear();
    const int writesBefore = writes();
    c.inject(*share);
    std::optional<ZovarIviduvaError> error;
    SidecarPhaseResult result;
    try {
      result = runPhase(phase());
    } catch (const ZovarIviduvaError& e) {
      error = e;
    }
    // Faults are cleared so the next round, and the final run, start without them.
    share->clearFaults();

    // A's digest and text must be unchanged whatever the failure, which is what makes the next run
    // try A again.
    EXPECT_EQ(storedHash(a.id), oldHashA);
    EXPECT_EQ(readText(*base, "2021/03/IMG_0001.HEIC.xmp"), oldTextA) << "the old sidecar stays whole";
    if (c.stopsWith) {
      ASSERT_TRUE(error) << "the phase went on";
      EXPECT_EQ(error->kind(), *c.stopsWith);
      if (*c.stopsWith == ZovarIviduvaError::Case::shareFull) {
        // A full share met while writing a sidecar reports no byte count.
        EXPECT_EQ(error->neededBytes(), 0);
      } else {
        EXPECT_NE(error->text().find(std::error_code(c.code, std::generic_category()).message()), std::string::npos)
            << error->text();
        EXPECT_NE(error->text().find("IMG_0001.HEIC.xmp"), std::string::npos) << error->text();
      }
      // Only A's creation happened this round; B's write never began.
      EXPECT_EQ(writes() - writesBefore, 1) << "the first failure stops the phase";
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(storedHash(b.id), oldHashB);
    } else {
      ASSERT_FALSE(error) << error->what();
      // A is counted as failed and B is written after it in the same run.
      EXPECT_EQ(result, (SidecarPhaseResult{.written = 1, .current = 0, .skipped = 0, .failed = 1}));
      EXPECT_EQ(readText(*base, "2021/03/IMG_0002.HEIC.xmp"), expectedDocument(b.id)) << "the next one is written";
      EXPECT_NE(storedHash(b.id), oldHashB);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].filename, "IMG_0002.HEIC.xmp");
      const auto logged = logLines();
      ASSERT_FALSE(logged.empty());
      // The last log line says the sidecar will be retried and carries the errno's message.
      EXPECT_NE(logged.back().find("sidecar not written; retrying next run"), std::string::npos) << logged.back();
      EXPECT_NE(logged.back().find(std::error_code(c.code, std::generic_category()).message()), std::string::npos)
          << logged.back();
    }
  }
  // The next run tries again (B was written in the last round).
  EXPECT_EQ(runPhase(phase()), (SidecarPhaseResult{.written = 1, .current = 1, .skipped = 0, .failed = 0}));
  EXPECT_EQ(readText(*base, "2021/03/IMG_0001.HEIC.xmp"), expectedDocument(a.id));
}

TEST_P(SidecarPhaseTest, TheFileErrorStaysAttached) {
  verifiedAsset("A", "IMG_0001.HEIC");
  // Without the list failure the share would still answer and the phase would go on instead of
  // throwing.
  share->fail(DestinationCall::createExclusive, ENOTCONN);
  share->fail(DestinationCall::list, ENOTCONN);  // the share no longer answers
  try {
    runPhase(phase());
    FAIL() << "the phase did not fail";
  } catch (const ZovarIviduvaError& e) {
    // The errno of the failed call can still be found in the thrown exception after it became a
    // ZovarIviduvaError.
    EXPECT_EQ(firstPosixCode(std::current_exception()), ENOTCONN);
  }
}

// A folder that someone made where a sidecar goes is that sidecar's
// problem alone, whatever the server answers to the rename onto it: the
// folder stays as it was, no temporary file is left, the other sidecars are
// written, and the run is not stopped as if the share were gone.
TEST_P(SidecarPhaseTest, AFolderAtTheSidecarsNameStopsOnlyThatSidecar) {
  // In the second case the rename is refused with EACCES, which at creation would end the phase as
  // unavailable. Onto a folder at the sidecar's name it must still count only as this sidecar's
  // failure.
  struct Case {
    const char* name;
    int renameRefusedWith;  // 0: what the file system itself answers
  };
  const Case cases[] = {{"the rename fails on its own", 0}, {"the server refuses access", EACCES}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base = GetParam().fresh();
    share = std::make_shared<test::FaultyDestination>(base);
    const std::string stem = "IMG_F" + std::to_string(n++);
    const AssetRecord blocked = verifiedAsset("F" + stem, stem + ".HEIC");
    const AssetRecord next = verifiedAsset("G" + stem, stem + "G.HEIC");
    test::writeText(*base, "2021/03/" + stem + ".HEIC.xmp/inside", "someone's");
    // Only the rename onto this stem's sidecar name is made to fail.
    if (c.renameRefusedWith) share->fail(DestinationCall::rename, c.renameRefusedWith, stem + ".HEIC.xmp");

    const SidecarPhaseResult result = runPhase(phase());
    share->clearFaults();
    EXPECT_EQ(result.failed, 1);
    // The blocked sidecar's digest stays unset, so the next run tries it again.
    EXPECT_EQ(storedHash(blocked.id), std::nullopt);
    EXPECT_EQ(readText(*base, "2021/03/" + stem + ".HEIC.xmp/inside"), "someone's");
    EXPECT_EQ(readText(*base, "2021/03/" + stem + "G.HEIC.xmp"), expectedDocument(next.id));
  }
}

TEST_P(SidecarPhaseTest, MissingDestinationIsUnavailableAndNotMade) {
  verifiedAsset("A", "IMG_0001.HEIC");
  // A destination whose root does not exist. The phase must report it as unavailable rather than
  // create it, which stat on the root checks afterwards.
  const auto missing = GetParam().missingRoot();
  SidecarPhase p = phase();
  p.destination = missing;
  const ZovarIviduvaError error = runPhaseFailing(p);
  EXPECT_EQ(error.kind(), ZovarIviduvaError::Case::destinationUnavailable);
  EXPECT_FALSE(missing->stat("")) << "nothing may be made where the share was";
}

TEST_P(SidecarPhaseTest, CancelledBeforeTheFirstSidecarWritesNothing) {
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC");
  SidecarPhase p = phase();
  // The task is cancelled before the loop has run any of it, so the phase must end before its
  // first write.
  auto task = Task<SidecarPhaseResult>::spawn(loop.executor(), [&]() -> Async<SidecarPhaseResult> {
    co_return co_await p.run([this](const SidecarProgress& progress) { reports.push_back(progress); });
  });
  task.cancel();
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_THROW(task.get(), CancelledError);
  EXPECT_EQ(writes(), 0);
  // Nothing was recorded in the catalog either, so the sidecar is still due next run.
  EXPECT_EQ(storedHash(a.id), std::nullopt);
}

TEST_P(SidecarPhaseTest, WritesOnTheFileExecutorWhenGiven) {
  AssetRecord a = verifiedAsset("A", "IMG_0001.HEIC");
  asio::thread_pool pool(1);
  std::atomic<int> onLoop{0};
  const auto loopThread = std::this_thread::get_id();
  // The hook runs on every destination call and counts those made on the loop thread. Zero means
  // every file call ran on the pool.
  share->setHook([&](DestinationCall, const std::string&) {
    if (std::this_thread::get_id() == loopThread) ++onLoop;
  });
  SidecarPhase p = phase();
  p.fileExecutor = pool.get_executor();
  EXPECT_EQ(runPhase(p).written, 1);
  // The pool is joined before the hook is removed so no call can still be running it.
  pool.join();
  share->setHook(nullptr);
  EXPECT_EQ(onLoop.load(), 0);
  EXPECT_EQ(readText(*base, "2021/03/IMG_0001.HEIC.xmp"), expectedDocument(a.id));
  ASSERT_EQ(reports.size(), 1u);
}

// Counts the sidecar writes under way (from the creation of the temporary
// file to the end of its rename), fails the ones asked to, and holds the
// first one until a second has started (for two seconds at most: with
// writes one after another that never happens).
class OverlapProbe final : public DestinationFileSystemWrapper {
 public:
  using DestinationFileSystemWrapper::DestinationFileSystemWrapper;

  // Counts this write as running, records the peak and wakes any waiter. Only the first call
  // waits, for up to two seconds, until a second write has started. A path named in failOn leaves
  // the count before throwing, since no rename will end it. The lock is released before the real
  // creation so those calls can overlap.
  std::unique_ptr<DestinationWritableFile> createExclusive(const std::string& path) override {
    std::unique_lock lock(mu);
    ++running;
    mostInside = std::max(mostInside, running);
    changed.notify_all();
    if (++calls == 1) changed.wait_for(lock, std::chrono::seconds(2), [&] { return running >= 2; });
    for (const auto& name : failOn) {
      if (path.find(name) != std::string::npos) {
        --running;
        throw std::system_error(EACCES, std::generic_category(), "create " + path);
      }
    }
    lock.unlock();
    return DestinationFileSystemWrapper::createExclusive(path);
  }
  // The write stops counting as running only once its rename has returned.
  void rename(const std::string& from, const std::string& to) override {
    DestinationFileSystemWrapper::rename(from, to);
    std::lock_guard lock(mu);
    --running;
  }

  // Guards every field below; the test sets failOn under it too.
  std::mutex mu;
  std::condition_variable changed;
  // running is the number of writes between creation and end of rename, mostInside is its highest
  // value, and calls counts creations so that only the first one waits.
  int running = 0, mostInside = 0, calls = 0;
  std::set<std::string> failOn;
};

// On a file executor the file calls of several sidecars overlap, while the
// catalog records them and the reports come strictly in row order. A write
// the share refuses ends the phase after the sidecars before it are
// recorded, and no write is still running when the phase has ended.
TEST_P(SidecarPhaseTest, WritesOverlapOnTheFileExecutorAndAreRecordedInRowOrder) {
  std::vector<AssetRecord> assets;
  // Twelve assets in one month folder, named IMG_10 to IMG_21 in row order.
  for (int i = 0; i < 12; ++i) {
    assets.push_back(verifiedAsset("A" + std::to_string(10 + i), "IMG_" + std::to_string(10 + i) + ".HEIC"));
  }
  asio::thread_pool pool(4);
  auto probe = std::make_shared<OverlapProbe>(share);
  SidecarPhase p = phase();
  p.destination = probe;
  p.fileExecutor = pool.get_executor();

  EXPECT_EQ(runPhase(p).written, 12);
  // At least two writes were in progress at once, which a pool running them one after another
  // would never show.
  EXPECT_GE(probe->mostInside, 2);
  ASSERT_EQ(reports.size(), 12u);
  // Reports come in row order even though the writes finish in any order on the pool.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].filename, "IMG_" + std::to_string(10 + i) + ".HEIC.xmp");
  }

  // Changed inputs everywhere; the sixth write fails.
  for (const auto& a : assets) storeMetadata(a.id, PhotosMetadata{"new title", std::nullopt, {}});
  std::vector<std::optional<std::string>> before;
  for (const auto& a : assets) before.push_back(storedHash(a.id));
  {
    std::lock_guard lock(probe->mu);
    // IMG_15 is the sixth asset, at index 5, so five sidecars come before the refused one.
    probe->failOn = {"IMG_15.HEIC.xmp"};
  }
  reports.clear();
  const auto error = runPhaseFailing(p);
  EXPECT_EQ(error.kind(), ZovarIviduvaError::Case::destinationUnavailable);
  {
    std::lock_guard lock(probe->mu);
    // The phase waited for every write it had started before it threw.
    EXPECT_EQ(probe->running, 0);
  }
  ASSERT_EQ(reports.size(), 5u);
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // The first five are recorded and readable. From the refused one on, digests are unchanged
    // even if a file reached the share, so those sidecars are written again next run.
    if (i < 5) {
      EXPECT_NE(storedHash(assets[i].id), before[i]) << i;
      EXPECT_EQ(readText(*base, "2021/03/" + reports[i].filename), expectedDocument(assets[i].id));
    } else {
      EXPECT_EQ(storedHash(assets[i].id), before[i]) << i;  // written again next run
    }
  }
  pool.join();
}

// Every test runs once per destination factory, named by destinationName.
INSTANTIATE_TEST_SUITE_P(Destinations, SidecarPhaseTest, ::testing::ValuesIn(test::destinationFactories()),
                         test::destinationName);

}  // namespace
}  // namespace kv
