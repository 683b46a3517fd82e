// Verification of an archive made by a real sync into a destination from
// destinationFactories().
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>

#include "archive/VerifyFinding.h"
#include "archive/ZovarIviduvaError.h"
#include "tests/archive/engine/EngineTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::DestinationCall;

// The fixture starts each test from an archive that a completed sync of a 24-asset library filled.
// It keeps the verified rows and empties progress and log, so each test sees only verification's
// own reports and log lines.
class VerifyTest : public test::EngineTestBase {
 protected:
  void SetUp() override {
    EngineTestBase::SetUp();
    addLibrary(24);
    // Order matters here. The sync must end complete, and every resource must be verified, before
    // rows is taken. Progress and log are cleared last so the sync's reports never count in a
    // test.
    ASSERT_EQ(sync().outcome, RunOutcome::complete);
    rows = verifiedRows();
    ASSERT_EQ(static_cast<int>(rows.size()), resourceCount);
    progress.clear();
    log->clear();
  }

  // Fails the reads of the files named with the POSIX code given.
  void failReads(const std::map<std::string, int>& codes) {
    for (const auto& [name, code] : codes) share->fail(DestinationCall::read, code, "/" + name);
  }

  // Only the last component of row i's relative path, which is the form failReads turns into "/"
  // plus the name.
  std::string filename(std::size_t i) const { return fs::path(rows[i].relativePath).filename().string(); }

  // When no verify run was stored, this records a failure but still returns a default RunSummary,
  // so the caller's field checks fail instead of reading an empty optional.
  RunSummary lastVerifyRun() {
    const ArchiveTotals t = totals();
    EXPECT_TRUE(t.lastVerifyRun);
    return t.lastVerifyRun.value_or(RunSummary{});
  }

