// The counts behind totals are kept up to date by triggers. Whatever the
// sequence of writes, they must give what counting the rows gives: random
// sequences of every writing operation (and writes behind the catalog's back)
// are checked against the counting queries after each step.
#include <gtest/gtest.h>

#include <random>

#include "tests/archive/CatalogTestSupport.h"

namespace kv {
namespace {

using test::makeAsset;

// The figures of totals, counted from the rows.
struct CountedTotals {
  // Mirrors the ArchiveTotals fields, so the triggers' totals and the counted ones compare with
  // one operator==.
  std::int64_t assets = 0, fullyVerified = 0, pending = 0, failed = 0, bytesVerified = 0;
  // Holds verified asset counts keyed by the kind's text as stored in the assets table.
  std::map<std::string, std::int64_t> byKind;
  bool operator==(const CountedTotals&) const = default;
};

// Lets gtest print both sides of a failed ASSERT_EQ in readable form.
std::ostream& operator<<(std::ostream& out, const CountedTotals& t) {
  out << "assets " << t.assets << ", fully verified " << t.fullyVerified << ", pending " << t.pending << ", failed "
      << t.failed << ", bytes " << t.bytesVerified << ", by kind {";
  for (const auto& [k, n] : t.byKind) out << k << ": " << n << " ";
  return out << "}";
}

std::int64_t countOf(SqliteDatabase& db, const char* sql) {
  auto s = db.prepare(sql);
  // Yields 0 when the query returns no row or a NULL.
  return s.step() && !s.isNull(0) ? s.int64(0) : 0;
}

CountedTotals countRows(SqliteDatabase& db) {
  // Shared FROM/WHERE clause: an asset that is not deleted, has at least one resource, and has no
  // resource in any state other than 'verified'.
  constexpr const char* kFullyVerified =
      " FROM assets a WHERE a.deleted_in_photos_at IS NULL AND EXISTS (SELECT 1 FROM resources r WHERE r.asset_id = "
      "a.local_id) AND NOT EXISTS (SELECT 1 FROM resources r WHERE r.asset_id = a.local_id AND r.state != "
      "'verified')";
  CountedTotals t;
  t.assets = countOf(db, "SELECT COUNT(*) FROM assets WHERE deleted_in_photos_at IS NULL");
  t.fullyVerified = countOf(db, (std::string("SELECT COUNT(*)") + kFullyVerified).c_str());
  // Groups by kind, so kinds without a fully verified asset get no entry in byKind.
  auto s = db.prepare(std::string("SELECT a.kind AS kind, COUNT(*) AS n") + kFullyVerified + " GROUP BY a.kind");
  while (s.step()) t.byKind[s.text(0)] = s.int64(1);
  // Pending includes 'copying' rows and counts only rows of assets that are not deleted.
  t.pending = countOf(db,
                      "SELECT COUNT(*) FROM resources r JOIN assets a ON a.local_id = r.asset_id WHERE r.state IN "
                      "('pending', 'copying') AND a.deleted_in_photos_at IS NULL");
  // Failed rows are counted whatever the state of their asset.
  t.failed = countOf(db, "SELECT COUNT(*) FROM resources WHERE state = 'failed'");
  t.bytesVerified = countOf(db, "SELECT COALESCE(SUM(bytes), 0) FROM resources WHERE state = 'verified'");
  return t;
}

CountedTotals fromTotals(const ArchiveTotals& totals) {
  CountedTotals t{totals.assets, totals.assetsFullyVerified, totals.resourcesPending, totals.resourcesFailed,
                  totals.bytesVerified, {}};
  // Converts each kind to its catalog string, so the map's keys match those from the GROUP BY in
  // countRows.
  for (const auto& [kind, n] : totals.verifiedByKind) t.byKind[std::string(catalogKindString(kind))] = n;
  return t;
}

class CatalogCountsTest : public test::CatalogTestBase {
 protected:
  std::filesystem::path file() { return tempFolder() / "catalog.sqlite"; }

