// The lazily opened catalog on a real file: one opening for every use, and a
// catalog that found itself damaged in use made afresh by the next use, the
// observer told once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/pipeline/LazyCatalog.h"
#include "tests/support/TestLoop.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class LazyCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvane-lazy-catalog-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    lazy = LazyCatalog::make(loop.executor(), folder / "catalog.sqlite");
  }
  void TearDown() override {
    lazy.reset();
    fs::remove_all(folder);
  }

  std::shared_ptr<Catalog> use() {
    return loop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await lazy->catalog(); });
  }

  // An asset with one pending row whose stored state a later step spoils.
  std::int64_t seedRow(const std::shared_ptr<Catalog>& c) {
    AssetRecord a;
    a.id = AssetID{"A"};
    a.originalFilename = "IMG_1.HEIC";
    loop.run([&]() -> Async<void> {
      co_await c->upsertAssets({a});
      co_await c->recordResources(a.id, {ResourceDescriptor{a.id, ResourceType::original, "IMG_1.HEIC", "", 10}});
    });
    return *loop.run([&]() -> Async<std::vector<ResourceRow>> {
      co_return co_await c->pendingResources(fromUnixSeconds(1e12), 10);
    }).at(0).id;
  }

  test::TestLoop loop;
  fs::path folder;
  std::shared_ptr<LazyCatalog> lazy;
  std::vector<CatalogRebuild> heard;
};

TEST_F(LazyCatalogTest, UsesShareOneCatalog) {
  lazy->setRebuildObserver([&](const CatalogRebuild& r) { heard.push_back(r); });
  const auto first = use();
  EXPECT_EQ(use(), first);
  EXPECT_TRUE(heard.empty());
}

TEST_F(LazyCatalogTest, ACatalogDamagedInUseIsMadeAfreshByTheNextUseAndToldOnce) {
  struct Case {
    const char* name;
    bool observerBeforeTheRebuild;
  };
  for (const Case c : {Case{"observer set first", true}, Case{"observer set afterwards", false}}) {
    SCOPED_TRACE(c.name);
    heard.clear();
    lazy = LazyCatalog::make(loop.executor(), folder / c.name / "catalog.sqlite");
    auto observe = [&] { lazy->setRebuildObserver([&](const CatalogRebuild& r) { heard.push_back(r); }); };
    if (c.observerBeforeTheRebuild) observe();
    const auto damaged = use();
    const auto id = seedRow(damaged);
    {
      auto side = SqliteDatabase::open(folder / c.name / "catalog.sqlite");
      side.setBusyTimeout(std::chrono::seconds(5));
      side.execute("UPDATE resources SET state = 'lost'");
    }
    EXPECT_THROW(loop.run([&]() -> Async<void> { co_await damaged->resource(id); }), CatalogError);
    ASSERT_TRUE(damaged->isDamaged());

    const auto fresh = use();
    EXPECT_NE(fresh, damaged);
    EXPECT_TRUE(fresh->rebuiltAtOpen());
    EXPECT_EQ(loop.run([&]() -> Async<ArchiveTotals> { co_return co_await fresh->totals(); }), ArchiveTotals{});
    // The old one let go of the file; whoever still holds it hears so plainly.
    try {
      loop.run([&]() -> Async<void> { co_await damaged->resource(id); });
      ADD_FAILURE() << "the damaged catalog still answers";
    } catch (const CatalogError& e) {
      EXPECT_EQ(e.kind(), CatalogError::Case::closed);
    }
    if (!c.observerBeforeTheRebuild) observe();
    EXPECT_EQ(use(), fresh);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], *fresh->rebuiltAtOpen());
    EXPECT_TRUE(fs::exists(heard[0].setAsideAs));
  }
}

}  // namespace
}  // namespace kv
