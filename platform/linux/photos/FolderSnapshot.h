#pragma once
// FolderSnapshot: the photo folder as one scan found it — its assets with
// their files, texts and albums, and the indexes the library's fetches need.
// Immutable once made; shared by every fetch result taken from it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "photos/AssetCollection.h"
#include "photos/LibraryAsset.h"
#include "photos/LibraryResource.h"
#include "platform/linux/photos/FileStamp.h"

namespace kv {

struct FolderSnapshot {
  static constexpr std::uint32_t noFolder = UINT32_MAX;

  struct Folder {
    std::string path;    // relative to the root, raw bytes; "" for the root
    std::uint32_t parent = noFolder;
    std::string title;   // the folder's name, valid UTF-8
    bool hidden = false; // inside a folder named ".hidden"
    bool isAlbum = false;
  };

  struct File {
    std::uint32_t folder = 0;
    std::string name;  // raw bytes
    LibraryResourceType type = LibraryResourceType::photo;
    FileStamp stamp;  // as the scan took it
  };

  // What the library keeps about an asset beside its LibraryAsset.
  struct AssetInfo {
    std::vector<File> resources;  // in the library's order, the primary first
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::vector<std::string> keywords;
  };

  struct Album {
    AssetCollection collection;
    std::shared_ptr<const std::vector<std::uint32_t>> members;  // asset indices, in scan order
  };

  struct Statistics {
    std::size_t files = 0;     // media files and sidecars seen
    std::size_t filesRead = 0; // opened because they were new or changed
    std::size_t assets = 0;
    // Files that changed while the scan looked at them: left for a later
    // scan (a file seen before counts as it was then).
    std::size_t stillBeingWritten = 0;
    std::size_t unreadableFolders = 0;  // kept as they were last read
    double milliseconds = 0;       // the whole scan, of which:
    double cpuMilliseconds = 0;    //   (processor time of the scanning thread and its readers)
    double loadMilliseconds = 0;   //   loading the metadata cache (the first scan of a process)
    double walkMilliseconds = 0;   //   the walk with its stats and cache lookups
    double readMilliseconds = 0;   //   opening new and changed files, writing the cache
    double buildMilliseconds = 0;  //   grouping, records, albums, indexes
  };

  // What a scan built from the files. A later scan that finds every file as
  // it was (the same names, sizes, times and inodes) shares it instead of
  // building it again.
  struct Content {
    std::vector<Folder> folders;
    std::shared_ptr<const std::vector<LibraryAsset>> assets = std::make_shared<const std::vector<LibraryAsset>>();
    std::vector<AssetInfo> info;  // parallel to *assets
    // Keys view the identifiers in *assets.
    std::unordered_map<std::string_view, std::uint32_t> byIdentifier;
    std::shared_ptr<const std::vector<std::uint32_t>> byCreationDate =
        std::make_shared<const std::vector<std::uint32_t>>();
    std::vector<Album> albums;
    std::unordered_map<std::string, std::size_t> albumByIdentifier;

    // The library-relative path of a file (raw bytes).
    std::string relativePath(const File& file) const {
      const auto& folder = folders[file.folder].path;
      return folder.empty() ? file.name : folder + "/" + file.name;
    }
  };

  std::string root;       // the library folder; empty when there is none
  bool readable = false;  // the root could be opened
  std::shared_ptr<const Content> content = std::make_shared<const Content>();
  std::uint64_t fingerprint = 0;  // changes when any file's path or stamp changes
  std::uint64_t generation = 0;   // the library's change generation when the scan began
  std::chrono::steady_clock::time_point takenAt{};     // when the scan began
  std::chrono::steady_clock::time_point finishedAt{};  // when it was done
  Statistics statistics;
};

}  // namespace kv
