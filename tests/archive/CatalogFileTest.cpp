// The catalog on a real file: reopening, crashes, injected failures, files
// that are not catalogs, read-only and locked files, corrupt stored values.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "core/DecodingError.h"
#include "tests/archive/CatalogTestSupport.h"

namespace kv {
namespace {

using test::makeAsset;

// Runs `body` in a child process and returns its exit status.
int inChildProcess(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string fileContents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CatalogFileTest : public test::CatalogTestBase {
 protected:
  std::filesystem::path file() { return tempFolder() / "Kelvane" / "nested" / "catalog.sqlite"; }

  // A second connection for what a test must do behind the catalog's back.
  SqliteDatabase side() {
    auto db = SqliteDatabase::open(file());
    db.setBusyTimeout(std::chrono::seconds(5));
    return db;
  }

  std::int64_t seedOneResource() {
    auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
    upsert({a});
    record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC", 10)});
    return *pending(fromUnixSeconds(1e12))[0].id;
  }

  // The first page of `table` and the page size (the catalog closed).
  std::pair<std::int64_t, std::int64_t> rootPageOf(const std::string& table) {
    auto db = side();
    auto s = db.prepare("SELECT rootpage FROM sqlite_schema WHERE name = ?");
    s.bindAll(table);
    EXPECT_TRUE(s.step());
    const std::int64_t page = s.int64(0);
    auto p = db.prepare("PRAGMA page_size");
    EXPECT_TRUE(p.step());
    return {page, p.int64(0)};
  }

  template <class Error = CatalogError, class F>
  Error expectThrow(F op) {
    try {
      op();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error thrown";
    throw std::logic_error("no error");
  }
};

TEST_F(CatalogFileTest, OpenCreatesTheFolderAndDataSurvivesReopening) {
  catalog = openFile(file());
  EXPECT_TRUE(std::filesystem::exists(file()));
  const auto id = seedOneResource();
  catalog.reset();
  catalog = openFile(file());
  auto r = row(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->relativePath, "2021/03/IMG_1.HEIC");
  // The new catalog starts without layout memory, but its fresh layout knows
  // the stored names.
  EXPECT_FALSE(run([&]() -> Async<std::optional<ArchiveLayout>> { co_return co_await catalog->layoutState(); }));
  auto b = makeAsset("B", march2021(), "img_1.heic");
  upsert({b});
  record(b.id, {desc(b, ResourceType::original, "img_1.heic")});
  EXPECT_EQ(rowsOf(b.id).at(0).relativePath, "2021/03/img_1-" + layoutDisambiguator(b.id) + ".heic");
}

TEST_F(CatalogFileTest, MigrationsAreRecordedOnceAndJournalIsWal) {
  catalog = openFile(file());
  catalog.reset();
  catalog = openFile(file());
  auto db = side();
  auto s = db.prepare("SELECT identifier FROM catalog_migrations ORDER BY rowid");
  std::vector<std::string> ids;
  while (s.step()) ids.push_back(s.text(0));
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], "v1-initial");
  EXPECT_EQ(ids[1], "v2-resource-ownership");
  EXPECT_EQ(ids.back(), "v5-content-versions");
  auto j = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(j.step());
  EXPECT_EQ(j.text(0), "wal");
  auto owned = db.prepare("SELECT owned FROM resources");
  EXPECT_FALSE(owned.step());  // the column exists
}

TEST_F(CatalogFileTest, CopyingRowsAreRetriedAfterACrash) {
  catalog = openFile(file());
  const auto id = seedOneResource();
  catalog.reset();
  // A process that takes the row for copying and dies without closing.
  const int status = inChildProcess([&] {
    test::TestLoop childLoop;
    auto c = childLoop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::open(childLoop.executor(), file()); });
    childLoop.run([&]() -> Async<void> {
      co_await c->updateState(id, ResourceState::copying, std::nullopt, std::nullopt, fromUnixSeconds(1), std::nullopt);
    });
    _exit(0);
    return 1;
  });
  ASSERT_EQ(status, 0);
  {
    auto db = side();
    auto s = db.prepare("SELECT state FROM resources WHERE id = ?");
    s.bindAll(id);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text(0), "copying");
  }
  catalog = openFile(file());
  EXPECT_EQ(row(id)->state, ResourceState::pending);
}

