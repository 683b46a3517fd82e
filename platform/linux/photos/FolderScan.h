#pragma once
// One scan of the photo folder: a walk of the tree that stats every media
// file and sidecar, reads the metadata of the files the cache does not know
// in their current form (on a few threads), groups each folder's files into
// assets and builds a FolderSnapshot.
//
// Skipped: files and folders whose names start with "." (a folder named
// ".hidden" excepted: its assets are hidden), Synology's "@eaDir" folders,
// symbolic links to folders (no loops), files of other kinds. Symbolic links
// to files are followed. A folder that cannot be read is logged and left
// out. Never throws (except on memory exhaustion).
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/Log.h"
#include "platform/linux/photos/FolderSnapshot.h"
#include "platform/linux/photos/MetadataCache.h"
#include "platform/linux/photos/MetadataReader.h"

namespace kv {

struct FolderScanSettings {
  int metadataThreads = 2;
  Logger log;
  // Reads one file's metadata, from `metadataThreads` threads at once;
  // unset: readFileMetadata in this process. A file it cannot open is read
  // again at the next scan; an unreadable one is kept as such (and named in
  // the log) until it changes.
  MetadataReadFunction readMetadata;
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
