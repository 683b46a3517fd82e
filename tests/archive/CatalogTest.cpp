/*
 * Tests the catalog's in-memory behaviour: how upserts report new, changed and unchanged assets,
 * how metadata is stored and paged, how recorded resources get paths from the layout, how row
 * states, back-off and relocation work, and what totals count. Most tests go through
 * CatalogTestBase helpers (upsert, record, rowsOf, row, updateState, pending, totals). The `run`
 * helper drives one catalog coroutine to its result, so each step finishes before the next starts.
 * Each TEST_F gets a fresh in-memory catalog from SetUp. The last test runs the catalog on a
 * four-thread pool to check that concurrent callers lose no updates.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <asio/thread_pool.hpp>

#include <functional>
#include <thread>

#include "archive/XMPSidecar.h"
#include "tests/archive/CatalogTestSupport.h"

namespace kv {
namespace {

using test::makeAsset;

// Fixture that gives every test its own empty in-memory catalog, plus a helper that stores one
// asset and its resources in one step.
class CatalogTest : public test::CatalogTestBase {
 protected:
  // The base SetUp runs first, then the catalog is opened, so every test body starts with
  // `catalog` ready and empty.
  void SetUp() override {
    CatalogTestBase::SetUp();
    openInMemory();
  }

  // One asset with the given resources recorded; returns the rows by type.
  std::map<ResourceType, ResourceRow> assetWithRows(const AssetRecord& a, std::vector<ResourceDescriptor> ds) {
    upsert({a});
    record(a.id, ds);
    // rowsOf gives every row of the asset. Keying by type lets callers write
    // rows[ResourceType::original]. Indexing a type the asset has no row for default-constructs an
    // empty row rather than failing.
    std::map<ResourceType, ResourceRow> byType;
    for (auto& r : rowsOf(a.id)) byType[r.type] = r;
    return byType;
  }
};

// Upsert sorts the assets it receives into `added` (in input order), `changed` (in input order)
// and a count of `unchanged`.
TEST_F(CatalogTest, UpsertReportsNewUnchangedAndChanged) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto b = makeAsset("B", march2021(), "IMG_2.HEIC");
  auto first = upsert({a, b});
  EXPECT_EQ(first.added, (std::vector<AssetID>{a.id, b.id}));
  EXPECT_TRUE(first.changed.empty());
  EXPECT_EQ(first.unchanged, 0);

  auto again = upsert({a, b});
  EXPECT_TRUE(again.added.empty());
  EXPECT_TRUE(again.changed.empty());
  EXPECT_EQ(again.unchanged, 2);

  // b differs from what is stored by one second of modification time. a is stored unchanged but
  // invalidated, so both count as changed. They are listed in the order given, b before a, not in
  // storage order.
  b.modifiedAt = addSeconds(b.modifiedAt, Seconds(1));
  run([&]() -> Async<void> { co_await catalog->invalidateAsset(a.id); });
  auto changed = upsert({b, a});
  EXPECT_EQ(changed.changed, (std::vector<AssetID>{b.id, a.id}));
  EXPECT_EQ(changed.unchanged, 0);
}

// The update skips rows that already hold every value; a change of any one
// stored value must still reach the row, also when the modification time
// stays the same.
TEST_F(CatalogTest, AnUpsertThatChangesOnlyOneValueStoresIt) {
  // Each case alters exactly one field of an asset whose fields are all set, so a value lost by
  // the update shows up as a mismatch in the read-back below.
  struct Row {
    const char* name;
    std::function<void(AssetRecord&)> change;
  };
  const Row rows[] = {
      {"albums", [](AssetRecord& a) { a.albums = {"Holidays", "Later"}; }},
      {"albums emptied", [](AssetRecord& a) { a.albums.clear(); }},
      {"location moved", [](AssetRecord& a) { a.location = Coordinate{47.37, 8.55}; }},
      {"location back to none", [](AssetRecord& a) { a.location.reset(); }},
      {"hidden", [](AssetRecord& a) { a.isHidden = true; }},
      {"favourite", [](AssetRecord& a) { a.isFavorite = false; }},
      {"burst", [](AssetRecord& a) { a.burstID = "burst-2"; }},
      {"burst gone", [](AssetRecord& a) { a.burstID.reset(); }},
      {"creation date", [](AssetRecord& a) { a.createdAt = addSeconds(a.createdAt, Seconds(86'400)); }},
      {"file name", [](AssetRecord& a) { a.originalFilename = "IMG_9.HEIC"; }},
      {"duration", [](AssetRecord& a) { a.durationSeconds = 3.25; }},
      {"duration gone", [](AssetRecord& a) { a.durationSeconds.reset(); }},
      {"pixel width", [](AssetRecord& a) { a.pixelWidth = 1000; }},
      {"pixel height", [](AssetRecord& a) { a.pixelHeight = 2000; }},
      {"kind", [](AssetRecord& a) { a.kind = AssetKind::video; }},
  };
  // A new identifier per case keeps the cases from seeing each other's stored rows.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every optional field starts filled, so that the "gone", "emptied" and "none" cases have
    // something to clear.
    auto a = makeAsset("A" + std::to_string(n++), march2021(), "IMG_1.HEIC", AssetKind::livePhoto);
    a.isFavorite = true;
    a.location = Coordinate{47.37, 8.54};
    a.albums = {"Holidays"};
    a.durationSeconds = 2.5;
    a.burstID = "burst-1";
    a.pixelWidth = 4032;
    a.pixelHeight = 3024;
    upsert({a});
    r.change(a);
    // The modification time is the same, so the delta still counts the asset as unchanged. The
    // read below checks that the new value was written anyway.
    EXPECT_EQ(upsert({a}).unchanged, 1);
    auto read = run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(a.id); });
    ASSERT_TRUE(read);
    // Full equality with the altered record: any field the update skipped would differ here.
    EXPECT_EQ(read->first, a);
  }
}

// Album names and keywords are bytes from files and scripts; the JSON
// encoder takes only UTF-8. They are stored repaired, as the sidecars
// repair them.
TEST_F(CatalogTest, AlbumsAndKeywordsThatAreNotUtf8AreStoredRepaired) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    const char* name;
    std::string raw;
    std::string stored;
  };
  // Each case pairs the raw bytes with the repaired text. A cut but otherwise valid start of a
  // sequence, such as E2 82, becomes one replacement. Bytes that can never form a valid sequence
  // (the C0 overlong form, the ED A0 surrogate form) become one replacement each, so two and three
  // of them.
  const Row rows[] = {
      {"a Latin-1 byte", "Caf\xE9", "Caf" + fffd},
      {"a lone continuation byte", "a\x80" "b", "a" + fffd + "b"},
      {"a cut sequence", "x\xE2\x82", "x" + fffd},
      {"an overlong form", "\xC0\xAF", fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"well-formed text stays", "Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = makeAsset("A" + std::to_string(n++), march2021(), "IMG_1.HEIC");
    // A plain second album checks that repair touches only the bad entry and that album order is
    // kept.
    a.albums = {r.raw, "Plain"};
    upsert({a});
    run([&]() -> Async<void> {
      // The same raw text goes into the keywords (the third PhotosMetadata field), so albums and
      // keywords are both checked against one rule.
      co_await catalog->storeMetadata({{a.id, PhotosMetadata{std::nullopt, std::nullopt, {r.raw}}}}, fromUnixSeconds(1e10));
    });
    auto read = run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(a.id); });
    ASSERT_TRUE(read && read->second);
    EXPECT_EQ(read->first.albums, (std::vector<std::string>{r.stored, "Plain"}));
    EXPECT_EQ(read->second->keywords, std::vector<std::string>{r.stored});
    // Ties the catalog's repair to the sidecar writer's: both must give the same text for the same
    // bytes.
    EXPECT_EQ(XMPSidecar::cleanedText(r.raw), r.stored);  // the sidecars' rule
    // Stored again unchanged, the asset is unchanged.
    EXPECT_EQ(upsert({a}).unchanged, 1);
  }
}

// Round-trips a record with every optional field set. Without any stored metadata, the second half
// of the result stays empty.
TEST_F(CatalogTest, StoredAssetReadsBackWithLocationOnlyWhenComplete) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC", AssetKind::livePhoto);
  a.isFavorite = true;
  a.location = Coordinate{47.37, 8.54};
  a.albums = {"Holidays", "Caf\xC3\xA9"};
  a.durationSeconds = 2.5;
  a.burstID = "burst-1";
  upsert({a});
  auto read = run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(a.id); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, a);
  EXPECT_FALSE(read->second);  // metadata never fetched

  // An unknown identifier reads as an empty optional; it does not throw.
  auto none = run([&]() -> Async<std::optional<AssetWithMetadata>> {
    co_return co_await catalog->assetWithMetadata(AssetID{"missing"});
  });
  EXPECT_FALSE(none);
}

// Of two deletion marks, the first time is kept. Deleted assets drop out of totals, the metadata
// queue and the present list, but stay among all known IDs.
TEST_F(CatalogTest, DeletionMarksKeepFirstTimeAndClearOnReturn) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto b = makeAsset("B", march2021(), "IMG_2.HEIC");
  upsert({a, b});
  run([&]() -> Async<void> { co_await catalog->markDeleted({a.id}, fromUnixSeconds(100)); });
  run([&]() -> Async<void> { co_await catalog->markDeleted({a.id}, fromUnixSeconds(200)); });
  EXPECT_EQ(totals().assets, 1);
  // Deleted assets are still known, and need no metadata.
  auto ids = run([&]() -> Async<std::unordered_set<AssetID>> { co_return co_await catalog->allAssetIDs(); });
  EXPECT_EQ(ids.size(), 2u);
  auto needing = run([&]() -> Async<std::vector<AssetID>> { co_return co_await catalog->assetsNeedingMetadata(10); });
  EXPECT_EQ(needing, std::vector<AssetID>{b.id});
  auto counts = [&] { return run([&]() -> Async<AssetCounts> { co_return co_await catalog->assetCounts(); }); };
  auto present = [&] {
    return run([&]() -> Async<std::vector<AssetID>> { co_return co_await catalog->presentAssetIDs(); });
  };
  // 2 and 1 here, then 2 and 2 after a is upserted again. So the first count follows every known
  // asset, and the second only those not marked deleted.
  EXPECT_EQ(counts(), (AssetCounts{2, 1}));
  EXPECT_EQ(present(), std::vector<AssetID>{b.id});

  // Listing a deleted asset again clears its deletion mark.
  upsert({a});
  EXPECT_EQ(totals().assets, 2);
  EXPECT_EQ(counts(), (AssetCounts{2, 2}));
  EXPECT_EQ(present().size(), 2u);
}

// The run stores each page of the listing with its new and changed assets
// invalidated: they stay "changed" for every later upsert until their
// resources are recorded with the listed time; unchanged ones stay unchanged.
TEST_F(CatalogTest, AnInvalidatingUpsertKeepsNewAndChangedAssetsChangedUntilTheirResourcesAreRecorded) {
  // An invalidating upsert keeps new and changed assets reported as changed until their resources
  // are recorded with the listed time.
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto b = makeAsset("B", march2021(), "IMG_2.HEIC");
  auto c = makeAsset("C", march2021(), "IMG_3.HEIC");
  // c is stored first with a plain upsert, so the invalidating upsert below finds it unchanged and
  // leaves it alone.
  upsert({c});
  auto invalidating = [&](std::vector<AssetRecord> records) {
    return run([&]() -> Async<UpsertDelta> {
      co_return co_await catalog->upsertAssets(records, UpsertStamp::invalidated);
    });
  };

  // a and b are new here. Being invalidated, they are reported as changed on the repeat at 855,
  // while c stays unchanged.
  auto first = invalidating({a, b, c});
  EXPECT_EQ(first.added, (std::vector<AssetID>{a.id, b.id}));
  EXPECT_EQ(first.unchanged, 1);
  auto again = invalidating({a, b, c});
  EXPECT_EQ(again.changed, (std::vector<AssetID>{a.id, b.id}));
  EXPECT_EQ(again.unchanged, 1);

  // Recording a's resources with its listed modification time ends a's invalidation. b stays
  // changed until the plain upsert at 862 stores its time.
  run([&]() -> Async<void> {
    co_await catalog->recordResources(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC")}, a.modifiedAt);
  });
  auto afterRecording = upsert({a, b, c});
  EXPECT_EQ(afterRecording.changed, std::vector<AssetID>{b.id});
  EXPECT_EQ(afterRecording.unchanged, 2);
  // The plain upsert stored b's listed time.
  EXPECT_EQ(upsert({a, b, c}).unchanged, 3);
}

// A run starts a fresh layout after storing the listing; it is made from the
// stored paths only when a path is first given out.
TEST_F(CatalogTest, APreparedLayoutForgetsEarlierAssignmentsAndIsMadeWhenFirstNeeded) {
  // The layout state is empty after prepareLayout and is built from stored paths when the next
  // path is handed out.
  auto layout = [&] {
    return run([&]() -> Async<std::optional<ArchiveLayout>> { co_return co_await catalog->layoutState(); });
  };
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto b = makeAsset("B", march2021(), "IMG_1.HEIC");
  assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC")});
  ASSERT_TRUE(layout());
  // One assignment so far: a's original.
  EXPECT_EQ(layout()->assignedCount(), 1u);

  run([&]() -> Async<void> { co_await catalog->prepareLayout(); });
  EXPECT_FALSE(layout());
  auto rows = assetWithRows(b, {desc(b, ResourceType::original, "IMG_1.HEIC")});
  // b's name collides with a's stored path, so the rebuilt layout adds b's disambiguator before
  // the extension.
  EXPECT_EQ(rows[ResourceType::original].relativePath, "2021/03/IMG_1-" + layoutDisambiguator(b.id) + ".HEIC");
  ASSERT_TRUE(layout());
  EXPECT_TRUE(layout()->isTaken("2021/03/IMG_1.HEIC"));
  // The fresh layout knows a's path is taken, but not which key it belonged to. Only assignments
  // made since prepareLayout are remembered.
  EXPECT_FALSE(layout()->isAssigned(LayoutKey{a.id.raw, ResourceType::original, "IMG_1.HEIC"}));
  EXPECT_TRUE(layout()->isAssigned(LayoutKey{b.id.raw, ResourceType::original, "IMG_1.HEIC"}));
}

// The metadata queue orders by creation date: b (1000) comes before a (2000).
TEST_F(CatalogTest, MetadataIsStoredAndAskedForAgainAfterAChange) {
  auto a = makeAsset("A", fromUnixSeconds(2000), "IMG_1.HEIC");
  auto b = makeAsset("B", fromUnixSeconds(1000), "IMG_2.HEIC");
  upsert({a, b});
  auto needing = run([&]() -> Async<std::vector<AssetID>> { co_return co_await catalog->assetsNeedingMetadata(10); });
  EXPECT_EQ(needing, (std::vector<AssetID>{b.id, a.id}));  // oldest first

  PhotosMetadata m{"Title", std::nullopt, {"k1", "k2"}};
  run([&]() -> Async<void> {
    // Storing metadata with fetch time 5000 takes both assets out of the queue, including b, which
    // got an empty PhotosMetadata.
    co_await catalog->storeMetadata({{a.id, m}, {b.id, PhotosMetadata{}}}, fromUnixSeconds(5000));
  });
  needing = run([&]() -> Async<std::vector<AssetID>> { co_return co_await catalog->assetsNeedingMetadata(10); });
  EXPECT_TRUE(needing.empty());
  auto read = run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(a.id); });
  ASSERT_TRUE(read && read->second);
  EXPECT_EQ(*read->second, m);

  // A modification at 6000, after the 5000 fetch time, puts a back in the queue.
  a.modifiedAt = fromUnixSeconds(6000);
  upsert({a});
  needing = run([&]() -> Async<std::vector<AssetID>> { co_return co_await catalog->assetsNeedingMetadata(10); });
  EXPECT_EQ(needing, std::vector<AssetID>{a.id});
}

// A run pages through the assets needing metadata, so that assets that keep
// needing it cannot hide the others.
TEST_F(CatalogTest, AssetsNeedingMetadataPageAfterAnAsset) {
  // Paging goes by creation date, then identifier. a needs metadata again because it was modified
  // at 9000, after the fetch at 5000, so it still comes first on date 1000.
  auto a = makeAsset("A", fromUnixSeconds(1000), "1.JPG");
  auto b = makeAsset("B", fromUnixSeconds(2000), "2.JPG");
  auto c = makeAsset("C", fromUnixSeconds(2000), "3.JPG");
  auto d = makeAsset("D", fromUnixSeconds(3000), "4.JPG");
  a.modifiedAt = fromUnixSeconds(9000);  // modified after the fetch below
  upsert({d, c, b, a});
  run([&]() -> Async<void> { co_await catalog->storeMetadata({{a.id, PhotosMetadata{}}}, fromUnixSeconds(5000)); });
  auto needing = [&](std::int64_t limit, std::optional<AssetID> after) {
    return run([&]() -> Async<std::vector<AssetID>> { co_return co_await catalog->assetsNeedingMetadata(limit, after); });
  };
  EXPECT_EQ(needing(2, std::nullopt), (std::vector<AssetID>{a.id, b.id}));
  // Passing an asset as the cursor starts strictly after it. Here a is skipped and b, c, d follow.
  EXPECT_EQ(needing(10, a.id), (std::vector<AssetID>{b.id, c.id, d.id}));
  // b and c share date 2000, so the identifier order puts c after b.
  EXPECT_EQ(needing(1, b.id), std::vector<AssetID>{c.id});  // same date: by identifier
  EXPECT_TRUE(needing(10, d.id).empty());
}

// Only the first descriptor of each type is kept: OTHER.JPG is dropped, leaving two rows. The live
// video takes the original's stem with a lower-case extension.
TEST_F(CatalogTest, RecordResourcesUsesFirstOfEachTypeAndTheLayout) {
  auto a = makeAsset("A", march2021(), "IMG_0042.HEIC");
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_0042.HEIC", 100),
                                desc(a, ResourceType::original, "OTHER.JPG", 5),
                                desc(a, ResourceType::liveVideo, "IMG_0042.MOV")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[ResourceType::original].relativePath, "2021/03/IMG_0042.HEIC");
  EXPECT_EQ(rows[ResourceType::original].bytes, 100);
  EXPECT_EQ(rows[ResourceType::original].state, ResourceState::pending);
  EXPECT_EQ(rows[ResourceType::liveVideo].relativePath, "2021/03/IMG_0042.mov");
  // A descriptor without a size leaves the size empty.
  EXPECT_EQ(rows[ResourceType::liveVideo].bytes, std::nullopt);

  auto layout = run([&]() -> Async<std::optional<ArchiveLayout>> { co_return co_await catalog->layoutState(); });
  ASSERT_TRUE(layout);
  // isTaken is checked with a lower-case spelling, so the layout treats names as taken regardless
  // of case.
  EXPECT_TRUE(layout->isTaken("2021/03/img_0042.heic"));
}

// A fresh layout (every run starts one) knows which stored paths are
// originals, whose sidecar names no other resource may take.
TEST_F(CatalogTest, AFreshLayoutReservesTheSidecarNamesOfStoredOriginals) {
  // b's file name equals the sidecar name a's original would have (IMG_1.HEIC.xmp). The layout
  // rebuilt after prepareLayout must still hold that name back.
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto b = makeAsset("B", march2021(), "IMG_1.HEIC.xmp");
  assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC")});
  run([&]() -> Async<void> { co_await catalog->prepareLayout(); });
  auto rows = assetWithRows(b, {desc(b, ResourceType::original, "IMG_1.HEIC.xmp")});
  EXPECT_EQ(rows[ResourceType::original].relativePath, "2021/03/IMG_1.HEIC-" + layoutDisambiguator(b.id) + ".xmp");
}

// Recording for an asset that was never upserted fails with unknownAsset, and the error carries
// the asset identifier.
TEST_F(CatalogTest, RecordResourcesOfUnknownAssetFails) {
  try {
    record(AssetID{"nope"}, {});
    FAIL() << "expected unknownAsset";
  } catch (const CatalogError& e) {
    EXPECT_EQ(e.kind(), CatalogError::Case::unknownAsset);
    EXPECT_EQ(e.assetID(), "nope");
  }
}

// Both rows get one failure and are then verified with size 99. Recording again resets the edited
// row but keeps the original's proof.
TEST_F(CatalogTest, EditedTypesResetWhileOriginalsOnlyRefreshTheirSize) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC", 100),
                                desc(a, ResourceType::edited, "IMG_E1.JPG", 50)});
  const auto at = fromUnixSeconds(1'700'000'000.0);
  for (auto& [type, r] : rows) {
    updateState(*r.id, ResourceState::pending, std::nullopt, std::nullopt, at, "download failed: x");
    updateState(*r.id, ResourceState::verified, "abc", 99, at);
  }
  // Recorded again: edited with a new size, original with an unknown size.
  record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC"), desc(a, ResourceType::edited, "IMG_E1.JPG", 70)});
  auto edited = row(*rows[ResourceType::edited].id);
  auto original = row(*rows[ResourceType::original].id);
  ASSERT_TRUE(edited && original);
  // The edited row starts over: state pending, attempts 0, the new size 70, no digest or time. Its
  // path stays the same.
  EXPECT_EQ(edited->state, ResourceState::pending);
  EXPECT_EQ(edited->attempts, 0);
  EXPECT_EQ(edited->bytes, 70);
  EXPECT_EQ(edited->sha256, std::nullopt);
  EXPECT_EQ(edited->verifiedAt, std::nullopt);
  EXPECT_EQ(edited->relativePath, rows[ResourceType::edited].relativePath);
  // The original stays verified. Its size 99 stays because the new descriptor gave no size, and
  // its attempt count stays 1.
  EXPECT_EQ(original->state, ResourceState::verified);
  EXPECT_EQ(original->bytes, 99);  // NULL size keeps the stored one
  EXPECT_EQ(original->attempts, 1);

  // A descriptor that does give a size replaces the stored one.
  record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC", 123)});
  EXPECT_EQ(row(*rows[ResourceType::original].id)->bytes, 123);
}

// Resetting an edited row to pending keeps ownership of its path.
TEST_F(CatalogTest, TheEditedTypeResetKeepsOwnership) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC"), desc(a, ResourceType::edited, "E.JPG", 5)});
  const auto& edited = rows[ResourceType::edited];
  updateState(*edited.id, ResourceState::verified, "d", 5);
  auto owned = [&] { return run([&]() -> Async<bool> { co_return co_await catalog->isOwned(edited.relativePath); }); };
  ASSERT_TRUE(owned());
  record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC"), desc(a, ResourceType::edited, "E.JPG", 7)});
  EXPECT_EQ(row(*edited.id)->state, ResourceState::pending);
  // The file at the path is still the one this row wrote: the next copy
  // replaces it instead of moving away from it.
  EXPECT_TRUE(owned());
}

// Types missing from a new recording lose their rows, except verified ones. The pending live video
// goes, the verified edited row stays.
TEST_F(CatalogTest, VanishedTypesAreDeletedUnlessVerified) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC"), desc(a, ResourceType::edited, "E.JPG"),
                                desc(a, ResourceType::liveVideo, "IMG_1.MOV")});
  updateState(*rows[ResourceType::edited].id, ResourceState::verified, "d", 1);
  record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC")});
  EXPECT_TRUE(row(*rows[ResourceType::original].id));
  EXPECT_TRUE(row(*rows[ResourceType::edited].id));
  EXPECT_FALSE(row(*rows[ResourceType::liveVideo].id));
}

// recordSidecar overwrites the stored hash, and recording resources again clears it.
TEST_F(CatalogTest, RecordingClearsTheSidecarHash) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  upsert({a});
  run([&]() -> Async<void> { co_await catalog->recordSidecar(a.id, "2021/03/IMG_1.HEIC.xmp", "h1", fromUnixSeconds(1)); });
  auto hash = run([&]() -> Async<std::optional<std::string>> { co_return co_await catalog->sidecarInputsHash(a.id); });
  EXPECT_EQ(hash, "h1");
  run([&]() -> Async<void> { co_await catalog->recordSidecar(a.id, "2021/03/IMG_1.HEIC.xmp", "h2", fromUnixSeconds(2)); });
  hash = run([&]() -> Async<std::optional<std::string>> { co_return co_await catalog->sidecarInputsHash(a.id); });
  EXPECT_EQ(hash, "h2");
  record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC")});
  hash = run([&]() -> Async<std::optional<std::string>> { co_return co_await catalog->sidecarInputsHash(a.id); });
  EXPECT_EQ(hash, std::nullopt);
}

// The paged read the sidecar phase uses gives, page after page, what
// verifiedResources, assetWithMetadata and sidecarInputsHash give one by one.
TEST_F(CatalogTest, VerifiedRowsWithSidecarInputsEqualThePerAssetReads) {
  auto a = makeAsset("A", fromUnixSeconds(1000), "IMG_1.HEIC");
  a.albums = {"Trips"};
  auto b = makeAsset("B", fromUnixSeconds(2000), "IMG_2.HEIC");
  auto c = makeAsset("C", fromUnixSeconds(3000), "IMG_3.HEIC");
  auto d = makeAsset("D", fromUnixSeconds(4000), "IMG_4.HEIC");
  auto ra = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC"), desc(a, ResourceType::edited, "E.JPG")});
  auto rb = assetWithRows(b, {desc(b, ResourceType::original, "IMG_2.HEIC")});
  auto rc = assetWithRows(c, {desc(c, ResourceType::original, "IMG_3.HEIC")});
  auto rd = assetWithRows(d, {desc(d, ResourceType::original, "IMG_4.HEIC")});
  // C is left pending, so four rows are verified: A's two, B's and D's.
  for (auto* rows : {&ra, &rb, &rd}) {
    for (auto& [type, r] : *rows) updateState(*r.id, ResourceState::verified, "digest", 5);
  }
  // C stays pending; A has metadata and a current sidecar; D's sidecar hash
  // was cleared by recording its resources again.
  run([&]() -> Async<void> {
    co_await catalog->storeMetadata({{a.id, PhotosMetadata{"Title", "Caption", {"k"}}}}, fromUnixSeconds(5000));
    co_await catalog->recordSidecar(a.id, "a.xmp", "hash-a", fromUnixSeconds(6000));
    co_await catalog->recordSidecar(d.id, "d.xmp", "hash-d", fromUnixSeconds(6000));
  });
  // Recording D again clears its sidecar hash while its row stays verified.
  record(d.id, {desc(d, ResourceType::original, "IMG_4.HEIC")});

  const auto verified = run([&]() -> Async<std::vector<ResourceRow>> { co_return co_await catalog->verifiedResources(); });
  ASSERT_EQ(verified.size(), 4u);
  // With limit 1 every row is its own page. With 3, the page boundary falls inside the verified
  // rows (rows 1–3, then row 4). With 100 there is one page. Each must give the same list.
  for (std::int64_t limit : {1, 3, 100}) {
    SCOPED_TRACE(limit);
    std::vector<VerifiedRowWithSidecarInputs> all;
    std::int64_t after = 0;
    // The id of the last row is the cursor for the next page, and an empty page ends the walk.
    for (;;) {
      auto page = run([&]() -> Async<std::vector<VerifiedRowWithSidecarInputs>> {
        co_return co_await catalog->verifiedRowsWithSidecarInputs(after, limit);
      });
      ASSERT_LE(static_cast<std::int64_t>(page.size()), limit);
      if (page.empty()) break;
      after = *page.back().row.id;
      all.insert(all.end(), page.begin(), page.end());
    }
    ASSERT_EQ(all.size(), verified.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& entry = all[i];
      EXPECT_EQ(entry.row, verified[i]);
      // Only original rows carry the asset and its sidecar hash; other types carry neither.
      if (entry.row.type != ResourceType::original) {
        EXPECT_EQ(entry.asset, std::nullopt);
        EXPECT_EQ(entry.sidecarInputsHash, std::nullopt);
        continue;
      }
      const AssetID id = entry.row.assetID;
      auto asset = run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(id); });
      auto hash = run([&]() -> Async<std::optional<std::string>> { co_return co_await catalog->sidecarInputsHash(id); });
      ASSERT_TRUE(asset);
      EXPECT_EQ(entry.asset, asset);
      EXPECT_EQ(entry.sidecarInputsHash, hash);
    }
  }
  // Spot checks of what the per-asset reads gave.
  auto first = run([&]() -> Async<std::vector<VerifiedRowWithSidecarInputs>> {
    co_return co_await catalog->verifiedRowsWithSidecarInputs(0, 1);
  });
  ASSERT_EQ(first.size(), 1u);
  // The first row is A's original, which has metadata and the hash "hash-a".
  ASSERT_TRUE(first[0].asset && first[0].asset->second);
  EXPECT_EQ(first[0].asset->first.albums, std::vector<std::string>{"Trips"});
  EXPECT_EQ(first[0].sidecarInputsHash, "hash-a");
}

// Each failure at the same time t raises attempts by one and sets the next try after a delay that
// grows and then stops at one day: 300, 1800, 21600, 86400, 86400.
TEST_F(CatalogTest, FailuresBackOffOnTheSchedule) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC", 10)});
  const auto id = *rows[ResourceType::original].id;
  const double t = 1'700'000'000.0;
  const struct {
    std::int64_t attempts;
    double delay;
  } expected[] = {{1, 300}, {2, 1'800}, {3, 21'600}, {4, 86'400}, {5, 86'400}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.attempts);
    updateState(id, ResourceState::pending, std::nullopt, std::nullopt, fromUnixSeconds(t), "download failed: x");
    auto r = row(id);
    EXPECT_EQ(r->attempts, e.attempts);
    EXPECT_EQ(r->lastError, "download failed: x");
    ASSERT_TRUE(r->nextAttemptAt);
    EXPECT_DOUBLE_EQ(toUnixSeconds(*r->nextAttemptAt), t + e.delay);
  }
  // The row is not offered before its time, and is offered at it.
  EXPECT_TRUE(pending(fromUnixSeconds(t + 86'399)).empty());
  EXPECT_EQ(pending(fromUnixSeconds(t + 86'400)).size(), 1u);
  // Without an error text no attempt is counted and no back-off is set.
  updateState(id, ResourceState::pending, std::nullopt, 5, fromUnixSeconds(t));
  EXPECT_EQ(row(id)->attempts, 5);
  EXPECT_EQ(row(id)->bytes, 5);
  EXPECT_EQ(catalogBackoff(0).count(), 0);
  EXPECT_EQ(catalogBackoff(-3).count(), 0);
}

// Back-off times are wall-clock times. A row that failed while the clock was
// ahead (and was set back since) is due at once rather than when that time
// comes round again; a clock set forward makes rows due early, never late.
TEST_F(CatalogTest, BackOffSurvivesTheClockBeingSetBackOrForward) {
  // Any ask time before the failure time counts as due, even one second before. Ask times at or
  // after the failure follow the back-off.
  const double failedAt = 1'700'000'000.0;
  const double year = 365 * 86'400.0;
  struct Case {
    const char* name;
    int failures;  // attempts when the row is asked for
    double askedAt;
    bool due;
  };
  const Case cases[] = {
      {"within the first back-off", 1, failedAt + 299, false},
      {"first back-off over", 1, failedAt + 300, true},
      {"within the last back-off", 5, failedAt + 86'399, false},
      {"clock set back by a year after one failure", 1, failedAt - year, true},
      {"clock set back by a year after five", 5, failedAt - year, true},
      {"clock set back by a second", 1, failedAt - 1, true},
      {"clock set forward by a year", 3, failedAt + year, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = makeAsset("A" + std::to_string(n), march2021(), "IMG_" + std::to_string(n) + ".HEIC");
    // Distinct identifiers and file names per case keep earlier cases' rows out of the way.
    ++n;
    auto rows = assetWithRows(a, {desc(a, ResourceType::original, a.originalFilename, 10)});
    const auto id = *rows[ResourceType::original].id;
    for (int i = 0; i < c.failures; ++i) {
      updateState(id, ResourceState::pending, std::nullopt, std::nullopt, fromUnixSeconds(failedAt), "x");
    }
    const auto offered = pending(fromUnixSeconds(c.askedAt));
    const bool due = std::any_of(offered.begin(), offered.end(), [&](const ResourceRow& r) { return r.id == id; });
    EXPECT_EQ(due, c.due);
    // Verifying the row takes it out of the pending list, so the next case's lookup sees only its
    // own row.
    updateState(id, ResourceState::verified, std::string(64, 'a'), 10);  // out of the way of the next case
  }
}

// A path counts as owned only once its row is verified. Verifying without a size keeps the
// recorded 10.
TEST_F(CatalogTest, VerifiedRowsOwnTheirPathAndFailedRowsStay) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC", 10), desc(a, ResourceType::edited, "E.JPG")});
  const auto id = *rows[ResourceType::original].id;
  auto owned = [&](std::string p) { return run([&]() -> Async<bool> { co_return co_await catalog->isOwned(p); }); };
  EXPECT_FALSE(owned("2021/03/IMG_1.HEIC"));
  updateState(id, ResourceState::copying);
  EXPECT_EQ(row(id)->state, ResourceState::copying);
  updateState(id, ResourceState::verified, "ab12", std::nullopt, fromUnixSeconds(42));
  auto r = row(id);
  EXPECT_EQ(r->state, ResourceState::verified);
  EXPECT_EQ(r->sha256, "ab12");
  EXPECT_EQ(r->bytes, 10);
  EXPECT_EQ(r->verifiedAt, fromUnixSeconds(42));
  EXPECT_TRUE(owned("2021/03/IMG_1.HEIC"));

  const auto edited = *rows[ResourceType::edited].id;
  // A failed row is no longer offered as pending, and totals count it as failed.
  updateState(edited, ResourceState::failed, std::nullopt, std::nullopt, fromUnixSeconds(1), "verify mismatch");
  EXPECT_EQ(row(edited)->state, ResourceState::failed);
  EXPECT_TRUE(pending(fromUnixSeconds(1e12)).empty());
  EXPECT_EQ(totals().resourcesFailed, 1);
}

// requeue, updateState and relocate each fail with unknownResource, carrying the missing id. row
// gives an empty result instead.
TEST_F(CatalogTest, UnknownRowsFail) {
  auto expectUnknown = [&](auto op, std::int64_t id) {
    try {
      op();
      ADD_FAILURE() << "expected unknownResource";
    } catch (const CatalogError& e) {
      EXPECT_EQ(e.kind(), CatalogError::Case::unknownResource);
      EXPECT_EQ(e.resourceID(), id);
    }
  };
  expectUnknown([&] { run([&]() -> Async<void> { co_await catalog->requeue(77, "gone"); }); }, 77);
  expectUnknown([&] { updateState(78, ResourceState::copying); }, 78);
  expectUnknown([&] { run([&]() -> Async<std::string> { co_return co_await catalog->relocate(79, "x"); }); }, 79);
  EXPECT_FALSE(row(80));
}

// A requeue clears the proof (digest, verification time, next try) and stores the new error text.
// It keeps the attempt count of 1 from the earlier failure.
TEST_F(CatalogTest, RequeueKeepsAttemptsAndClearsTheProof) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC", 10)});
  const auto id = *rows[ResourceType::original].id;
  updateState(id, ResourceState::pending, std::nullopt, std::nullopt, fromUnixSeconds(1), "download failed: x");
  updateState(id, ResourceState::verified, "ab", 10, fromUnixSeconds(2));
  run([&]() -> Async<void> { co_await catalog->requeue(id, "verify archive: NAS copy missing"); });
  auto r = row(id);
  EXPECT_EQ(r->state, ResourceState::pending);
  EXPECT_EQ(r->attempts, 1);
  EXPECT_EQ(r->sha256, std::nullopt);
  EXPECT_EQ(r->verifiedAt, std::nullopt);
  EXPECT_EQ(r->nextAttemptAt, std::nullopt);
  EXPECT_EQ(r->lastError, "verify archive: NAS copy missing");
}

// Relocation inserts the asset's disambiguator before the extension and drops ownership, so the
// file left at the old path is not claimed.
TEST_F(CatalogTest, RelocateChoosesTheNextFreeNameAndDropsOwnership) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC", 10)});
  const auto id = *rows[ResourceType::original].id;
  updateState(id, ResourceState::verified, "ab", 10);
  const std::string d = layoutDisambiguator(a.id);
  auto moved = run([&]() -> Async<std::string> { co_return co_await catalog->relocate(id, "2021/03/IMG_1.HEIC"); });
  EXPECT_EQ(moved, "2021/03/IMG_1-" + d + ".HEIC");
  EXPECT_EQ(row(id)->relativePath, moved);
  EXPECT_FALSE(run([&]() -> Async<bool> { co_return co_await catalog->isOwned(moved); }));
  // Asking again for the old name returns where the row is now.
  auto again = run([&]() -> Async<std::string> { co_return co_await catalog->relocate(id, "2021/03/IMG_1.HEIC"); });
  EXPECT_EQ(again, moved);
  // Relocating away from the disambiguated path adds "-2" after the disambiguator.
  auto third = run([&]() -> Async<std::string> { co_return co_await catalog->relocate(id, moved); });
  EXPECT_EQ(third, "2021/03/IMG_1-" + d + "-2.HEIC");
  // A resource recorded later never gets an occupied name.
  auto b = makeAsset("B", march2021(), "IMG_1.HEIC");
  auto bRows = assetWithRows(b, {desc(b, ResourceType::original, "IMG_1.HEIC")});
  // b gets neither the original name nor a's moved one; it gets its own disambiguator.
  EXPECT_EQ(bRows[ResourceType::original].relativePath, "2021/03/IMG_1-" + layoutDisambiguator(b.id) + ".HEIC");
}

// Relocating each non-original type keeps its naming. The disambiguator goes after the stem,
// before any "_edited" suffix, and the extension's case is kept.
TEST_F(CatalogTest, RelocationKeepsTheNamingOfEveryType) {
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC", AssetKind::livePhoto);
  auto rows = assetWithRows(a, {desc(a, ResourceType::original, "IMG_1.HEIC"), desc(a, ResourceType::edited, "IMG_E1.JPG"),
                                desc(a, ResourceType::liveVideo, "IMG_1.MOV"),
                                desc(a, ResourceType::editedLiveVideo, "IMG_E1.MOV"),
                                desc(a, ResourceType::adjustmentData, "Adjustments.plist")});
  const std::string d = layoutDisambiguator(a.id);
  struct Row {
    ResourceType type;
    std::string before;
    std::string after;
  };
  const Row cases[] = {
      {ResourceType::edited, "2021/03/IMG_1_edited.JPG", "2021/03/IMG_1-" + d + "_edited.JPG"},
      {ResourceType::liveVideo, "2021/03/IMG_1.mov", "2021/03/IMG_1-" + d + ".mov"},
      {ResourceType::editedLiveVideo, "2021/03/IMG_1_edited.mov", "2021/03/IMG_1-" + d + "_edited.mov"},
      {ResourceType::adjustmentData, "2021/03/IMG_1.aae", "2021/03/IMG_1-" + d + ".aae"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto id = *rows[c.type].id;
    ASSERT_EQ(rows[c.type].relativePath, c.before);
    auto moved = run([&]() -> Async<std::string> { co_return co_await catalog->relocate(id, c.before); });
    EXPECT_EQ(moved, c.after);
    EXPECT_EQ(row(id)->relativePath, c.after);
  }
  // A relocated type that vanishes and comes back never gets the occupied
  // name again.
  record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC")});
  ASSERT_FALSE(row(*rows[ResourceType::liveVideo].id));
  record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC"), desc(a, ResourceType::liveVideo, "IMG_1.MOV")});
  std::string again;
  for (const auto& r : rowsOf(a.id)) {
    if (r.type == ResourceType::liveVideo) again = r.relativePath;
  }
  EXPECT_NE(foldPath(again), foldPath("2021/03/IMG_1.mov"));
  EXPECT_NE(foldPath(again), foldPath("2021/03/IMG_1-" + d + ".mov"));
}

// Pending rows come in order of asset creation date: O (1000) before Y (3000), and O's original
// before its live video. G's row is skipped because G is marked deleted.
TEST_F(CatalogTest, PendingRowsComeOldestAssetFirstAndSkipDeletedAssets) {
  auto young = makeAsset("Y", fromUnixSeconds(3000), "Y.JPG");
  auto old = makeAsset("O", fromUnixSeconds(1000), "O.JPG");
  auto gone = makeAsset("G", fromUnixSeconds(500), "G.JPG");
  upsert({young, old, gone});
  record(young.id, {desc(young, ResourceType::original, "Y.JPG")});
  record(old.id, {desc(old, ResourceType::original, "O.JPG"), desc(old, ResourceType::liveVideo, "O.MOV")});
  record(gone.id, {desc(gone, ResourceType::original, "G.JPG")});
  run([&]() -> Async<void> { co_await catalog->markDeleted({gone.id}, fromUnixSeconds(1)); });
  auto rows = pending(fromUnixSeconds(1e9));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].assetID, old.id);
  EXPECT_EQ(rows[0].type, ResourceType::original);
  EXPECT_EQ(rows[1].assetID, old.id);
  EXPECT_EQ(rows[2].assetID, young.id);
  EXPECT_EQ(pending(fromUnixSeconds(1e9), 1).size(), 1u);
  // allRelativePaths still includes the deleted asset's path: 4 paths in all.
  auto paths = run([&]() -> Async<std::unordered_set<std::string>> { co_return co_await catalog->allRelativePaths(); });
  EXPECT_EQ(paths.size(), 4u);
}

// An empty catalog gives totals equal to the default-constructed ArchiveTotals.
TEST_F(CatalogTest, TotalsOfAnEmptyCatalog) {
  EXPECT_EQ(totals(), ArchiveTotals{});
}

TEST_F(CatalogTest, TotalsOfAFilledCatalog) {
  auto photo = makeAsset("P", march2021(), "P.JPG");
  auto live = makeAsset("L", march2021(), "L.HEIC", AssetKind::livePhoto);
  // N has no resources, so it never counts as fully verified, though it counts as an asset.
  auto bare = makeAsset("N", march2021(), "N.JPG");  // no resources: never fully verified
  auto gone = makeAsset("G", march2021(), "G.JPG");
  upsert({photo, live, bare, gone});
  auto p = assetWithRows(photo, {desc(photo, ResourceType::original, "P.JPG", 10)});
  auto l = assetWithRows(live, {desc(live, ResourceType::original, "L.HEIC", 20), desc(live, ResourceType::liveVideo, "L.MOV", 30)});
  auto g = assetWithRows(gone, {desc(gone, ResourceType::original, "G.JPG", 40), desc(gone, ResourceType::edited, "GE.JPG", 1)});
  updateState(*p[ResourceType::original].id, ResourceState::verified, "a", std::nullopt);
  updateState(*l[ResourceType::original].id, ResourceState::verified, "b", std::nullopt);
  updateState(*l[ResourceType::liveVideo].id, ResourceState::copying);
  updateState(*g[ResourceType::original].id, ResourceState::verified, "c", std::nullopt);
  updateState(*g[ResourceType::edited].id, ResourceState::failed, std::nullopt, std::nullopt, fromUnixSeconds(1), "x");
  run([&]() -> Async<void> { co_await catalog->markDeleted({gone.id}, fromUnixSeconds(1)); });

  RunSummary sync{RunTrigger::schedule, fromReferenceSeconds(100), fromReferenceSeconds(200), 4, 2, 1, 30,
                  RunOutcome::partial};
  RunSummary verify{RunTrigger::verify, fromReferenceSeconds(300), fromReferenceSeconds(400), 0, 3, 0, 0,
                    RunOutcome::complete};
  RunSummary olderSync = sync;
  olderSync.startedAt = fromReferenceSeconds(50);
  for (const auto& s : {sync, verify, olderSync}) run([&]() -> Async<void> { co_await catalog->recordRun(s); });

  auto t = totals();
  // Assets 3: G is deleted. Fully verified 1: only P, since L's video is still copying.
  EXPECT_EQ(t.assets, 3);
  EXPECT_EQ(t.assetsFullyVerified, 1);
  EXPECT_EQ(t.verifiedByKind, (std::map<AssetKind, std::int64_t>{{AssetKind::photo, 1}}));
  // The copying row counts as pending.
  EXPECT_EQ(t.resourcesPending, 1);  // the copying live video; the deleted asset's rows are not counted
  EXPECT_EQ(t.resourcesFailed, 1);   // deleted assets included
  // Verified bytes include the deleted G's original: 10 + 20 + 40 = 70.
  EXPECT_EQ(t.bytesVerified, 10 + 20 + 40);
  // olderSync was recorded last, yet lastSyncRun is sync. The latest start time decides (100 over
  // 50), and verify at 300 is the last run overall.
  EXPECT_EQ(t.lastRun, verify);
  EXPECT_EQ(t.lastSyncRun, sync);
  EXPECT_EQ(t.lastVerifyRun, verify);

  // Once L's video is verified, L counts as fully verified under its own kind.
  updateState(*l[ResourceType::liveVideo].id, ResourceState::verified, "d", std::nullopt);
  t = totals();
  EXPECT_EQ(t.assetsFullyVerified, 2);
  EXPECT_EQ(t.verifiedByKind, (std::map<AssetKind, std::int64_t>{{AssetKind::photo, 1}, {AssetKind::livePhoto, 1}}));
}

// Forty tasks on four threads each add one failure and read totals. An attempt count of exactly 40
// shows that no update was lost between threads.
TEST(CatalogConcurrencyTest, ConcurrentCallersFromAThreadPoolAreSerialised) {
  asio::thread_pool pool(4);
  // Polls for up to 20000 ms, then fails the test if the task has not finished.
  auto waitFor = [](const auto& task) {
    for (int i = 0; i < 20000 && !task.isFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(task.isFinished());
  };
  auto a = makeAsset("A", fromUnixSeconds(1615000000.0), "IMG_1.HEIC");
  // Opening, upserting and recording run in one task, so the resource exists before any concurrent
  // caller starts.
  auto opened = Task<std::shared_ptr<Catalog>>::spawn(pool.get_executor(), [&]() -> Async<std::shared_ptr<Catalog>> {
    auto c = co_await Catalog::openInMemory(pool.get_executor());
    co_await c->upsertAssets({a});
    co_await c->recordResources(a.id, {ResourceDescriptor{a.id, ResourceType::original, "IMG_1.HEIC", "", 1, std::nullopt}});
    co_return c;
  });
  waitFor(opened);
  auto catalog = opened.get();
  // The ask time 1 matches the rows' fresh state, and the one row found gives the id that all
  // tasks update.
  auto rows = Task<std::vector<ResourceRow>>::spawn(pool.get_executor(), [catalog]() -> Async<std::vector<ResourceRow>> {
    co_return co_await catalog->pendingResources(fromUnixSeconds(1), 10);
  });
  waitFor(rows);
  ASSERT_EQ(rows.get().size(), 1u);
  const auto id = *rows.get()[0].id;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(Task<void>::spawn(pool.get_executor(), [catalog, id]() -> Async<void> {
      co_await catalog->updateState(id, ResourceState::pending, std::nullopt, std::nullopt, fromUnixSeconds(1), "x");
      (void)co_await catalog->totals();
    }));
  }
  for (auto& t : tasks) {
    waitFor(t);
    t.get();
  }
  auto after = Task<std::optional<ResourceRow>>::spawn(pool.get_executor(), [catalog, id]() -> Async<std::optional<ResourceRow>> {
    co_return co_await catalog->resource(id);
  });
  waitFor(after);
  EXPECT_EQ(after.get()->attempts, 40);
  // The catalog is released before joining the pool, so the pool's threads finish with no test
  // reference still held.
  catalog.reset();
  pool.join();
}

}  // namespace
}  // namespace kv
