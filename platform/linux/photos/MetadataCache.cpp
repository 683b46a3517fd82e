/*
 * Caches per-file metadata in memory, grouped by folder and then by file name, plus a fingerprint
 * and modification time per asset, and mirrors both to a SQLite file when one can be opened.
 * useRoot opens and loads on its first call, and clears everything when the root later changes. A
 * sweep runs beginSweep, then lookup, previous, store, keepFolder, keepAllAssets or rememberAsset
 * for everything still present, then endSweep, which moves unseen entries into removal lists.
 * flush then writes the dirty entries and the removals in one transaction. dirty_ and dirtyAssets_
 * count the entries flagged dirty, so flush can skip work when nothing changed.
 */
#include "platform/linux/photos/MetadataCache.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

#include "archive/sqlite/SqliteDatabase.h"
#include "platform/linux/photos/FolderLibraryTexts.h"

namespace kv {

namespace {

constexpr int kSchemaVersion = 2;

// Both tables are keyed by text (path, id), and WITHOUT ROWID stores each row in its key's b-tree.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS library (root TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS files (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL DEFAULT 0,
  asset_id TEXT,
  asset_primary INTEGER NOT NULL DEFAULT 0,
  created REAL,
  latitude REAL,
  longitude REAL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  duration REAL,
  rating INTEGER,
  title TEXT,
  caption TEXT,
  keywords TEXT,
  content_id TEXT,
  unreadable INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  fingerprint INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL
) WITHOUT ROWID;
)";

// The first version kept no change times and no asset memory: its entries
// are kept (a change time of 0 is taken as unknown and filled in at the next
// look), so an upgrade opens no file again — but for those it read nothing
// from: it kept a failed read the same way, so they are read once more.
constexpr std::string_view kUpgradeFromVersion1 = R"(
ALTER TABLE files ADD COLUMN ctime_ns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN asset_id TEXT;
ALTER TABLE files ADD COLUMN asset_primary INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN unreadable INTEGER NOT NULL DEFAULT 0;
DELETE FROM files WHERE created IS NULL AND latitude IS NULL AND width = 0 AND height = 0 AND duration IS NULL
  AND rating IS NULL AND title IS NULL AND caption IS NULL AND keywords IS NULL AND content_id IS NULL;
)";

// No keywords give NULL rather than "[]". Invalid UTF-8 is replaced instead of throwing. {"a","b"}
// is stored as ["a","b"].
std::optional<std::string> keywordsText(const std::vector<std::string>& keywords) {
  if (keywords.empty()) return std::nullopt;
  return nlohmann::json(keywords).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses without exceptions. Text that is not a JSON array gives no keywords, and elements that
// are not strings are dropped.
std::vector<std::string> keywordsFrom(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& k : parsed) {
    if (k.is_string()) out.push_back(k.get<std::string>());
  }
  return out;
}

// The empty folder is the root: ("", "x.jpg") gives "x.jpg", ("a", "x.jpg") gives "a/x.jpg".
std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  if (!folder.empty()) {
    path += folder;
    path += '/';
  }
  path += name;
  return path;
}

}  // namespace

MetadataCache::MetadataCache(std::optional<std::filesystem::path> file, Logger log)
    : file_(std::move(file)), log_(std::move(log)) {}

MetadataCache::~MetadataCache() = default;

// Only the first failure is logged, so a disk that stays full does not flood the log.
void MetadataCache::writeFailed(const std::exception& e) {
  if (!writeFailureLogged_) log_.error(folder_text::kCacheWriteFailed, priv(e.what()));
  writeFailureLogged_ = true;
}

