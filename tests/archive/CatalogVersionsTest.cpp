// What recording a resource again does with the source's content version:
// a verified original whose content changed keeps its copy as an earlier
// copy and gets a new name beside it; nothing else is copied again unless
// the content may have changed.
#include <gtest/gtest.h>

#include <set>
#include <span>

#include "tests/archive/CatalogTestSupport.h"

namespace kv {
namespace {

using test::makeAsset;

// Types whose verified copy is kept beside a new one when the content changes.
constexpr ResourceType kKeptTypes[] = {ResourceType::original, ResourceType::liveVideo, ResourceType::rawAlternate};
// Types that are copied again under the same name when the content may have changed.
constexpr ResourceType kEditedTypes[] = {ResourceType::edited, ResourceType::editedLiveVideo,
                                         ResourceType::adjustmentData};

class CatalogVersionsTest : public test::CatalogTestBase {
 protected:
  void SetUp() override {
    CatalogTestBase::SetUp();
    openInMemory();
  }

  // The default size of 10 bytes matches the size `resourceIn` records as verified, so a later
  // recording with 20 shows whether the row took the new size.
  static ResourceDescriptor versioned(const AssetRecord& a, ResourceType t, std::string name,
                                      std::optional<std::string> version, std::optional<std::int64_t> bytes = 10) {
    auto d = desc(a, t, std::move(name), bytes);
    d.contentVersion = std::move(version);
    return d;
  }