  // Turns a throwing verify() into its exception for a later rethrow. If verify returns normally,
  // a failure is recorded and nullptr comes back, which the EXPECT_NE(…, nullptr) checks catch.
  std::exception_ptr failingVerify() {
    try {
      verify();
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "verification did not fail";
    return nullptr;
  }

  // The rows the SetUp sync verified, in verifiedRows() order. Case i of a table test damages
  // rows[i].
  std::vector<ResourceRow> rows;

 public:
  // Removes row 55's copy so that verification re-queues it, and runs one check at a time so
  // reports arrive in order. The hook moves the manual clock forward by secondsPerDigest on each
  // open for reading. After the sixth report, row 20 is re-queued from outside. Returns
  // resourcesPending from each verifying report.
  std::vector<std::int64_t> pendingSeen(double secondsPerDigest) {
    // The expected vectors in the totals tests are sized for exactly 56 rows and rely on rows 20
    // and 55, so any other row count stops here with an empty result.
    if (rows.size() != 56u) {
      ADD_FAILURE() << "the fixture library changed: " << rows.size() << " rows";
      return {};
    }
    base->remove(rows[55].relativePath);
    options.concurrency = 1;
    auto clk = clock;
    share->setHook([clk, secondsPerDigest](DestinationCall call, const std::string&) {
      if (call == DestinationCall::openForReading) clk->set(addSeconds(clk->now(), Seconds(secondsPerDigest)));
    });
    makeEngine();
    auto inner = progress.handler();
    auto cat = catalog;
    auto ex = loop.executor();
    // Row 20's copy is intact, so only the spawned requeue, never verification itself, can make it
    // pending.
    const std::int64_t other = *rows[20].id;
    auto seen = std::make_shared<int>(0);
    // seen is shared, so the count survives copies of the handler. The requeue is spawned, not
    // awaited, so it runs on the loop between later reports.
    ArchiveProgressHandler handler = [inner, cat, ex, other, seen](const ArchiveProgress& p) {
      inner(p);
      if (++*seen == 6)
        Task<void>::spawn(ex, [cat, other]() -> Async<void> { co_await cat->requeue(other, "elsewhere"); });
    };
    auto e = engine;
    // Only row 55's missing copy counts toward the return value of 1. Row 20's requeue comes from
    // outside verification and is not counted.
    EXPECT_EQ(run([e, handler]() -> Async<std::int64_t> { co_return co_await e->verifyArchive(handler); }), 1);
    std::vector<std::int64_t> pending;
    // Keeping only verifying reports drops the closing idle report, so 56 resources give 56
    // values.
    for (const auto& r : progress.reports())
      if (r.phase == ArchivePhase::verifying) pending.push_back(r.totals.resourcesPending);
    return pending;
  }
};

std::vector<std::int64_t> pendingSeenWithDigestsTaking(VerifyTest& t, test::TestLoop&, double seconds) {
  return t.pendingSeen(seconds);
}

// For an intact archive, nothing is re-queued, nothing is copied and no assets are listed. Every
// row stays verified, and the asset total of 24 holds in every report.
TEST_P(VerifyTest, AnIntactArchiveIsComplete) {
  makeEngine();
  EXPECT_EQ(verify(), 0);
  const RunSummary s = lastVerifyRun();
  EXPECT_EQ(s.trigger, RunTrigger::verify);
  EXPECT_EQ(s.outcome, RunOutcome::complete);
  EXPECT_EQ(s.resourcesVerified, resourceCount);
  EXPECT_EQ(s.resourcesFailed, 0);
  EXPECT_EQ(s.assetsSeen, 0);
  EXPECT_EQ(s.bytesCopied, 0);
  EXPECT_EQ(static_cast<int>(verifiedRows().size()), resourceCount);

  const auto reports = progress.reports();
  // One verifying report per resource, then a single idle report that closes the run.
  ASSERT_EQ(static_cast<int>(reports.size()), resourceCount + 1);
  for (int i = 0; i < resourceCount; ++i) {
    EXPECT_EQ(reports[i].phase, ArchivePhase::verifying);
    EXPECT_EQ(reports[i].bytesCopiedThisRun, 0);
    EXPECT_TRUE(reports[i].currentFilename);
    EXPECT_TRUE(reports[i].etaSeconds);
    EXPECT_FALSE(reports[i].transfer);
    EXPECT_EQ(reports[i].totals.assets, 24);
  }
  EXPECT_EQ(reports.back().phase, ArchivePhase::idle);
  EXPECT_TRUE(log->contains("verify complete: " + std::to_string(resourceCount) + " intact, 0 re-queued"));
}

TEST_P(VerifyTest, AnEmptyArchiveReportsOnlyIdleAndIsComplete) {
  // Re-queueing every row leaves verification nothing to check. It then reports only idle and
  // still records the run as complete with zero verified.
  for (const auto& r : rows) run([&]() -> Async<void> { co_await catalog->requeue(*r.id, "test"); });
  makeEngine();
  EXPECT_EQ(verify(), 0);
  EXPECT_EQ(progress.phases(), std::vector<ArchivePhase>{ArchivePhase::idle});
  const RunSummary s = lastVerifyRun();
  EXPECT_EQ(s.outcome, RunOutcome::complete);
  EXPECT_EQ(s.resourcesVerified, 0);
}

// A case either damages the copy (damage set, code 0) or makes reading it fail with code (damage
// null). reason builds the expected lastError, which may need the row's digest or the damaged
// file.
struct BrokenCopyCase {
  const char* name;
  std::function<void(DestinationFileSystem& share, const std::string& file)> damage;  // to the copy on the share
  int code;  // or a POSIX code reading it fails with
  std::function<std::string(const ResourceRow& row, DestinationFileSystem& share, const std::string& file)> reason;
};

// Case i is applied to row i, so the first six rows each get one fault and the rest stay intact.
// All six must be re-queued with their own reason, and the next sync must copy exactly those six
// again.
TEST_P(VerifyTest, EveryBrokenCopyIsRequeuedWithItsReason) {
  const std::vector<BrokenCopyCase> cases = {
      {"deleted", [](DestinationFileSystem& d, const std::string& f) { d.remove(f); }, 0,
       [](const ResourceRow&, DestinationFileSystem&, const std::string&) {
         return std::string("verify archive: NAS copy missing");
       }},
      {"modified",
       [](DestinationFileSystem& d, const std::string& f) { test::writeText(d, f, test::readText(d, f) + "x"); }, 0,
       [](const ResourceRow& r, DestinationFileSystem& d, const std::string& f) {
         // The expected text quotes both digests: the catalog's stored one, and a fresh digest of
         // the file on the share, which the appended "x" changed.
         return "verify archive: NAS copy differs (catalog " + *r.sha256 + ", NAS " + Hashing::sha256(d, f) + ")";
       }},
      {"EIO", nullptr, EIO,
       [](const ResourceRow&, DestinationFileSystem&, const std::string&) {
         return std::string("verify archive: NAS copy unreadable (EIO)");
       }},
      {"EINVAL", nullptr, EINVAL,
       [](const ResourceRow&, DestinationFileSystem&, const std::string&) {
         // A generic code without a symbolic label is named by its number, the same "errno N" form
         // VerifyErrorLabelTest expects.
         return "verify archive: NAS copy unreadable (errno " + std::to_string(EINVAL) + ")";
       }},
      {"EACCES", nullptr, EACCES,
       [](const ResourceRow&, DestinationFileSystem&, const std::string&) {
         return std::string("verify archive: NAS copy unreadable (permission denied)");
       }},
      {"ENOTDIR", nullptr, ENOTDIR,
       [](const ResourceRow&, DestinationFileSystem&, const std::string&) {
         // ENOTDIR is classed as missing, like a deleted file, matching
         // ClassifiesReadErrorsInOrder.
         return std::string("verify archive: NAS copy missing");
       }},
  };
  std::map<std::string, int> codes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].damage) cases[i].damage(*base, rows[i].relativePath);
    // Damaged cases have code 0 and add no read fault.
    if (cases[i].code) codes[filename(i)] = cases[i].code;
  }
  failReads(codes);
  makeEngine();
  EXPECT_EQ(verify(), static_cast<std::int64_t>(cases.size()));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto r = row(*rows[i].id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, ResourceState::pending);
    EXPECT_FALSE(r->sha256);
    EXPECT_FALSE(r->verifiedAt);
    EXPECT_FALSE(r->nextAttemptAt);
    // Re-queueing clears the digest, verifiedAt and nextAttemptAt but leaves the attempt count
    // unchanged.
    EXPECT_EQ(r->attempts, rows[i].attempts);
    EXPECT_EQ(r->lastError, cases[i].reason(rows[i], *base, rows[i].relativePath));
    EXPECT_TRUE(log->contains(*r->lastError + ": " + rows[i].relativePath));
  }
  const RunSummary s = lastVerifyRun();
  EXPECT_EQ(s.outcome, RunOutcome::partial);
  EXPECT_EQ(s.resourcesFailed, static_cast<std::int64_t>(cases.size()));
  // Only the intact rows count as verified: resourceCount minus the six broken ones.
  EXPECT_EQ(s.resourcesVerified, resourceCount - static_cast<std::int64_t>(cases.size()));
  // Nothing on the share was touched.
  EXPECT_TRUE(onShare(rows[1].relativePath));

  // The next sync copies them again.
  share->clearFaults();
  // Faults are cleared before the new engine. The sync's resourcesVerified must equal the six
  // re-queued rows, so rows that were already verified are not copied again.
  makeEngine();
  const RunSummary again = sync();
  EXPECT_EQ(again.outcome, RunOutcome::complete);
  EXPECT_EQ(again.resourcesVerified, static_cast<std::int64_t>(cases.size()));
}