// Without a file, or once open, this does nothing. If the first attempt throws, the database and
// its -wal and -shm files are deleted and one more attempt is made. If that also fails, file_ is
// cleared, so the cache stays in memory for the rest of its life.
void MetadataCache::open() {
  if (db_ || !file_) return;
  auto attempt = [&] {
    std::filesystem::create_directories(file_->parent_path());
    auto db = std::make_unique<SqliteDatabase>(SqliteDatabase::open(*file_));
    db->setBusyTimeout(std::chrono::seconds(10));
    db->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    auto& version = db->cached("PRAGMA user_version");
    // A new file has version 0, so it only gets the schema.
    const std::int64_t found = version.step() ? version.int64(0) : 0;
    version.done();
    if (found == 1) {
      // Done in a transaction, so a failed ALTER leaves the file unchanged and the throw leads to
      // the delete-and-retry path. kSchema afterwards creates only what is missing.
      db->transaction([&] { db->execute(kUpgradeFromVersion1); });
    } else if (found != 0 && found != kSchemaVersion) {
      db->execute("DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS library; DROP TABLE IF EXISTS assets;");
    }
    db->execute(kSchema);
    db->execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    // Reading the root proves that the file is a database at all.
    auto& root = db->cached("SELECT root FROM library LIMIT 1");
    root.step();
    root.done();
    return db;
  };
  try {
    db_ = attempt();
  } catch (const std::exception& e) {
    log_.error(folder_text::kCacheReplaced, priv(e.what()));
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_->string() + suffix, ec);
    try {
      db_ = attempt();
    } catch (const std::exception& again) {
      writeFailed(again);
      file_.reset();  // memory only from now on
    }
  }
}

// Loads nothing when the stored root differs from root_; useRoot then sees no folders and resets
// the file. Any error clears both maps, so a partly read cache is never used.
void MetadataCache::load() {
  if (!db_) return;
  try {
    db_->readTransaction([&] {
      auto& rootRow = db_->cached("SELECT root FROM library LIMIT 1");
      const std::string stored = rootRow.step() ? rootRow.text(0) : std::string();
      rootRow.done();
      if (stored != root_) return;
      // The whole table, read with the C interface: the wrapper's copies of
      // every path would cost as much as the rest of the load.
      sqlite3_stmt* raw = nullptr;
      const char* sql =
          "SELECT path, size, mtime_ns, inode, created, latitude, longitude, width, height, duration, rating, "
          "title, caption, keywords, content_id, ctime_ns, asset_id, asset_primary, unreadable FROM files ORDER BY path";
      if (sqlite3_prepare_v2(db_->handle(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db_->handle()));
      }
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> rows(raw, sqlite3_finalize);
      // The view points into SQLite's buffer and is only valid until the next step. Callers copy
      // it into a string first.
      auto text = [&](int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
        return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
      };
      auto optionalText = [&](int col) -> std::optional<std::string> {
        if (sqlite3_column_type(raw, col) == SQLITE_NULL) return std::nullopt;
        return std::string(text(col));
      };
      auto optionalReal = [&](int col) -> std::optional<double> {
        if (sqlite3_column_type(raw, col) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_double(raw, col);
      };
      Folder* current = nullptr;
      int rc;
      while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        auto m = std::make_shared<FileMetadata>();
        m->createdAt = optionalReal(4);
        const auto latitude = optionalReal(5);
        const auto longitude = optionalReal(6);
        // A location needs both coordinates; a row with only one loses it.
        if (latitude && longitude) m->location = Coordinate{*latitude, *longitude};
        m->pixelWidth = sqlite3_column_int64(raw, 7);
        m->pixelHeight = sqlite3_column_int64(raw, 8);
        m->durationSeconds = optionalReal(9);
        if (sqlite3_column_type(raw, 10) != SQLITE_NULL) m->rating = sqlite3_column_int(raw, 10);
        m->title = optionalText(11);
        m->caption = optionalText(12);
        if (sqlite3_column_type(raw, 13) != SQLITE_NULL) m->keywords = keywordsFrom(std::string(text(13)));
        m->contentIdentifier = optionalText(14);
        m->unreadable = sqlite3_column_int(raw, 18) != 0;
        const std::string_view path = text(0);
        const auto slash = path.rfind('/');
        // Split at the last slash: "a/b/x.jpg" gives folder "a/b" and name "x.jpg", and "x.jpg"
        // gives the root "".
        const std::string_view folderPath = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        // Rows come sorted by path, so consecutive files of one folder reuse the same Folder
        // without a map lookup.
        if (!current || current->path != folderPath) current = &folder(std::string(folderPath));
        Entry entry;
        // Column order: size, modification time, inode, change time. A change time of 0 marks a
        // row kept from version 1.
        entry.stamp = FileStamp{sqlite3_column_int64(raw, 1), sqlite3_column_int64(raw, 2),
                                static_cast<std::uint64_t>(sqlite3_column_int64(raw, 3)), sqlite3_column_int64(raw, 15)};
        entry.metadata = std::move(m);
        if (sqlite3_column_type(raw, 16) != SQLITE_NULL) entry.assetIdentifier = std::string(text(16));
        entry.assetPrimary = sqlite3_column_int(raw, 17) != 0;
        current->files.emplace(std::string(name), std::move(entry));
      }
      // Anything but SQLITE_DONE is an error, handled like any other by the catch below.
      if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_->handle()));
      auto& assets = db_->cached("SELECT id, fingerprint, modified_ns FROM assets");
      while (assets.step()) {
        AssetMemory memory;
        memory.fingerprint = static_cast<std::uint64_t>(assets.int64(1));
        memory.modifiedNanoseconds = assets.int64(2);
        assets_.emplace(assets.text(0), memory);
      }
      assets.done();
    });
  } catch (const std::exception& e) {
    log_.error(folder_text::kCacheReplaced, priv(e.what()));
    folders_.clear();
    assets_.clear();
  }
}

