#pragma once
// MetadataCache: what was read from each file of the photo folder, keyed by
// its library-relative path and stamped with the file's size, modification
// and change times (nanoseconds) and inode. A file whose stamp is unchanged
// is never opened again, so looking at an unchanged library costs a walk of
// the tree and a stat of each file.
//
// It also remembers what the library said about its assets, so that what it
// says stays stable across scans and restarts: the identifier of the asset
// each file belonged to, and per asset the fingerprint of its files with the
// modification date given for it (a new fingerprint always gives a later
// date).
//
// Kept in memory (all of it, loaded on first use) and in an SQLite file in
// the application support folder; `flush` writes what changed since the last
// flush in one transaction. A file that cannot be opened, or that belongs to
// another version of this cache or to another library folder, is replaced by
// an empty cache. Failures to write are logged (once) and otherwise ignored:
// the cache only saves work.
//
// Sweeping: `beginSweep` starts a round; every path looked up or stored
// during it is kept, `endSweep` forgets the others (files that are gone).
//
// Not thread-safe: one scan at a time uses it.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "core/Log.h"
#include "platform/linux/photos/FileMetadata.h"
#include "platform/linux/photos/FileStamp.h"

namespace kv {

class SqliteDatabase;


class MetadataCache {
 public:
  // The name of the cache file in the application support folder.
  static constexpr std::string_view fileName = "PhotoFolderMetadata.sqlite";

  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const FileMetadata> metadata;
    // The local identifier of the asset this file belonged to at the last
    // scan (empty when none).
    std::string assetIdentifier;
    bool assetPrimary = false;  // it was that asset's primary file
    std::uint32_t round = 0;
    bool dirty = false;  // to be written by the next flush
  };

  // The entries of one library-relative folder.
  struct Folder {
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::string path;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> files;
  };

  // Without a file the cache lives in memory only.
  MetadataCache(std::optional<std::filesystem::path> file, Logger log);
  ~MetadataCache();
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // The library folder the paths are relative to; another folder than the
  // one the cache holds empties it. Loads the file on first use.
  void useRoot(const std::string& root);
  // Whether the file was read already (by the first useRoot).
  bool loaded() const { return loaded_; }

  // The entries of a folder (made when missing). Folders and entries keep
  // their addresses until they are swept.
  Folder& folder(const std::string& relativeFolder);
  // The entry of a file whose stamp is unchanged, else null. Either way the
  // path counts as seen in this sweep.
  Entry* lookup(Folder& folder, std::string_view name, const FileStamp& stamp);
  // The entry of a file whatever its stamp (as it was last stored), else
  // null; the path counts as seen.
  Entry* previous(Folder& folder, std::string_view name);
  Entry& store(Folder& folder, std::string_view name, const FileStamp& stamp,
               std::shared_ptr<const FileMetadata> metadata);
  // Keeps the asset identifier of a file (written by the next flush).
  void setAssetIdentifier(Entry& entry, std::string_view identifier, bool primary = false);

  // Entries not seen yet in this sweep, by stamp: after the walk, these are
  // the files that are gone, or moved to a path the walk found new.
  struct Unseen {
    const Folder* folder;
    std::string_view name;
    const Entry* entry;
  };
  std::vector<Unseen> unseen() const;

  // What was said about an asset: the fingerprint of its files and the
  // modification date (nanoseconds since 1970) given for it.
  struct AssetMemory {
    std::uint64_t fingerprint = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint32_t round = 0;
    bool dirty = false;
  };
  // The modification date of an asset whose files have this fingerprint and
  // whose newest file was written at `newestNanoseconds`: the date given
  // before while the fingerprint is the same, else the newest write, or a
  // millisecond after the date given before when that is not later. The
  // answer is remembered (and the asset counts as seen in this sweep).
  std::int64_t rememberAsset(const std::string& identifier, std::uint64_t fingerprint, std::int64_t newestNanoseconds);
  // Every asset memory counts as seen in this sweep.
  void keepAllAssets();

  void beginSweep();
  // Forgets every path and asset not looked up or stored since beginSweep.
  void endSweep();
  // Keeps every entry below a folder (and the folder's own) as it is in this
  // sweep: a folder that cannot be read now still holds what it held.
  void keepFolder(std::string_view relativeFolder);
  // The folders the cache holds entries for, below (and including) a folder.
  std::vector<Folder*> foldersBelow(std::string_view relativeFolder);

  // Writes the changes to the file.
  void flush();

  std::size_t size() const;

 private:
  void open();
  void load();
  void reset();
  void writeFailed(const std::exception& e);

  std::optional<std::filesystem::path> file_;
  Logger log_;
  std::unique_ptr<SqliteDatabase> db_;
  bool loaded_ = false;
  bool writeFailureLogged_ = false;
  std::string root_;
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders_;
  std::unordered_map<std::string, AssetMemory> assets_;
  std::size_t dirty_ = 0;
  std::size_t dirtyAssets_ = 0;
  std::vector<std::string> removed_;
  std::vector<std::string> removedAssets_;
  std::uint32_t round_ = 0;
};

}  // namespace kv