TEST_F(CatalogFileTest, AFailingTransactionLeavesNoPartialChangeAndKeepsTheLayout) {
  catalog = openFile(file());
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  auto b = makeAsset("B", march2021(), "IMG_2.HEIC");
  upsert({a, b});
  record(a.id, {desc(a, ResourceType::original, "IMG_1.HEIC")});
  auto before = run([&]() -> Async<std::optional<ArchiveLayout>> { co_return co_await catalog->layoutState(); });
  ASSERT_TRUE(before);

  side().execute(
      "CREATE TRIGGER fail_edited BEFORE INSERT ON resources WHEN NEW.type = 'edited' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  auto e = expectThrow<SqliteError>(
      [&] { record(b.id, {desc(b, ResourceType::original, "IMG_2.HEIC"), desc(b, ResourceType::edited, "E.JPG")}); });
  EXPECT_NE(std::string(e.what()).find("injected failure"), std::string::npos);
  EXPECT_TRUE(rowsOf(b.id).empty());  // the original inserted first was rolled back
  auto after = run([&]() -> Async<std::optional<ArchiveLayout>> { co_return co_await catalog->layoutState(); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->taken(), before->taken());
  EXPECT_EQ(after->assigned(), before->assigned());

  // An upsert that fails on its second record stores neither.
  side().execute(
      "CREATE TRIGGER fail_asset BEFORE INSERT ON assets WHEN NEW.local_id = 'D' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  expectThrow<SqliteError>([&] {
    upsert({makeAsset("C", march2021(), "C.JPG"), makeAsset("D", march2021(), "D.JPG")});
  });
  auto ids = run([&]() -> Async<std::unordered_set<AssetID>> { co_return co_await catalog->allAssetIDs(); });
  EXPECT_EQ(ids.size(), 2u);

  // With the failure gone, the same request takes the same names as if
  // nothing had happened.
  side().execute("DROP TRIGGER fail_edited");
  record(b.id, {desc(b, ResourceType::original, "IMG_2.HEIC"), desc(b, ResourceType::edited, "E.JPG")});
  EXPECT_EQ(rowsOf(b.id).size(), 2u);
}

// A damaged catalog is set aside whole (renamed beside, never deleted) and a
// fresh one made in its place; the open says so once. A check that runs out
// of time takes the file as it is.
TEST_F(CatalogFileTest, ADamagedCatalogIsSetAsideAndAFreshOneMade) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::chrono::milliseconds checkLimit;
    std::optional<std::string> reason;  // nothing: not rebuilt
  };
  const auto overwrite = [this](std::int64_t at, std::int64_t length) {
    std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f << std::string(static_cast<std::size_t>(length), '\x5a');
  };
  // The first page of a table, overwritten.
  const auto overwriteTable = [&](const char* table) {
    const auto [page, size] = rootPageOf(table);
    overwrite((page - 1) * size, size);
  };
  const std::vector<Case> cases = {
      {"not a database at all",
       [&] { std::ofstream(file(), std::ios::binary | std::ios::trunc) << std::string(4096, 'x'); },
       kCatalogCheckLimit, "file is not a database"},
      {"its header overwritten", [&] { overwrite(0, 100); }, kCatalogCheckLimit, "file is not a database"},
      {"a page inside overwritten", [&] { overwriteTable("resources"); }, kCatalogCheckLimit, "quick check"},
      // A page the open itself never reads: found later, by a statement.
      {"a page inside, no time to check", [&] { overwriteTable("runs"); }, std::chrono::milliseconds(0),
       std::nullopt},
      {"marked damaged while in use", [&] { std::ofstream(file().string() + ".damaged") << "seen by a statement\n"; },
       kCatalogCheckLimit, "seen by a statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file().parent_path());
    catalog = openFile(file());
    for (int i = 0; i < 40; ++i) {  // enough rows for several pages
      auto a = makeAsset("A" + std::to_string(i), march2021(), "IMG_" + std::to_string(i) + ".HEIC");
      upsert({a});
      record(a.id, {desc(a, ResourceType::original, a.originalFilename, 10)});
    }
    catalog.reset();  // the last connection checkpoints the log into the file
    c.damage();
    const std::string damaged = fileContents(file());

    CatalogOpenOptions options;
    options.checkLimit = c.checkLimit;
    catalog = run([&]() -> Async<std::shared_ptr<Catalog>> {
      co_return co_await Catalog::open(loop.executor(), file(), options);
    });
    if (!c.reason) {
      EXPECT_FALSE(catalog->rebuiltAtOpen());
      continue;
    }
    ASSERT_TRUE(catalog->rebuiltAtOpen());
    const CatalogRebuild rebuilt = *catalog->rebuiltAtOpen();
    EXPECT_NE(rebuilt.reason.find(*c.reason), std::string::npos) << rebuilt.reason;
    EXPECT_EQ(rebuilt.setAsideAs.parent_path(), file().parent_path());
    EXPECT_TRUE(rebuilt.setAsideAs.filename().string().starts_with("catalog.damaged-")) << rebuilt.setAsideAs;
    EXPECT_EQ(fileContents(rebuilt.setAsideAs), damaged) << "set aside as it was";
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".damaged"));
    EXPECT_EQ(totals(), ArchiveTotals{}) << "a fresh catalog";
    upsert({makeAsset("B", march2021(), "IMG_B.HEIC")});
    catalog.reset();
    catalog = openFile(file());
    EXPECT_FALSE(catalog->rebuiltAtOpen()) << "told once";
    EXPECT_EQ(totals().assets, 1);
  }
}