// The memory state is cleared even if rewriting the file fails. That failure is only logged once
// through writeFailed.
void MetadataCache::reset() {
  // Everything that was stored belongs to another folder: forget it here and
  // in the file.
  folders_.clear();
  assets_.clear();
  removed_.clear();
  removedAssets_.clear();
  dirty_ = 0;
  dirtyAssets_ = 0;
  if (db_) {
    try {
      db_->transaction([&] {
        db_->execute("DELETE FROM files; DELETE FROM library; DELETE FROM assets;");
        db_->cached("INSERT INTO library (root) VALUES (?)").bindAll(root_).run();
      });
    } catch (const std::exception& e) {
      writeFailed(e);
    }
  }
}

// With the root unchanged, nothing happens. A later call with another root discards the whole
// cache.
void MetadataCache::useRoot(const std::string& root) {
  if (!loaded_) {
    loaded_ = true;
    root_ = root;
    open();
    load();
    // No folders after loading means a new file, another root's file or a failed load. In each
    // case the tables are emptied and root_ is stored.
    if (db_ && folders_.empty()) reset();  // records the root in a new or foreign file
    return;
  }
  if (root == root_) return;
  root_ = root;
  reset();
}

// Counts files, not folders.
std::size_t MetadataCache::size() const {
  std::size_t n = 0;
  for (const auto& [_, f] : folders_) n += f->files.size();
  return n;
}

// Created on first use. Each Folder sits behind a unique_ptr, so pointers to it (load's current,
// foldersBelow's results) stay valid while other folders are added.
MetadataCache::Folder& MetadataCache::folder(const std::string& relativeFolder) {
  auto& slot = folders_[relativeFolder];
  if (!slot) {
    slot = std::make_unique<Folder>();
    slot->path = relativeFolder;
  }
  return *slot;
}

// The entry is marked seen even when its stamp differs, so a changed file is not removed by
// endSweep before store replaces it. It returns the entry only for a matching stamp, or for a row
// with an unknown change time that sameFileMoved accepts.
MetadataCache::Entry* MetadataCache::lookup(Folder& folder, std::string_view name, const FileStamp& stamp) {
  const auto it = folder.files.find(name);
  if (it == folder.files.end()) return nullptr;
  auto& entry = it->second;
  entry.round = round_;
  if (entry.stamp == stamp) return &entry;
  if (entry.stamp.changedNanoseconds == 0 && entry.stamp.sameFileMoved(stamp)) {
    // Kept from before change times were kept: the same file.
    entry.stamp.changedNanoseconds = stamp.changedNanoseconds;
    if (!entry.dirty) ++dirty_;
    entry.dirty = true;
    return &entry;
  }
  return nullptr;
}