  // One asset with one resource of `type` recorded at `version` and brought
  // to `state`; returns the row.
  ResourceRow resourceIn(const AssetRecord& a, ResourceType type, std::optional<std::string> version,
                         ResourceState state) {
    upsert({a});
    record(a.id, {versioned(a, type, nameFor(type), std::move(version))});
    // Each call records a single resource for a fresh asset, so the asset's first row is that
    // resource.
    const auto id = *rowsOf(a.id).at(0).id;
    const Date at = fromUnixSeconds(1'700'000'000.0);
    switch (state) {
      case ResourceState::verified:
        // The digest "d1" and size 10 are what an earlier copy made from this row is expected to
        // carry.
        updateState(id, ResourceState::verified, "d1", 10, at);
        break;
      case ResourceState::pending:
      case ResourceState::failed:
        // Pending and failed rows are given the same error text; only the state passed differs.
        updateState(id, state, std::nullopt, std::nullopt, at, "verify mismatch: source a, NAS b");
        break;
      case ResourceState::copying:
        updateState(id, ResourceState::copying);
        break;
    }
    return *row(id);
  }

  // An original falls through the switch to the default name, the same file name `makeAsset` is
  // given in these tests.
  static std::string nameFor(ResourceType type) {
    switch (type) {
      case ResourceType::liveVideo:
        return "IMG_1.MOV";
      case ResourceType::rawAlternate:
        return "IMG_1.DNG";
      case ResourceType::edited:
        return "IMG_E1.JPG";
      case ResourceType::editedLiveVideo:
        return "IMG_E1.MOV";
      case ResourceType::adjustmentData:
        return "Adjustments.plist";
      case ResourceType::original:
        break;
    }
    return "IMG_1.HEIC";
  }

  std::vector<EarlierCopy> earlierOf(std::int64_t id) {
    return run([&]() -> Async<std::vector<EarlierCopy>> { co_return co_await catalog->earlierCopies(id); });
  }
  bool owned(const std::string& path) {
    return run([&]() -> Async<bool> { co_return co_await catalog->isOwned(path); });
  }
  std::unordered_set<std::string> allPaths() {
    return run([&]() -> Async<std::unordered_set<std::string>> { co_return co_await catalog->allRelativePaths(); });
  }
  std::string returnTo(std::int64_t row, std::int64_t copy) {
    return run([&]() -> Async<std::string> { co_return co_await catalog->returnToEarlierCopy(row, copy); });
  }
};

// The versions of one case: what is stored, what the source now says.
enum class Versions { same, different, sourceCannotTell, storedBeforeVersions };

// One row of the table in the test below: the versions and starting state, whether the type is an
// edited one, and what the row must look like after a second recording.
struct VersionCase {
  const char* name;
  Versions versions;
  ResourceState stateBefore;
  bool editedType;
  // Expected after recording again:
  ResourceState state;
  // Expected attempt count after the second recording; 0 where the cases expect the counter reset
  // by a change of content.
  std::int64_t attempts;
  // True only where a copy is kept aside and the row moves to a new relative path.
  bool newNameAndEarlierCopy;
  std::optional<std::string> version;
};

TEST_F(CatalogVersionsTest, RecordingAgainFollowsTheVersionStateAndType) {
  using S = ResourceState;
  // `none` stands for a source that reports no version and, as the stored value, for a row written
  // before versions were kept.
  const std::optional<std::string> v1 = "v1", v2 = "v2", none;
  // Rows start with attempts 1 unless verified (0).
  const std::vector<VersionCase> cases{
      // original, liveVideo, rawAlternate
      {"kept same verified", Versions::same, S::verified, false, S::verified, 0, false, v1},
      {"kept same pending", Versions::same, S::pending, false, S::pending, 1, false, v1},
      {"kept same failed", Versions::same, S::failed, false, S::failed, 1, false, v1},
      {"kept different verified", Versions::different, S::verified, false, S::pending, 0, true, v2},
      {"kept different pending", Versions::different, S::pending, false, S::pending, 0, false, v2},
      {"kept different failed", Versions::different, S::failed, false, S::pending, 0, false, v2},
      {"kept unknown verified", Versions::sourceCannotTell, S::verified, false, S::verified, 0, false, v1},
      {"kept unknown pending", Versions::sourceCannotTell, S::pending, false, S::pending, 1, false, v1},
      {"kept unknown failed", Versions::sourceCannotTell, S::failed, false, S::failed, 1, false, v1},
      {"kept old row verified", Versions::storedBeforeVersions, S::verified, false, S::verified, 0, false, v2},
      {"kept old row pending", Versions::storedBeforeVersions, S::pending, false, S::pending, 1, false, v2},
      {"kept old row failed", Versions::storedBeforeVersions, S::failed, false, S::failed, 1, false, v2},
      // edited, editedLiveVideo, adjustmentData: rewritten in place unless
      // the same content is known
      {"edited same verified", Versions::same, S::verified, true, S::verified, 0, false, v1},
      {"edited same pending", Versions::same, S::pending, true, S::pending, 1, false, v1},
      {"edited same failed", Versions::same, S::failed, true, S::failed, 1, false, v1},
      {"edited different verified", Versions::different, S::verified, true, S::pending, 0, false, v2},
      {"edited different failed", Versions::different, S::failed, true, S::pending, 0, false, v2},
      {"edited unknown verified", Versions::sourceCannotTell, S::verified, true, S::pending, 0, false, none},
      {"edited unknown failed", Versions::sourceCannotTell, S::failed, true, S::pending, 0, false, none},
      {"edited old row verified", Versions::storedBeforeVersions, S::verified, true, S::pending, 0, false, v2},
      {"edited old row pending", Versions::storedBeforeVersions, S::pending, true, S::pending, 0, false, v2},
  };
  // A counter across all cases and types, so every run gets its own asset and rows never meet.
  int asset = 0;
  for (const auto& c : cases) {
    // Each case runs once for each of the three types of its group, giving 21 cases times 3 runs.
    for (ResourceType type : c.editedType ? std::span<const ResourceType>(kEditedTypes)
                                          : std::span<const ResourceType>(kKeptTypes)) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(storedString(type)));
      const auto a = makeAsset("asset-" + std::to_string(asset++), march2021(), "IMG_1.HEIC");
      // Trace for "kept different verified": stored is v1 and now is v2; the row goes pending with
      // attempts 0 and size 20, and one earlier copy keeps the old path, digest "d1", 10 bytes and
      // version v1.
      const std::optional<std::string> stored = c.versions == Versions::storedBeforeVersions ? none : v1;
      const std::optional<std::string> now = c.versions == Versions::same                ? v1
                                             : c.versions == Versions::sourceCannotTell ? none
                                                                                        : v2;
      const ResourceRow before = resourceIn(a, type, stored, c.stateBefore);
      // Recorded with 20 bytes so a row that accepted the new descriptor can be told apart from
      // one that kept its size of 10.
      record(a.id, {versioned(a, type, nameFor(type), now, 20)});
      const ResourceRow after = *row(*before.id);
      EXPECT_EQ(after.state, c.state);
      EXPECT_EQ(after.attempts, c.attempts);
      EXPECT_EQ(after.contentVersion, c.version);
      const auto earlier = earlierOf(*before.id);
      if (c.newNameAndEarlierCopy) {
        EXPECT_NE(after.relativePath, before.relativePath);
        // The new name has nothing verified yet, so the row must hold no digest.
        EXPECT_EQ(after.sha256, std::nullopt);
        EXPECT_EQ(after.bytes, 20);
        ASSERT_EQ(earlier.size(), 1u);
        EXPECT_EQ(earlier[0].relativePath, before.relativePath);
        EXPECT_EQ(earlier[0].sha256, "d1");
        EXPECT_EQ(earlier[0].bytes, 10);
        // The earlier copy carries the verification time of the row as it was before the
        // recording.
        EXPECT_EQ(earlier[0].verifiedAt, before.verifiedAt);
        EXPECT_EQ(earlier[0].contentVersion, v1);
        EXPECT_EQ(earlier[0].resourceID, *before.id);
      } else {
        EXPECT_EQ(after.relativePath, before.relativePath);
        EXPECT_TRUE(earlier.empty());
        // A verified row that was left alone keeps the digest it had.
        if (after.state == ResourceState::verified) EXPECT_EQ(after.sha256, "d1");
      }
    }
  }
}

// The names of earlier copies stay taken and ours, also for a catalog opened
// again; every change gives the next name of the same stem.
TEST_F(CatalogVersionsTest, EarlierCopiesKeepTheirNamesTakenAndOwned) {
  // A file-backed catalog, because the test reopens it and expects the names to survive.
  catalog = openFile(tempFolder() / "catalog.sqlite");
  const auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  const ResourceRow first = resourceIn(a, ResourceType::original, "v1", ResourceState::verified);
  const std::string d = layoutDisambiguator(a.id);
  // The folder comes from the asset's month in UTC, and the first copy takes the source's plain
  // file name.
  ASSERT_EQ(first.relativePath, "2021/03/IMG_1.HEIC");

  record(a.id, {versioned(a, ResourceType::original, "IMG_1.HEIC", "v2")});
  const std::string second = row(*first.id)->relativePath;
  // The second name is the same stem with the asset's disambiguator added before the extension.
  EXPECT_EQ(second, "2021/03/IMG_1-" + d + ".HEIC");
  EXPECT_TRUE(owned(first.relativePath));
  EXPECT_FALSE(owned(second));  // nothing written there yet
  // Verifying the row, which now points at the second path, is what makes that path count as
  // owned.
  updateState(*first.id, ResourceState::verified, "d2", 10);
  EXPECT_TRUE(owned(second));

  catalog.reset();
  catalog = openFile(tempFolder() / "catalog.sqlite");
  // Both the current path and the earlier copy's path are read back from the file after reopening.
  EXPECT_EQ(allPaths(), (std::unordered_set<std::string>{first.relativePath, second}));
  record(a.id, {versioned(a, ResourceType::original, "IMG_1.HEIC", "v3")});
  // A third change goes to the next free name of the same stem, with a counter of 2 after the
  // disambiguator.
  EXPECT_EQ(row(*first.id)->relativePath, "2021/03/IMG_1-" + d + "-2.HEIC");
  std::vector<std::string> earlierPaths;
  for (const auto& copy : earlierOf(*first.id)) earlierPaths.push_back(copy.relativePath);
  EXPECT_EQ(earlierPaths, (std::vector<std::string>{second, first.relativePath}));  // newest first

  // Another asset of the same name and month is never given one of them.
  const auto b = makeAsset("B", march2021(), "img_1.heic");
  upsert({b});
  record(b.id, {versioned(b, ResourceType::original, "img_1.heic", "x")});
  // The expected path carries b's own disambiguator rather than the plain name, which differs from
  // a's first path only in letter case.
  EXPECT_EQ(rowsOf(b.id).at(0).relativePath, "2021/03/img_1-" + layoutDisambiguator(b.id) + ".heic");
}

TEST_F(CatalogVersionsTest, ARowReturnsToItsEarlierCopy) {
  const auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  const ResourceRow first = resourceIn(a, ResourceType::original, "v1", ResourceState::verified);
  record(a.id, {versioned(a, ResourceType::original, "IMG_1.HEIC", "v2")});
  const std::string newName = row(*first.id)->relativePath;
  const auto copies = earlierOf(*first.id);
  ASSERT_EQ(copies.size(), 1u);

  // Another row's copy is not this row's to take.
  const auto b = makeAsset("B", march2021(), "IMG_2.HEIC");
  // A row of a different asset, used to show that a copy id is tied to its own row.
  const ResourceRow other = resourceIn(b, ResourceType::original, "v1", ResourceState::pending);
  EXPECT_THROW(returnTo(*other.id, copies[0].id), CatalogError);

  // Returning gives back the earlier copy's relative path, which is the row's first name.
  EXPECT_EQ(returnTo(*first.id, copies[0].id), first.relativePath);
  const ResourceRow back = *row(*first.id);
  EXPECT_EQ(back.relativePath, first.relativePath);
  EXPECT_EQ(back.state, ResourceState::pending);  // the caller proves and records it
  // The copy is taken out of the earlier copies as the row returns to it.
  EXPECT_TRUE(earlierOf(*first.id).empty());
  EXPECT_TRUE(owned(first.relativePath));
  // The name given for the uncopied new content is no longer held by the catalog.
  EXPECT_FALSE(allPaths().contains(newName));
}

// A resource whose new content was never copied and that then leaves the
// library keeps its last verified copy, as a verified row of a vanished
// type does.
TEST_F(CatalogVersionsTest, AVanishedTypeFallsBackToItsEarlierCopy) {
  // A live photo so the asset has both an original and a live video to record.
  const auto a = makeAsset("A", march2021(), "IMG_1.HEIC", AssetKind::livePhoto);
  upsert({a});
  record(a.id, {versioned(a, ResourceType::original, "IMG_1.HEIC", "v1"),
                versioned(a, ResourceType::liveVideo, "IMG_1.MOV", "m1")});
  std::map<ResourceType, ResourceRow> rows;
  for (auto& r : rowsOf(a.id)) rows[r.type] = r;
  const auto video = rows[ResourceType::liveVideo];
  updateState(*video.id, ResourceState::verified, "m1digest", 10, fromUnixSeconds(1'700'000'000.0));
  // The video's version changes from m1 to m2 while its new content is not copied, which leaves
  // the row pending.
  record(a.id, {versioned(a, ResourceType::original, "IMG_1.HEIC", "v1"),
                versioned(a, ResourceType::liveVideo, "IMG_1.MOV", "m2")});
  ASSERT_EQ(row(*video.id)->state, ResourceState::pending);

  // Recording the asset without the video makes that type vanish from the source.
  record(a.id, {versioned(a, ResourceType::original, "IMG_1.HEIC", "v1")});
  const auto kept = row(*video.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, ResourceState::verified);
  EXPECT_EQ(kept->relativePath, video.relativePath);
  EXPECT_EQ(kept->sha256, "m1digest");
  EXPECT_EQ(kept->contentVersion, "m1");  // so that "m2" coming back is copied
  EXPECT_TRUE(earlierOf(*video.id).empty());
  // The original, never verified, has no digest and is not affected by the video falling back.
  EXPECT_FALSE(row(*rows[ResourceType::original].id)->sha256);  // untouched: still pending
}

// A catalog from before versions were kept: its verified rows learn the
// source's version on the next recording and are not copied again.
TEST_F(CatalogVersionsTest, ACatalogFromBeforeVersionsIsNotCopiedAgain) {
  const auto file = tempFolder() / "catalog.sqlite";
  catalog = openFile(file);
  const auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  // Stored with no version, as a row from before versions were kept would be.
  const ResourceRow before = resourceIn(a, ResourceType::original, std::nullopt, ResourceState::verified);
  catalog.reset();
  {
    // Back to the schema of the previous release.
    auto db = SqliteDatabase::open(file);
    // Dropping the table and the column and deleting the migration's record makes the next open
    // run that migration again on this file.
    db.execute("DROP TABLE earlier_copies");
    db.execute("ALTER TABLE resources DROP COLUMN content_version");
    db.execute("DELETE FROM catalog_migrations WHERE identifier = 'v5-content-versions'");
  }
  catalog = openFile(file);
  // After the migration runs, the verified row still has no version.
  EXPECT_EQ(row(*before.id)->contentVersion, std::nullopt);
  record(a.id, {versioned(a, ResourceType::original, "IMG_1.HEIC", "v1")});
  const ResourceRow after = *row(*before.id);
  // With no stored version the source's v1 is taken as a first report, not as a change, so the row
  // stays verified under its old path.
  EXPECT_EQ(after.state, ResourceState::verified);
  EXPECT_EQ(after.relativePath, before.relativePath);
  EXPECT_EQ(after.contentVersion, "v1");
  // From now on a change is seen.
  record(a.id, {versioned(a, ResourceType::original, "IMG_1.HEIC", "v2")});
  // Now that v1 is stored, v2 is a change: the row goes pending and keeps one earlier copy.
  EXPECT_EQ(row(*before.id)->state, ResourceState::pending);
  EXPECT_EQ(earlierOf(*before.id).size(), 1u);
}

}  // namespace
}  // namespace kv