// Damage that a statement meets while the catalog is in use fails that
// statement with a plain "damaged" error (SQLite's own kept nested), marks
// the catalog, and the next open sets the file aside.
TEST_F(CatalogFileTest, DamageMetInUseIsNamedPlainlyAndSetAsideAtTheNextOpen) {
  catalog = openFile(file());
  for (int i = 0; i < 30; ++i) {
    RunSummary summary;
    summary.startedAt = fromUnixSeconds(1'700'000'000.0 + i);
    run([&]() -> Async<void> { co_await catalog->recordRun(summary); });
  }
  catalog.reset();
  const auto [page, pageSize] = rootPageOf("runs");
  {
    std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * pageSize);
    f << std::string(static_cast<std::size_t>(pageSize), '\x5a');
  }
  // Opened without its check, as a large catalog whose check ran out of time.
  CatalogOpenOptions options;
  options.checkLimit = std::chrono::milliseconds(0);
  catalog = run([&]() -> Async<std::shared_ptr<Catalog>> {
    co_return co_await Catalog::open(loop.executor(), file(), options);
  });
  EXPECT_FALSE(catalog->isDamaged());
  try {
    totals();
    ADD_FAILURE() << "no error thrown";
  } catch (const CatalogError& e) {
    EXPECT_EQ(e.kind(), CatalogError::Case::damaged);
    EXPECT_EQ(std::string(e.what()).find("SELECT"), std::string::npos) << "no statement in the text: " << e.what();
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no nested error";
    } catch (const SqliteError& nested) {
      EXPECT_EQ(nested.code(), SQLITE_CORRUPT);
    }
  }
  EXPECT_TRUE(catalog->isDamaged());

  run([&]() -> Async<void> { co_await catalog->close(); });
  expectThrow([&] { totals(); });
  catalog = openFile(file());
  ASSERT_TRUE(catalog->rebuiltAtOpen());
  EXPECT_EQ(totals(), ArchiveTotals{});
}

// A value that cannot be understood marks the catalog too: the row stays
// unreadable until the catalog is made afresh.
TEST_F(CatalogFileTest, AnUnreadableValueMarksTheCatalogForTheNextOpen) {
  catalog = openFile(file());
  const auto id = seedOneResource();
  side().execute("UPDATE resources SET state = 'lost'");
  expectThrow([&] { row(id); });
  EXPECT_TRUE(catalog->isDamaged());
  catalog.reset();
  catalog = openFile(file());
  ASSERT_TRUE(catalog->rebuiltAtOpen());
  EXPECT_NE(catalog->rebuiltAtOpen()->reason.find("resource state lost"), std::string::npos);
}

