#pragma once
// One scan of the photo folder: a walk of the tree that stats every media
// file and sidecar, reads the metadata of the files the cache does not know
// in their current form (on a few threads), groups each folder's files into
// assets and builds a FolderSnapshot.
//
// Skipped: files and folders whose names start with "." (a folder named
// ".hidden" excepted: its assets are hidden), Synology's "@eaDir" folders,
// symbolic links to folders (no loops), files of other kinds. Symbolic links
// to files are followed. Never throws (except on memory exhaustion).
//
// What the scan promises about the assets it finds:
// - Files still being written are not taken as they are: a file that
//   changed within the settle time is looked at once more when that time has
//   passed; one that changed again counts as it was at the last scan (or is
//   left out while it was never seen before) and is counted in the
//   statistics, so that a later scan takes it.
// - A folder that cannot be read keeps the files the cache knows of it (its
//   assets do not vanish while it cannot be read); it is named once in the
//   log.
// - An asset keeps its identifier when files join or leave it, and when its
//   files are renamed or moved in the library (a file at a new path with the
//   size, modification time and inode of one that is gone is that file): the
//   identifier is remembered per file in the cache. A new asset's identifier
//   comes from the path of its primary file.
// - An asset's modification date is the newest modification or change time
//   of its files, and moves whenever its set of files or any of their stamps
//   changes (remembered per asset in the cache).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/Log.h"
#include "platform/linux/photos/FolderSnapshot.h"
#include "platform/linux/photos/MetadataCache.h"
#include "platform/linux/photos/MetadataReader.h"

namespace kv {

struct FolderScanSettings {
  int metadataThreads = 2;
  Logger log;
  // A file that changed less than this long ago is looked at once more when
  // this long has passed (0: files are taken as they are).
  std::chrono::milliseconds settleTime{2000};
  // Called just before that second look (tests).
  std::function<void()> beforeSecondLook;
  // How long to wait before the second look instead of until the settle
  // time has passed (tests).
  std::optional<std::chrono::milliseconds> secondLookWait;
  // Folders that could not be read and were named in the log already, kept
  // by the caller across scans (may be null: then every scan names them).
  std::set<std::string>* reportedFolders = nullptr;
  // Reads one file's metadata, from `metadataThreads` threads at once;
  // unset: readFileMetadata in this process. A file it cannot open is read
  // again at the next scan; an unreadable one is kept as such (and named in
  // the log) until it changes.
  MetadataReadFunction readMetadata;
  // When set, used instead of `readMetadata`: a few files at a time, each
  // with the promises above.
  MetadataBatchReadFunction readMetadataBatch;
  // What was read is saved to the cache file as the scan goes, after this
  // many files or this long (whichever comes first), so that a scan that is
  // killed resumes where it was.
  std::size_t saveEveryFiles = 2000;
  std::chrono::milliseconds saveEvery{5000};
};

// `previous` (may be null) is the last scan: when every file is found as it
// was, the new snapshot shares its content.
std::shared_ptr<FolderSnapshot> scanFolder(const std::filesystem::path& root, MetadataCache& cache,
                                           const FolderScanSettings& settings,
                                           std::shared_ptr<const FolderSnapshot> previous = nullptr);

}  // namespace kv