// A verified row stored without a digest is re-queued, and its reason names "none" for the catalog
// side while the share's copy is still digested.
TEST_P(VerifyTest, ARowWithoutDigestIsRequeuedNamingNone) {
  const auto& r0 = rows[0];
  run([&]() -> Async<void> {
    co_await catalog->updateState(*r0.id, ResourceState::verified, std::nullopt, std::nullopt, clock->now(),
                                  std::nullopt);
  });
  ASSERT_FALSE(row(*r0.id)->sha256);
  makeEngine();
  EXPECT_EQ(verify(), 1);
  EXPECT_EQ(row(*r0.id)->lastError, "verify archive: NAS copy differs (catalog none, NAS " +
                                        digestOf(r0.relativePath) + ")");
}

TEST_P(VerifyTest, AnUnreachableShareStopsVerificationKeepingWhatWasRequeued) {
  options.concurrency = 1;
  base->remove(rows[0].relativePath);
  // With one check at a time, rows go in order: row 0 (missing) is re-queued, row 1 is verified,
  // and row 2's ETIMEDOUT stops the run. That is why failed and verified are both 1, and rows
  // after 2 stay verified.
  failReads({{filename(2), ETIMEDOUT}});
  makeEngine();
  const auto error = failingVerify();
  try {
    std::rethrow_exception(error);
  } catch (const ZovarIviduvaError& e) {
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::destinationUnavailable);
    EXPECT_EQ(e.situation(), Situation::nasUnreachable);
  }
  EXPECT_EQ(row(*rows[0].id)->state, ResourceState::pending);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(row(*rows[i].id)->state, ResourceState::verified) << i;
  const RunSummary s = lastVerifyRun();
  EXPECT_EQ(s.outcome, RunOutcome::failed);
  EXPECT_EQ(s.resourcesFailed, 1);
  EXPECT_EQ(s.resourcesVerified, 1);
  EXPECT_EQ(progress.reports().back().phase, ArchivePhase::idle);
  // A stop is logged with the error's text, unlike a cancellation.
  EXPECT_TRUE(log->contains("verify stopped: Destination unavailable: "));
}