// One process at a time: a second open fails with a message that names the
// holder, and succeeds once the first has let go (closed, or ended).
TEST_F(CatalogFileTest, ASecondOpenIsRefusedWhileTheCatalogIsHeld) {
  struct Case {
    const char* name;
    bool inChild;  // held by another process, not this one
  };
  for (const Case c : {Case{"by this process", false}, Case{"by another process", true}}) {
    SCOPED_TRACE(c.name);
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t holder = ::getpid();
    pid_t child = -1;
    if (c.inChild) {
      child = fork();
      if (child == 0) {
        test::TestLoop childLoop;
        auto held = childLoop.run(
            [&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::open(childLoop.executor(), file()); });
        char b = 'L';
        (void)!write(toParent[1], &b, 1);
        (void)!read(toChild[0], &b, 1);
        _exit(0);
      }
      holder = child;
      char b = 0;
      ASSERT_EQ(read(toParent[0], &b, 1), 1);
    } else {
      catalog = openFile(file());
    }
    auto e = expectThrow([&] { openFile(file()); });
    EXPECT_EQ(e.kind(), CatalogError::Case::inUse);
    EXPECT_NE(std::string(e.what()).find(file().string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(" + std::to_string(holder) + ")"), std::string::npos) << e.what();
    if (c.inChild) {
      char b = 'Q';
      (void)!write(toChild[1], &b, 1);
      int status = 0;
      waitpid(child, &status, 0);
    } else {
      run([&]() -> Async<void> { co_await catalog->close(); });
    }
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
    auto next = openFile(file());
    EXPECT_TRUE(next);
    next.reset();
    catalog.reset();
  }
}

TEST_F(CatalogFileTest, AReadOnlyCatalogFailsOpenWithoutChangingIt) {
  catalog = openFile(file());
  const auto id = seedOneResource();
  updateState(id, ResourceState::copying);
  catalog.reset();
  {
    // Back to a rollback journal so that reading needs no -shm file.
    auto db = side();
    db.execute("PRAGMA journal_mode = DELETE");
  }
  const auto before = fileContents(file());
  std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  std::filesystem::permissions(tempFolder(), std::filesystem::perms::all);
  for (auto p = file().parent_path(); p != tempFolder(); p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  }
  // Root writes read-only files anyway, so the open runs as an ordinary user.
  const int status = inChildProcess([&] {
    if (geteuid() == 0 && setuid(65534) != 0) return 3;
    test::TestLoop childLoop;
    try {
      childLoop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::open(childLoop.executor(), file()); });
      return 1;  // opened: wrong
    } catch (const SqliteError& e) {
      return std::string(e.what()).find("read") != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fileContents(file()), before);
}

// The catalog's usual state: WAL mode, and after a crash a log that still
// holds the last commits. Read-only, it must fail to open and leave the
// database, its log and its index as they are, whether or not the folder
// can be written.
TEST_F(CatalogFileTest, AReadOnlyCatalogInWalModeFailsOpenWithoutChangingIt) {
  for (const bool folderWritable : {false, true}) {
    SCOPED_TRACE(folderWritable ? "folder writable" : "folder read-only");
    catalog = openFile(file());
    const auto id = seedOneResource();
    catalog.reset();
    // A process that takes the row for copying and dies: the change is only
    // in the write-ahead log.
    ASSERT_EQ(inChildProcess([&] {
                test::TestLoop childLoop;
                auto c = childLoop.run(
                    [&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::open(childLoop.executor(), file()); });
                childLoop.run([&]() -> Async<void> {
                  co_await c->updateState(id, ResourceState::copying, std::nullopt, std::nullopt, fromUnixSeconds(1),
                                          std::nullopt);
                });
                _exit(0);
                return 1;
              }),
              0);
    const std::filesystem::path wal = file().string() + "-wal";
    const std::filesystem::path shm = file().string() + "-shm";
    ASSERT_TRUE(std::filesystem::exists(wal));
    std::map<std::filesystem::path, std::string> before;
    for (const auto& p : {file(), wal, shm}) {
      if (std::filesystem::exists(p)) before[p] = fileContents(p);
    }
    const auto readOnly = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                          std::filesystem::perms::others_read;
    const auto listable = readOnly | std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                          std::filesystem::perms::others_exec;
    for (const auto& [p, contents] : before) std::filesystem::permissions(p, readOnly);
    std::filesystem::permissions(tempFolder(), std::filesystem::perms::all);
    for (auto p = file().parent_path(); p != tempFolder(); p = p.parent_path()) {
      std::filesystem::permissions(p, folderWritable ? std::filesystem::perms::all : listable);
    }
    // Root writes read-only files anyway, so the open runs as an ordinary user.
    const int status = inChildProcess([&] {
      if (geteuid() == 0 && setuid(65534) != 0) return 3;
      test::TestLoop childLoop;
      try {
        childLoop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::open(childLoop.executor(), file()); });
        return 1;  // opened: wrong
      } catch (const SqliteError& e) {
        return std::string(e.what()).find("read") != std::string::npos ? 0 : 2;
      }
    });
    EXPECT_EQ(status, 0);
    for (const auto& [p, contents] : before) EXPECT_EQ(fileContents(p), contents) << p;

    // Writable again, the catalog opens and retries the interrupted copy.
    for (auto p = file().parent_path(); p != tempFolder(); p = p.parent_path()) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    catalog = openFile(file());
    EXPECT_EQ(row(id)->state, ResourceState::pending);
    catalog.reset();
    std::filesystem::remove_all(file().parent_path());
  }
}