// Returns the entry whatever its stamp, for reuse of the old metadata or asset identifier, and
// marks it seen.
MetadataCache::Entry* MetadataCache::previous(Folder& folder, std::string_view name) {
  const auto it = folder.files.find(name);
  if (it == folder.files.end()) return nullptr;
  it->second.round = round_;
  return &it->second;
}

// Marks the entry dirty only when the identifier or the primary flag actually changed.
void MetadataCache::setAssetIdentifier(Entry& entry, std::string_view identifier, bool primary) {
  if (entry.assetIdentifier == identifier && entry.assetPrimary == primary) return;
  entry.assetIdentifier = std::string(identifier);
  entry.assetPrimary = primary;
  if (!entry.dirty) ++dirty_;
  entry.dirty = true;
}

// The pointers are valid only until the folders or their files change, e.g. by endSweep or store.
std::vector<MetadataCache::Unseen> MetadataCache::unseen() const {
  std::vector<Unseen> out;
  for (const auto& [_, f] : folders_) {
    for (const auto& [name, e] : f->files) {
      if (e.round != round_) out.push_back(Unseen{f.get(), name, &e});
    }
  }
  return out;
}

// Returns the asset's modification time. An unchanged fingerprint keeps the stored time. A new
// asset takes newestNanoseconds. A changed one must move forward: stored 5000000000 with newest
// 4000000000 gives 5001000000, one millisecond later.
std::int64_t MetadataCache::rememberAsset(const std::string& identifier, std::uint64_t fingerprint,
                                          std::int64_t newestNanoseconds) {
  auto [it, added] = assets_.try_emplace(identifier);
  auto& memory = it->second;
  memory.round = round_;
  if (!added && memory.fingerprint == fingerprint) return memory.modifiedNanoseconds;
  const std::int64_t modified =
      !added && newestNanoseconds <= memory.modifiedNanoseconds ? memory.modifiedNanoseconds + 1'000'000 : newestNanoseconds;
  memory.fingerprint = fingerprint;
  memory.modifiedNanoseconds = modified;
  if (!memory.dirty) ++dirtyAssets_;
  memory.dirty = true;
  return modified;
}

void MetadataCache::keepAllAssets() {
  for (auto& [_, a] : assets_) a.round = round_;
}

// Marks every file in the folder and in folders below it seen, so that endSweep keeps them
// although they were not looked at.
void MetadataCache::keepFolder(std::string_view relativeFolder) {
  for (auto* f : foldersBelow(relativeFolder)) {
    for (auto& [_, e] : f->files) e.round = round_;
  }
}

// Uses the same boundary rule as the watcher: "a" takes "a" and "a/b" but not "ab". The result is
// sorted by path.
std::vector<MetadataCache::Folder*> MetadataCache::foldersBelow(std::string_view relativeFolder) {
  std::vector<Folder*> out;
  for (auto& [path, f] : folders_) {
    const bool below = relativeFolder.empty() || path == relativeFolder ||
                       (path.size() > relativeFolder.size() && path.starts_with(relativeFolder) &&
                        path[relativeFolder.size()] == '/');
    if (below) out.push_back(f.get());
  }
  std::sort(out.begin(), out.end(), [](const Folder* a, const Folder* b) { return a->path < b->path; });
  return out;
}

// Overwrites stamp and metadata but keeps an existing entry's asset identifier and primary flag.
MetadataCache::Entry& MetadataCache::store(Folder& folder, std::string_view name, const FileStamp& stamp,
                                           std::shared_ptr<const FileMetadata> metadata) {
  auto it = folder.files.find(name);
  if (it == folder.files.end()) it = folder.files.emplace(std::string(name), Entry{}).first;
  auto& entry = it->second;
  entry.stamp = stamp;
  entry.metadata = std::move(metadata);
  entry.round = round_;
  if (!entry.dirty) ++dirty_;
  entry.dirty = true;
  return entry;
}

