// Syncs whose catalog rounds must keep moving: metadata batches that meet
// assets which keep needing metadata, failure streaks broken by a success,
// and the names the progress reports give after a relocation.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "archive/ZovarIviduvaError.h"
#include "tests/archive/engine/EngineTestSupport.h"

namespace kv {
namespace {

using test::FakeResource;
using test::makeAsset;
using test::makeResource;
using test::patternBytes;

class SyncRoundsTest : public test::EngineTestBase {
 protected:
  // Single-resource photos, one hour apart from March 2021 on.
  void addPhotos(int count, const std::string& prefix = "photo-") {
    const int first = static_cast<int>(ids.size());
    for (int i = first; i < first + count; ++i) {
      const AssetRecord a = makeAsset(prefix + std::to_string(i) + "/L0/001",
                                      addSeconds(fromUnixSeconds(1615000000.0), Seconds(3600.0 * i)),
                                      "IMG_" + std::to_string(2000 + i) + ".JPG");
      source->addAsset(a, {makeResource(a, ResourceType::original, a.originalFilename, patternBytes(64, i))});
      ids.push_back(a.id);
      ++resourceCount;
    }
  }
};

// Assets modified after the fetch time (a date in the future, a clock set
// back) still need metadata once it is stored. When they sort first they
// must not keep the assets behind them from being asked.
TEST_P(SyncRoundsTest, AssetsModifiedInTheFutureDoNotStarveTheMetadataOfTheOthers) {
  addPhotos(7);
  const Date future = addSeconds(clock->now(), Seconds(365 * 86'400.0));
  for (int i = 0; i < 3; ++i) source->update(ids[i], [&](AssetRecord& a) { a.modifiedAt = future; });
  options.metadataBatch = 2;
  for (const auto& id : ids) metadata->set(id, PhotosMetadata{"Title of " + id.raw, std::nullopt, {}});

  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  std::multiset<std::string> asked;
  for (const auto& batch : metadata->requests()) {
    EXPECT_LE(batch.size(), 2u);
    for (const auto& id : batch) asked.insert(id.raw);
  }
  std::multiset<std::string> all;
  for (const auto& id : ids) all.insert(id.raw);
  EXPECT_EQ(asked, all);  // each one, once
  for (const auto& id : ids) {
    auto stored = run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(id); });
    ASSERT_TRUE(stored && stored->second) << id.raw;
    EXPECT_EQ(stored->second->title, "Title of " + id.raw);
  }

  // The next run asks again only for the assets that still need it.
  const auto before = metadata->requests().size();
  makeEngine();
  sync();
  std::set<std::string> askedAgain;
  const auto requests = metadata->requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    for (const auto& id : requests[i]) askedAgain.insert(id.raw);
  }
  EXPECT_EQ(askedAgain, (std::set<std::string>{ids[0].raw, ids[1].raw, ids[2].raw}));
}

TEST_P(SyncRoundsTest, ASuccessInTheMiddleResetsTheDownloadFailureStreak) {
  // One worker takes the photos oldest first: two failures, a success, two
  // failures, a success, two failures. A limit of three is never reached.
  addPhotos(8);
  options.concurrency = 1;
  options.maxConsecutiveDownloadFailures = 3;
  test::DataBehaviour failing;
  failing.failure = test::DataBehaviour::Failure::atStart;
  for (int i : {0, 1, 3, 4, 6, 7}) source->setBehaviour(ids[i], ResourceType::original, failing);
  const RunSummary summary = sync();
  EXPECT_EQ(summary.outcome, RunOutcome::partial);
  EXPECT_EQ(summary.resourcesVerified, 2);
  EXPECT_EQ(summary.resourcesFailed, 6);
  EXPECT_EQ(source->dataRequests(), 8);
}

// A foreign file holds the name chosen for a resource: the copy goes to the
// next free name, and the report of that copy names the file it went to.
TEST_P(SyncRoundsTest, TheReportOfARelocatedCopyNamesTheNewFile) {
  addPhotos(1);
  const std::string rowPath = "2021/03/IMG_2000.JPG";
  test::writeText(*base, rowPath, "a file that is not ours");

  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  const auto rows = verifiedRows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string moved = "IMG_2000-" + layoutDisambiguator(ids[0]) + ".JPG";
  EXPECT_EQ(rows[0].relativePath, "2021/03/" + moved);
  EXPECT_EQ(readFile(rowPath), "a file that is not ours");
  std::vector<std::string> named;
  for (const auto& r : progress.reports()) {
    if (r.currentFilename && r.etaSeconds) named.push_back(*r.currentFilename);
  }
  EXPECT_EQ(named, std::vector<std::string>{moved});
}

// A run that stops while it asks for the resources of new assets (a pause,
// or the process killed) leaves the assets it did not ask for to the next
// run, which must not take them for unchanged assets without files.
TEST_P(SyncRoundsTest, AssetsWhoseResourcesWereNotAskedForBeforeARunStoppedAreAskedNextTime) {
  addPhotos(6);
  for (const auto& id : ids) source->failResources(id, std::make_exception_ptr(CancelledError()));
  EXPECT_EQ(sync().outcome, RunOutcome::cancelled);
  for (const auto& id : ids) source->failResources(id, nullptr);
  EXPECT_EQ(sync().outcome, RunOutcome::complete);
  EXPECT_EQ(verifiedRows().size(), 6u);
}

// The listing is stored a page at a time. A listing that fails after some
// pages (the library went away half-way) leaves those pages' new assets in
// the catalog without resources: the next run must still ask for them
// rather than take them for unchanged assets that have no files.
TEST_P(SyncRoundsTest, AssetsOfAListingThatFailedAfterItsFirstPageAreAskedNextTime) {
  addPhotos(7);
  source->setPageSize(3);
  source->failPagesAfter(1, std::make_exception_ptr(std::runtime_error("library went away")));
  EXPECT_TRUE(failingSync());
  ASSERT_TRUE(totals().lastRun);
  EXPECT_EQ(totals().lastRun->outcome, RunOutcome::failed);
  EXPECT_EQ(totals().assets, 3);  // the first page was stored

  source->failPagesAfter(0, nullptr);
  EXPECT_EQ(sync().outcome, RunOutcome::complete);
  EXPECT_EQ(verifiedRows().size(), 7u);
}

// Deletion marks over runs, with the listing in pages smaller than the
// library: each run marks what is missing (also while assets marked before
// stay missing) and lifts the mark of an asset that is listed again.
TEST_P(SyncRoundsTest, DeletionMarksFollowTheLibraryAcrossRunsAndPages) {
  addPhotos(8);
  source->setPageSize(3);
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  const AssetRecord third = source->assetList()[2];
  const FakeResource thirdOriginal = *source->resourceOf(third.id, ResourceType::original);

  struct Round {
    const char* change;
    std::function<void()> apply;
    std::vector<AssetID> missing;
  };
  const std::vector<Round> rounds = {
      {"third asset removed", [&] { source->removeAsset(ids[2]); }, {ids[2]}},
      {"fourth removed too", [&] { source->removeAsset(ids[3]); }, {ids[2], ids[3]}},
      {"nothing changed", [] {}, {ids[2], ids[3]}},
      {"third listed again", [&] { source->addAsset(third, {thirdOriginal}); }, {ids[3]}},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.change);
    round.apply();
    ASSERT_EQ(sync().outcome, RunOutcome::complete);
    std::set<AssetID> expected(ids.begin(), ids.end());
    for (const auto& id : round.missing) expected.erase(id);
    const auto present = run([&]() -> Async<std::vector<AssetID>> { co_return co_await catalog->presentAssetIDs(); });
    EXPECT_EQ(std::set<AssetID>(present.begin(), present.end()), expected);
    EXPECT_EQ(totals().assets, static_cast<std::int64_t>(expected.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Destinations, SyncRoundsTest, ::testing::ValuesIn(test::destinationFactories()),
                         test::destinationName);

}  // namespace
}  // namespace kv