TEST_F(CatalogFileTest, MarkingDeletedTwiceKeepsTheFirstTime) {
  catalog = openFile(file());
  auto a = makeAsset("A", march2021(), "IMG_1.HEIC");
  upsert({a});
  for (double at : {100.0, 200.0}) {
    run([&]() -> Async<void> { co_await catalog->markDeleted({a.id}, fromUnixSeconds(at)); });
  }
  auto db = side();
  auto s = db.prepare("SELECT deleted_in_photos_at FROM assets WHERE local_id = 'A'");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.real(0), 100.0);
}

TEST_F(CatalogFileTest, ALockedCatalogFailsOpenWithBusy) {
  catalog = openFile(file());
  catalog.reset();
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto db = SqliteDatabase::open(file());
    db.execute("BEGIN EXCLUSIVE");
    char c = 'L';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  auto e = expectThrow<SqliteError>([&] { openFile(file(), std::chrono::milliseconds(100)); });
  EXPECT_EQ(e.code(), SQLITE_BUSY);
  EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
  (void)!write(toChild[1], &c, 1);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  // Once the other process is gone the catalog opens.
  catalog = openFile(file());
  EXPECT_EQ(totals(), ArchiveTotals{});
}

TEST_F(CatalogFileTest, CorruptStoredValuesFailTheRead) {
  catalog = openFile(file());
  const auto id = seedOneResource();
  struct Case {
    const char* name;
    const char* sql;
    std::string text;
    std::function<void()> read;
  };
  auto readRow = [&] { row(id); };
  auto readAsset = [&] {
    run([&]() -> Async<std::optional<AssetWithMetadata>> { co_return co_await catalog->assetWithMetadata(AssetID{"A"}); });
  };
  const std::vector<Case> cases = {
      {"type", "UPDATE resources SET type = 'thumbnail'", "resource type thumbnail", readRow},
      {"state", "UPDATE resources SET state = 'lost'", "resource state lost", readRow},
      {"kind", "UPDATE assets SET kind = 'gif'", "asset kind gif", readAsset},
      {"albums", "UPDATE assets SET albums_json = '{\"a\":1}'", "albums_json of A", readAsset},
      {"keywords", "UPDATE assets SET keywords_json = '[1]', meta_fetched_at = 1", "keywords_json of A", readAsset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = side();
    db.execute("SAVEPOINT s");  // undone below
    db.execute(c.sql);
    db.execute("RELEASE s");
    auto e = expectThrow([&] { c.read(); });
    EXPECT_EQ(e.kind(), CatalogError::Case::corrupt);
    EXPECT_EQ(e.text(), c.text);
    db.execute(
        "UPDATE resources SET type = 'original', state = 'pending'; UPDATE assets SET kind = 'photo', albums_json = "
        "'[]', keywords_json = NULL, meta_fetched_at = NULL");
  }
  // A fully verified asset of an unknown kind fails totals.
  updateState(id, ResourceState::verified, "ab", 1);
  side().execute("UPDATE assets SET kind = 'gif'");
  auto e = expectThrow([&] { totals(); });
  EXPECT_EQ(e.text(), "asset kind gif");
}

// The sidecar phase must reach every row before a corrupt one: the page ends
// there, and the next page, which starts with it, fails with its error.
TEST_F(CatalogFileTest, AVerifiedRowThatCannotBeReadEndsThePageBeforeIt) {
  catalog = openFile(file());
  std::vector<AssetRecord> assets;
  for (const char* name : {"A", "B", "C"}) assets.push_back(makeAsset(name, march2021(), std::string(name) + ".JPG"));
  upsert(assets);
  for (const auto& a : assets) record(a.id, {desc(a, ResourceType::original, a.originalFilename)});
  for (const auto& r : pending(fromUnixSeconds(1e12))) updateState(*r.id, ResourceState::verified, "d", 1);
  auto page = [&](std::int64_t after) {
    return run([&]() -> Async<std::vector<VerifiedRowWithSidecarInputs>> {
      co_return co_await catalog->verifiedRowsWithSidecarInputs(after, 10);
    });
  };
  const auto all = page(0);
  ASSERT_EQ(all.size(), 3u);

  side().execute("UPDATE assets SET albums_json = '{\"a\":1}' WHERE local_id = 'B'");
  const auto first = page(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].row.assetID, AssetID{"A"});
  auto e = expectThrow([&] { page(*first[0].row.id); });
  EXPECT_EQ(e.text(), "albums_json of B");

  side().execute("UPDATE resources SET type = 'thumbnail' WHERE asset_id = 'A'");
  e = expectThrow([&] { page(0); });
  EXPECT_EQ(e.text(), "resource type thumbnail");
}