  // Opens a second connection to the catalog's file, used to read counts and to write behind the
  // catalog's back.
  SqliteDatabase side() {
    auto db = SqliteDatabase::open(file());
    // Waits up to five seconds when the catalog's connection holds a lock, instead of failing at
    // once.
    db.setBusyTimeout(std::chrono::seconds(5));
    // SQLite enables foreign keys per connection. Without this, deleting an asset would not
    // cascade to its rows, and moving a row to an unknown asset would not be refused.
    db.execute("PRAGMA foreign_keys = ON");
    return db;
  }

  // Ids in ascending order, from which the steps pick which row to change.
  std::vector<std::int64_t> rowIDs(SqliteDatabase& db) {
    std::vector<std::int64_t> ids;
    auto s = db.prepare("SELECT id FROM resources ORDER BY id");
    while (s.step()) ids.push_back(s.int64(0));
    return ids;
  }

  std::optional<AssetRecord> stored(const AssetID& id) {
    auto read = run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(id); });
    // No value means the asset is not in the catalog, either never upserted or deleted by a direct
    // write.
    if (!read) return std::nullopt;
    return read->first;
  }
};

TEST_F(CatalogCountsTest, RandomWritesKeepTheCountsEqualToCountingTheRows) {
  catalog = openFile(file());
  auto db = side();
  // A fixed seed makes the 400 steps identical on every run, so a failure message's step number
  // can be reproduced.
  std::mt19937 random(20261211);
  // Returns a value in [0, n). n must be positive.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  constexpr AssetKind kKinds[] = {AssetKind::photo, AssetKind::video, AssetKind::livePhoto};
  constexpr ResourceType kTypes[] = {ResourceType::original, ResourceType::edited, ResourceType::liveVideo,
                                     ResourceType::adjustmentData, ResourceType::rawAlternate};
  constexpr ResourceState kStates[] = {ResourceState::pending, ResourceState::copying, ResourceState::verified,
                                       ResourceState::failed};

  // The test's own copy of each asset. It keeps edits made for upserts, so stored() can be
  // compared with it.
  std::map<std::string, AssetRecord> library;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    library[id] = makeAsset(id, fromUnixSeconds(1'600'000'000.0 + i * 86'400.0), "IMG_" + std::to_string(i) + ".HEIC",
                            kKinds[i % 3]);
  }
  // Returns a reference into the map, so changes made through it persist for later upserts.
  auto anyAsset = [&]() -> AssetRecord& {
    auto it = library.begin();
    std::advance(it, pick(static_cast<int>(library.size())));
    return it->second;
  };

  bool earlierCopiesMade = false;
  for (int step = 0; step < 400; ++step) {
    // Ops 2–3 and 4–5 share a branch, which makes recording and state updates twice as likely. An
    // op that needs rows, run while there are none, falls through to the final continue.
    const int op = pick(10);
    std::string what;
    const auto rows = rowIDs(db);
    if (op == 0) {
      what = "upsert";
      std::vector<AssetRecord> batch;
      for (auto& [id, a] : library) {
        // About a third of the assets are left out of each batch.
        if (pick(3) == 0) continue;
        switch (pick(4)) {
          case 0: a.kind = kKinds[pick(3)]; break;
          case 1: a.modifiedAt = fromUnixSeconds(1'700'000'000.0 + step); break;
          case 2: a.isFavorite = !a.isFavorite; break;
          default: break;  // unchanged
        }
        batch.push_back(a);
      }
      upsert(batch);
      // Checks the upsert stored exactly what was sent before counts are compared.
      for (const auto& a : batch) ASSERT_EQ(stored(a.id), a) << "step " << step;
    } else if (op == 1) {
      what = "markDeleted";
      // Two picks may name the same asset, so one or two assets are marked deleted.
      std::unordered_set<AssetID> gone{anyAsset().id, anyAsset().id};
      run([&]() -> Async<void> { co_await catalog->markDeleted(gone, fromUnixSeconds(1'700'000'000.0)); });
    } else if (op == 2 || op == 3) {
      what = "recordResources";
      // Half of the time an asset with a verified row: recording it again
      // with another version makes earlier copies.
      std::vector<std::string> withVerified;
      {
        auto s = db.prepare("SELECT asset_id FROM resources WHERE state = 'verified' ORDER BY id");
        while (s.step()) withVerified.push_back(s.text(0));
      }
      AssetRecord* picked = &anyAsset();
      // Half of the time an asset with a verified row is picked, so that recording it with a new
      // version creates earlier copies.
      if (!withVerified.empty() && pick(2) == 0) {
        if (auto it = library.find(withVerified[pick(static_cast<int>(withVerified.size()))]); it != library.end())
          picked = &it->second;
      }
      auto& a = *picked;
      // Skips assets the catalog does not hold. The continue also skips this step's count check.
      if (!stored(a.id)) continue;
      std::vector<ResourceDescriptor> list;
      for (auto type : kTypes) {
        // Each type is included with probability one half, so the recorded list varies from none
        // to all five.
        if (pick(2) == 0) continue;
        std::optional<std::int64_t> bytes;
        // Byte size is known three times in four, and then lies between 1 and 1000.
        if (pick(4) != 0) bytes = 1 + pick(1000);
        list.push_back(desc(a, type, a.originalFilename, bytes));
        // Versions that stay, change or are unknown: verified rows become
        // earlier copies and pending rows with new names.
        if (const int v = pick(3); v > 0) list.back().contentVersion = "v" + std::to_string(v);
      }
      record(a.id, list);
    } else if ((op == 4 || op == 5) && !rows.empty()) {
      what = "updateState";
      const auto state = kStates[pick(4)];
      std::optional<std::int64_t> bytes;
      if (pick(2) == 0) bytes = pick(5000);
      std::optional<std::string> error;
      if (pick(2) == 0) error = "try again";
      // Only a verified state is given a hash.
      updateState(rows[pick(static_cast<int>(rows.size()))], state,
                  state == ResourceState::verified ? std::optional<std::string>("ab") : std::nullopt, bytes,
                  fromUnixSeconds(1'700'000'000.0), error);
    } else if (op == 6 && !rows.empty()) {
      what = "requeue";
      const auto id = rows[pick(static_cast<int>(rows.size()))];
      run([&]() -> Async<void> { co_await catalog->requeue(id, "changed on the share"); });
    } else if (op == 7 && !rows.empty()) {
      what = "relocate";
      const auto id = rows[pick(static_cast<int>(rows.size()))];
      const auto path = row(id)->relativePath;
      // Relocates the row to the path it already has, so any count change would come from the call
      // itself.
      run([&]() -> Async<void> { (void)co_await catalog->relocate(id, path); });
    } else if (op == 9) {
      what = "returnToEarlierCopy";
      std::vector<EarlierCopy> copies =
          run([&]() -> Async<std::vector<EarlierCopy>> { co_return co_await catalog->allEarlierCopies(); });
      // continue skips the count check when there is no earlier copy to return to.
      if (copies.empty()) continue;
      const auto& copy = copies[pick(static_cast<int>(copies.size()))];
      run([&]() -> Async<void> { (void)co_await catalog->returnToEarlierCopy(copy.resourceID, copy.id); });
      // Marks the row verified with the copy's own hash and size, as a completed copy would.
      updateState(copy.resourceID, ResourceState::verified, copy.sha256, copy.bytes, fromUnixSeconds(1'700'000'000.0));
    } else if (op == 8) {
      // Writes the catalog never makes itself still keep the counts right:
      // an asset removed with its rows (the cascade), a row moved to
      // another asset.
      if (pick(2) == 0) {
        what = "delete an asset";
        // The deleted asset's rows go with it through the cascade, so the count triggers must
        // handle rows removed that way.
        auto s = db.prepare("DELETE FROM assets WHERE local_id = ?");
        s.bindAll(anyAsset().id.raw);
        s.run();
      } else if (!rows.empty()) {
        what = "move a row";
        // OR IGNORE skips a move that breaks a uniqueness constraint. A missing asset still makes
        // run throw, which the catch absorbs.
        auto s = db.prepare("UPDATE OR IGNORE resources SET asset_id = ? WHERE id = ?");
        s.bindAll(anyAsset().id.raw, rows[pick(static_cast<int>(rows.size()))]);
        try {
          s.run();
        } catch (const SqliteError&) {
          // the asset is not in the catalog: the foreign key refuses
        }
      }
    } else {
      continue;
    }
    // Compares after every step that wrote, and names the step and its operation when they differ.
    ASSERT_EQ(fromTotals(totals()), countRows(db)) << "after step " << step << " (" << what << ")";
    earlierCopiesMade = earlierCopiesMade || countOf(db, "SELECT COUNT(*) FROM earlier_copies") > 0;
  }
  // The sequence reached every kind of figure.
  const auto end = countRows(db);
  // These checks show the random sequence produced each kind of figure, not just zeros.
  EXPECT_GT(end.assets, 0);
  EXPECT_GT(end.pending + end.failed, 0);
  EXPECT_GT(end.bytesVerified, 0);
  EXPECT_TRUE(earlierCopiesMade);
}

TEST_F(CatalogCountsTest, ACatalogFromBeforeTheCountsGetsThemWhenOpened) {
  catalog = openFile(file());
  std::vector<AssetRecord> assets;
  for (int i = 0; i < 6; ++i) {
    assets.push_back(makeAsset("A" + std::to_string(i), march2021(), "IMG_" + std::to_string(i) + ".HEIC",
                               i % 2 ? AssetKind::video : AssetKind::photo));
  }
  upsert(assets);
  for (const auto& a : assets) {
    record(a.id, {desc(a, ResourceType::original, a.originalFilename, 100), desc(a, ResourceType::edited, "e", 7)});
  }
  auto db = side();
  const auto ids = rowIDs(db);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Every third row fails and the rest are verified, with sizes of 50 plus the row's position,
    // so both failed and verified figures are non-zero.
    updateState(ids[i], i % 3 == 2 ? ResourceState::failed : ResourceState::verified, "ab", 50 + i);
  }
  // One deleted asset checks that the migration leaves deleted assets out of the totals.
  run([&]() -> Async<void> { co_await catalog->markDeleted({assets[0].id}, fromUnixSeconds(1)); });
  // Counted while the current schema is intact, to compare with the totals after migrating.
  const auto expected = countRows(db);
  // Closes the catalog's connection before the schema is changed from the side connection.
  catalog.reset();

  // Take the catalog back to how the previous version left it.
  db.execute(
      "DROP TRIGGER resources_counted_insert; DROP TRIGGER resources_counted_delete; DROP TRIGGER "
      "resources_counted_update; DROP TRIGGER assets_counted_delete; DROP TRIGGER "
      "assets_counted_update; DROP TABLE catalog_counts; ALTER TABLE assets DROP COLUMN resource_rows; ALTER TABLE "
      "assets DROP COLUMN unverified_rows; ALTER TABLE assets DROP COLUMN pending_rows; DELETE FROM "
      "catalog_migrations WHERE identifier = 'v4-maintained-counts'");
  // Reopening finds the migration's record gone, so it must rebuild the dropped columns, table and
  // triggers and compute counts for the existing rows.
  catalog = openFile(file());
  EXPECT_EQ(fromTotals(totals()), expected);
  EXPECT_GT(expected.fullyVerified, 0);
  EXPECT_GT(expected.failed, 0);
}

}  // namespace
}  // namespace kv
