#include "platform/linux/photos/MetadataCache.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

#include "archive/sqlite/SqliteDatabase.h"
#include "platform/linux/photos/FolderLibraryTexts.h"

namespace kv {

namespace {

constexpr int kSchemaVersion = 1;

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS library (root TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS files (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  inode INTEGER NOT NULL,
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
)";

std::optional<std::string> keywordsText(const std::vector<std::string>& keywords) {
  if (keywords.empty()) return std::nullopt;
  return nlohmann::json(keywords).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> keywordsFrom(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& k : parsed) {
    if (k.is_string()) out.push_back(k.get<std::string>());
  }
  return out;
}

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

void MetadataCache::writeFailed(const std::exception& e) {
  if (!writeFailureLogged_) log_.error(folder_text::kCacheWriteFailed, priv(e.what()));
  writeFailureLogged_ = true;
}

void MetadataCache::open() {
  if (db_ || !file_) return;
  auto attempt = [&] {
    std::filesystem::create_directories(file_->parent_path());
    auto db = std::make_unique<SqliteDatabase>(SqliteDatabase::open(*file_));
    db->setBusyTimeout(std::chrono::seconds(10));
    db->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    auto& version = db->cached("PRAGMA user_version");
    const std::int64_t found = version.step() ? version.int64(0) : 0;
    version.done();
    if (found != 0 && found != kSchemaVersion) {
      db->execute("DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS library;");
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
          "title, caption, keywords, content_id, unreadable FROM files ORDER BY path";
      if (sqlite3_prepare_v2(db_->handle(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db_->handle()));
      }
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> rows(raw, sqlite3_finalize);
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
        if (latitude && longitude) m->location = Coordinate{*latitude, *longitude};
        m->pixelWidth = sqlite3_column_int64(raw, 7);
        m->pixelHeight = sqlite3_column_int64(raw, 8);
        m->durationSeconds = optionalReal(9);
        if (sqlite3_column_type(raw, 10) != SQLITE_NULL) m->rating = sqlite3_column_int(raw, 10);
        m->title = optionalText(11);
        m->caption = optionalText(12);
        if (sqlite3_column_type(raw, 13) != SQLITE_NULL) m->keywords = keywordsFrom(std::string(text(13)));
        m->contentIdentifier = optionalText(14);
        m->unreadable = sqlite3_column_int(raw, 15) != 0;
        const std::string_view path = text(0);
        const auto slash = path.rfind('/');
        const std::string_view folderPath = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!current || current->path != folderPath) current = &folder(std::string(folderPath));
        Entry entry;
        entry.stamp = FileStamp{sqlite3_column_int64(raw, 1), sqlite3_column_int64(raw, 2),
                                static_cast<std::uint64_t>(sqlite3_column_int64(raw, 3))};
        entry.metadata = std::move(m);
        current->files.emplace(std::string(name), std::move(entry));
      }
      if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_->handle()));
    });
  } catch (const std::exception& e) {
    log_.error(folder_text::kCacheReplaced, priv(e.what()));
    folders_.clear();
  }
}

void MetadataCache::reset() {
  // Everything that was stored belongs to another folder: forget it here and
  // in the file.
  folders_.clear();
  removed_.clear();
  dirty_ = 0;
  if (db_) {
    try {
      db_->transaction([&] {
        db_->execute("DELETE FROM files; DELETE FROM library;");
        db_->cached("INSERT INTO library (root) VALUES (?)").bindAll(root_).run();
      });
    } catch (const std::exception& e) {
      writeFailed(e);
    }
  }
}

void MetadataCache::useRoot(const std::string& root) {
  if (!loaded_) {
    loaded_ = true;
    root_ = root;
    open();
    load();
    if (db_ && folders_.empty()) reset();  // records the root in a new or foreign file
    return;
  }
  if (root == root_) return;
  root_ = root;
  reset();
}

std::size_t MetadataCache::size() const {
  std::size_t n = 0;
  for (const auto& [_, f] : folders_) n += f->files.size();
  return n;
}

MetadataCache::Folder& MetadataCache::folder(const std::string& relativeFolder) {
  auto& slot = folders_[relativeFolder];
  if (!slot) {
    slot = std::make_unique<Folder>();
    slot->path = relativeFolder;
  }
  return *slot;
}

MetadataCache::Entry* MetadataCache::lookup(Folder& folder, std::string_view name, const FileStamp& stamp) {
  const auto it = folder.files.find(name);
  if (it == folder.files.end()) return nullptr;
  it->second.round = round_;
  if (!(it->second.stamp == stamp)) return nullptr;
  return &it->second;
}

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
}

void MetadataCache::flush() {
  if (!db_) {
    for (auto& [_, f] : folders_) {
      for (auto& [__, e] : f->files) e.dirty = false;
    }
    dirty_ = 0;
    removed_.clear();
    return;
  }
  if (dirty_ == 0 && removed_.empty()) return;
  try {
    db_->transaction([&] {
      auto& remove = db_->cached("DELETE FROM files WHERE path = ?");
      for (const auto& path : removed_) remove.bindAll(path).run();
      auto& upsert = db_->cached(
          "INSERT OR REPLACE INTO files (path, size, mtime_ns, inode, created, latitude, longitude, width, height, "
          "duration, rating, title, caption, keywords, content_id, unreadable) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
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
                         keywordsText(m.keywords), m.contentIdentifier, static_cast<std::int64_t>(m.unreadable));
          upsert.run();
        }
      }
    });
    for (auto& [_, f] : folders_) {
      for (auto& [__, e] : f->files) e.dirty = false;
    }
    dirty_ = 0;
    removed_.clear();
  } catch (const std::exception& e) {
    writeFailed(e);
  }
}

}  // namespace kv