// After a full page the catalog reads the next one ahead. A write made
// between the two calls, by the catalog itself or by another connection,
// must show in the page the second call gets.
TEST_F(CatalogFileTest, APageReadAheadNeverHidesAWriteMadeBeforeItsCall) {
  catalog = openFile(file());
  struct Row {
    const char* write;
    std::function<void(const ResourceRow& third)> apply;
    std::function<void(const std::vector<VerifiedRowWithSidecarInputs>& second)> check;
  };
  const Row rows[] = {
      {"nothing written",
       [](const ResourceRow&) {},
       [](const auto& second) {
         ASSERT_EQ(second.size(), 2u);
         EXPECT_EQ(second[0].sidecarInputsHash, std::nullopt);
       }},
      {"the third row put back by the catalog",
       [&](const ResourceRow& third) { updateState(*third.id, ResourceState::pending); },
       [](const auto& second) { EXPECT_EQ(second.size(), 1u); }},
      {"the third row put back by another connection",
       [&](const ResourceRow& third) {
         side().execute("UPDATE resources SET state = 'pending' WHERE id = " + std::to_string(*third.id));
       },
       [](const auto& second) { EXPECT_EQ(second.size(), 1u); }},
      {"the third asset's sidecar recorded",
       [&](const ResourceRow& third) {
         run([&]() -> Async<void> {
           co_await catalog->recordSidecar(third.assetID, third.relativePath + ".xmp", "fresh", fromUnixSeconds(1));
         });
       },
       [](const auto& second) {
         ASSERT_EQ(second.size(), 2u);
         EXPECT_EQ(second[0].sidecarInputsHash, "fresh");
       }},
  };
  auto page = [&](std::int64_t after) {
    return run([&]() -> Async<std::vector<VerifiedRowWithSidecarInputs>> {
      co_return co_await catalog->verifiedRowsWithSidecarInputs(after, 2);
    });
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.write);
    // Four assets of this row's own, after every row of the rows before.
    const auto before = run([&]() -> Async<std::vector<ResourceRow>> { co_return co_await catalog->verifiedResources(); });
    const std::int64_t start = before.empty() ? 0 : *before.back().id;
    for (int i = 0; i < 4; ++i) {
      const auto a = makeAsset("asset-" + std::to_string(serial++), march2021(), "IMG.JPG");
      upsert({a});
      record(a.id, {desc(a, ResourceType::original, a.originalFilename)});
    }
    for (const auto& r : pending(fromUnixSeconds(1e12))) updateState(*r.id, ResourceState::verified, "d", 1);

    const auto first = page(start);
    ASSERT_EQ(first.size(), 2u);
    const auto all = run([&]() -> Async<std::vector<ResourceRow>> { co_return co_await catalog->verifiedResources(); });
    const ResourceRow third = all[all.size() - 2];
    row.apply(third);
    const auto second = page(*first.back().row.id);
    row.check(second);
    if (!second.empty() && second.size() == 2u) EXPECT_EQ(second[0].row.id, third.id);
  }
}

TEST_F(CatalogFileTest, ARunSummaryThatIsNotJsonFailsTotals) {
  catalog = openFile(file());
  run([&]() -> Async<void> { co_await catalog->recordRun(RunSummary{}); });
  EXPECT_TRUE(totals().lastRun);
  side().execute("UPDATE runs SET summary = 'not json'");
  expectThrow<DecodingError>([&] { totals(); });
}

}  // namespace
}  // namespace kv