void MetadataCache::beginSweep() { ++round_; }

// Removed dirty entries are taken out of the counters, so dirty_ counts only entries flush can
// still write. Folders left empty are dropped. Removed paths and ids are queued for the next
// flush.
void MetadataCache::endSweep() {
  for (auto f = folders_.begin(); f != folders_.end();) {
    auto& files = f->second->files;
    for (auto it = files.begin(); it != files.end();) {
      if (it->second.round != round_) {
        if (it->second.dirty) --dirty_;
        removed_.push_back(joinPath(f->second->path, it->first));
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    f = files.empty() ? folders_.erase(f) : std::next(f);
  }
  for (auto it = assets_.begin(); it != assets_.end();) {
    if (it->second.round != round_) {
      if (it->second.dirty) --dirtyAssets_;
      removedAssets_.push_back(it->first);
      it = assets_.erase(it);
    } else {
      ++it;
    }
  }
}

// Without a database, only the flags and lists are cleared. Otherwise removals are written first,
// then assets and files, all in one transaction.
void MetadataCache::flush() {
  auto clean = [&] {
    for (auto& [_, f] : folders_) {
      for (auto& [__, e] : f->files) e.dirty = false;
    }
    for (auto& [_, a] : assets_) a.dirty = false;
    dirty_ = 0;
    dirtyAssets_ = 0;
    removed_.clear();
    removedAssets_.clear();
  };
  if (!db_) {
    clean();
    return;
  }
  if (dirty_ == 0 && removed_.empty() && dirtyAssets_ == 0 && removedAssets_.empty()) return;
  try {
    db_->transaction([&] {
      auto& remove = db_->cached("DELETE FROM files WHERE path = ?");
      for (const auto& path : removed_) remove.bindAll(path).run();
      auto& removeAsset = db_->cached("DELETE FROM assets WHERE id = ?");
      for (const auto& id : removedAssets_) removeAsset.bindAll(id).run();
      if (dirtyAssets_ != 0) {
        auto& upsertAsset = db_->cached("INSERT OR REPLACE INTO assets (id, fingerprint, modified_ns) VALUES (?, ?, ?)");
        for (const auto& [id, a] : assets_) {
          if (a.dirty) upsertAsset.bindAll(id, static_cast<std::int64_t>(a.fingerprint), a.modifiedNanoseconds).run();
        }
      }
      auto& upsert = db_->cached(
          "INSERT OR REPLACE INTO files (path, size, mtime_ns, inode, created, latitude, longitude, width, height, "
          "duration, rating, title, caption, keywords, content_id, ctime_ns, asset_id, asset_primary, unreadable) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      // Returns from the transaction body only, so the removals and asset rows above are still
      // committed.
      if (dirty_ == 0) return;
      for (const auto& [_, f] : folders_) {
        for (const auto& [name, e] : f->files) {
          if (!e.dirty) continue;
          const auto& m = *e.metadata;
          upsert.bindAll(joinPath(f->path, name), e.stamp.size, e.stamp.modifiedNanoseconds,
                         static_cast<std::int64_t>(e.stamp.inode), m.createdAt,
                         m.location ? std::optional<double>(m.location->latitude) : std::nullopt,
                         m.location ? std::optional<double>(m.location->longitude) : std::nullopt, m.pixelWidth,
                         m.pixelHeight, m.durationSeconds,
                         m.rating ? std::optional<std::int64_t>(*m.rating) : std::nullopt, m.title, m.caption,
                         keywordsText(m.keywords), m.contentIdentifier, e.stamp.changedNanoseconds,
                         e.assetIdentifier.empty() ? std::nullopt : std::optional<std::string>(e.assetIdentifier),
                         static_cast<std::int64_t>(e.assetPrimary ? 1 : 0), static_cast<std::int64_t>(m.unreadable));
          upsert.run();
        }
      }
    });
    // Cleared only after a commit. After a failure the flags and lists stay, so the next flush
    // writes them again.
    clean();
  } catch (const std::exception& e) {
    writeFailed(e);
  }
}

}  // namespace kv