TEST_P(VerifyTest, AnotherVolumeStopsBeforeAnyRequeue) {
  base->remove(rows[3].relativePath);
  // The volume check comes before the re-queue of row 3's missing copy, so every row stays
  // verified and resourcesFailed is 0.
  share->setVolumes({"volume 41", "volume 42"});  // remounted after the start
  makeEngine();
  const auto error = failingVerify();
  try {
    std::rethrow_exception(error);
  } catch (const ZovarIviduvaError& e) {
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::destinationUnavailable);
    EXPECT_EQ(e.text(), base->displayName() + " is no longer the same volume");
  }
  EXPECT_EQ(verifiedRows().size(), rows.size());
  EXPECT_EQ(lastVerifyRun().outcome, RunOutcome::failed);
  EXPECT_EQ(lastVerifyRun().resourcesFailed, 0);
}

// In the broken-copy test an EIO read only re-queues its row. Here the share also vanishes or
// stops listing during that read, and the test expects every row to stay verified.
TEST_P(VerifyTest, AVanishedOrUnlistableShareStopsBeforeTheRequeue) {
  struct Case {
    const char* name;
    std::function<void(test::FaultyDestination&)> breakShare;
  };
  const std::vector<Case> cases = {
      {"vanished", [](test::FaultyDestination& d) { d.vanish(); }},
      {"unlistable", [](test::FaultyDestination& d) { d.fail(DestinationCall::list, EACCES); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw pointer, so the hook stored on the share holds no shared_ptr to that same share.
    auto* faulty = share.get();
    // The share breaks while the first copy is read, which fails with EIO.
    share->setHook([faulty, c](DestinationCall call, const std::string& path) {
      if (call != DestinationCall::openForReading) return;
      c.breakShare(*faulty);
      throw std::system_error(EIO, std::generic_category(), "open " + path);
    });
    makeEngine();
    EXPECT_NE(failingVerify(), nullptr);
    // Faults are cleared before the check and before the next case, so each case starts from a
    // working share.
    share->clearFaults();
    EXPECT_EQ(verifiedRows().size(), rows.size());
  }
}

TEST_P(VerifyTest, AMissingDestinationOrUnknownVolumeFailsAtOnce) {
  // An unknown volume fails before any check, so progress shows only idle.
  share->setVolumes({std::nullopt});
  makeEngine();
  EXPECT_NE(failingVerify(), nullptr);
  EXPECT_EQ(lastVerifyRun().outcome, RunOutcome::failed);
  EXPECT_TRUE(progress.phases() == std::vector<ArchivePhase>{ArchivePhase::idle});
  share->clearFaults();

  // A destination root that does not exist fails too, leaving every row verified.
  destination = GetParam().missingRoot();
  makeEngine();
  EXPECT_NE(failingVerify(), nullptr);
  EXPECT_EQ(verifiedRows().size(), rows.size());
}

TEST_P(VerifyTest, CancellingReturnsTheCountSoFar) {
  options.concurrency = 1;
  // Six missing copies checked one at a time. Cancelling at the third report means at least the
  // three reported rows were re-queued, and fewer than all six.
  for (int i = 0; i < 6; ++i) base->remove(rows[i].relativePath);
  makeEngine();
  auto e = engine;
  auto inner = progress.handler();
  auto task = std::make_shared<Task<std::int64_t>>();
  int seen = 0;
  // task and seen are captured by reference; runUntil below keeps them alive until the task ends.
  ArchiveProgressHandler handler = [&, inner](const ArchiveProgress& p) {
    inner(p);
    if (++seen == 3) task->cancel();
  };
  *task = Task<std::int64_t>::spawn(loop.executor(),
                                    [e, handler]() -> Async<std::int64_t> { co_return co_await e->verifyArchive(handler); });
  loop.runUntil([&] { return task->isFinished(); });
  const std::int64_t count = task->get();
  EXPECT_GE(count, 3);
  EXPECT_LT(count, 6);
  // The count returned equals the rows that left verified, so it covers every re-queue, including
  // one finished after the cancel.
  EXPECT_EQ(static_cast<std::int64_t>(rows.size() - verifiedRows().size()), count);
  const RunSummary s = lastVerifyRun();
  EXPECT_EQ(s.outcome, RunOutcome::cancelled);
  EXPECT_EQ(s.resourcesFailed, count);
  EXPECT_EQ(progress.reports().back().phase, ArchivePhase::idle);
  // A cancellation is not logged as a stop.
  EXPECT_FALSE(log->contains("verify stopped"));
}

// Each open for reading costs 0.5 s of manual-clock time. The ETA after checked = i+1 checks is
// the mean time per check times the checks left. For example, with 56 rows, report 9 expects 0.5 ×
// 46 = 23 s.
TEST_P(VerifyTest, EtaAndTotalsReuseFollowTheClock) {
  options.concurrency = 1;
  auto c = clock;
  // Every digest takes half a second.
  share->setHook([c](DestinationCall call, const std::string&) {
    if (call == DestinationCall::openForReading) c->set(addSeconds(c->now(), Seconds(0.5)));
  });
  makeEngine();
  EXPECT_EQ(verify(), 0);
  const auto reports = progress.reports();
  const double total = static_cast<double>(rows.size());
  // The last report is the idle one and carries no ETA worth checking.
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    const double checked = static_cast<double>(i + 1);
    ASSERT_TRUE(reports[i].etaSeconds);
    EXPECT_NEAR(*reports[i].etaSeconds, 0.5 * checked / checked * (total - checked), 1e-6) << i;
  }
}

// The pending counts the reports showed, while another row goes back to
// pending behind verification's back after report 5 and the copy of row 55
// is missing (so verification re-queues it).
std::vector<std::int64_t> pendingSeenWithDigestsTaking(VerifyTest& t, test::TestLoop& loop, double seconds);

// With 0 s per digest the clock never moves, so totals are reused by count alone. Row 20's requeue
// after report 5 stays unseen until the fresh read at report 51. Row 55's own requeue forces an
// immediate read.
TEST_P(VerifyTest, TotalsAreReusedForFiftyReportsAtTheSameInstantAndReadAfterARequeue) {
  const auto seen = pendingSeenWithDigestsTaking(*this, loop, 0.0);
  ASSERT_EQ(seen.size(), 56u);
  std::vector<std::int64_t> expected(56, 0);
  for (std::size_t i = 51; i < 55; ++i) expected[i] = 1;  // report 0 read, 1-50 reused, 51 read
  expected[55] = 2;                                       // read right after its own re-queue
  EXPECT_EQ(seen, expected);
}

// At 0.3 s per digest every report is over a quarter second newer, so totals are read each time.
// Row 20's requeue therefore shows from report 6 on, and report 55 sees 2.
TEST_P(VerifyTest, TotalsOlderThanAQuarterSecondAreReadAgain) {
  const auto seen = pendingSeenWithDigestsTaking(*this, loop, 0.3);
  ASSERT_EQ(seen.size(), 56u);
  std::vector<std::int64_t> expected(56, 1);
  for (std::size_t i = 0; i <= 5; ++i) expected[i] = 0;
  expected[55] = 2;
  EXPECT_EQ(seen, expected);
}

// Listed POSIX codes get symbolic labels, and other generic codes get "errno N". Other categories
// get the category name and number, and a non-system error gets "unknown 0".
TEST(VerifyErrorLabelTest, NamesPosixCodesSymbolicallyAndOthersByNumber) {
  struct Case {
    int code;
    const char* label;
  };
  const Case cases[] = {{EIO, "EIO"},           {EACCES, "EACCES"},       {EPERM, "EPERM"},
                        {ENOENT, "ENOENT"},     {EBADF, "EBADF"},         {ETIMEDOUT, "ETIMEDOUT"},
                        {ENOTCONN, "ENOTCONN"}, {ENETDOWN, "ENETDOWN"},   {EHOSTDOWN, "EHOSTDOWN"},
                        {EHOSTUNREACH, "EHOSTUNREACH"}, {ENETUNREACH, "ENETUNREACH"}, {ESTALE, "ESTALE"},
                        {ENXIO, "ENXIO"},       {EAGAIN, "EAGAIN"},       {EINTR, "EINTR"},
                        {ENODEV, "ENODEV"},     {22, "errno 22"},         {ENOSPC, "errno 28"}};
  for (const auto& c : cases) {
    const auto error = std::make_exception_ptr(std::system_error(c.code, std::generic_category(), "read"));
    EXPECT_EQ(verifyErrorLabel(error), c.label) << c.code;
  }
  // The code is found inside a wrapping error, too.
  try {
    try {
      throw std::system_error(EIO, std::generic_category(), "read");
    } catch (...) {
      // The outer runtime_error carries the system_error nested inside it, and both the label and
      // the finding must reach that EIO.
      std::throw_with_nested(std::runtime_error("hashing failed"));
    }
  } catch (...) {
    EXPECT_EQ(verifyErrorLabel(std::current_exception()), "EIO");
    EXPECT_EQ(findingForReadError(std::current_exception()).code, "EIO");
  }
  EXPECT_EQ(verifyErrorLabel(std::make_exception_ptr(std::system_error(3, std::iostream_category(), "x"))),
            "iostream 3");
  EXPECT_EQ(verifyErrorLabel(std::make_exception_ptr(std::runtime_error("odd"))), "unknown 0");
}

// ENOENT and ENOTDIR are missing, EACCES and EPERM unreadable, the network and transient codes an
// outage, and EIO a readError that keeps its code.
TEST(VerifyFindingTest, ClassifiesReadErrorsInOrder) {
  auto posix = [](int code) { return std::make_exception_ptr(std::system_error(code, std::generic_category(), "r")); };
  EXPECT_EQ(findingForReadError(posix(ENOENT)).kind, VerifyFinding::Case::missing);
  EXPECT_EQ(findingForReadError(posix(ENOTDIR)).kind, VerifyFinding::Case::missing);
  EXPECT_EQ(findingForReadError(posix(EACCES)).kind, VerifyFinding::Case::unreadable);
  EXPECT_EQ(findingForReadError(posix(EPERM)).kind, VerifyFinding::Case::unreadable);
  for (int code : {ETIMEDOUT, ENOTCONN, ENETDOWN, EHOSTDOWN, EHOSTUNREACH, ENETUNREACH, ESTALE, ENXIO, EAGAIN, EINTR,
                   ENODEV})
    EXPECT_EQ(findingForReadError(posix(code)).kind, VerifyFinding::Case::outage) << code;
  const VerifyFinding io = findingForReadError(posix(EIO));
  EXPECT_EQ(io.kind, VerifyFinding::Case::readError);
  EXPECT_EQ(io.code, "EIO");
  // Texts are redacted.
  const auto secret = std::make_exception_ptr(
      std::system_error(ETIMEDOUT, std::generic_category(), "Bearer abc.def"));
  // The finding's text must leave out the token carried in the error message.
  const VerifyFinding outage = findingForReadError(secret);
  EXPECT_EQ(outage.text.find("abc.def"), std::string::npos);
}

// Every VerifyTest runs once per destination from destinationFactories, named by destinationName.
INSTANTIATE_TEST_SUITE_P(Destinations, VerifyTest, ::testing::ValuesIn(test::destinationFactories()),
                         test::destinationName);

}  // namespace
}  // namespace kv
