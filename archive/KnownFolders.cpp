#include "archive/KnownFolders.h"

#include <system_error>

#include "archive/ArchiveLayout.h"
#include "archive/DestinationPath.h"

namespace kv {

bool KnownFolders::contains(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  return folders_.contains(folder);
}

void KnownFolders::ensure(DestinationFileSystem& destination, const std::string& folder) {
  if (contains(folder)) return;
  // Several copies may do this at once for the same new folder; making an
  // existing folder is fine, and whichever of them made it, it held nothing
  // of anyone else's when it was made.
  const auto info = destination.stat(folder);
  if (info && info->kind == DestinationEntryInfo::Kind::folder) {
    rememberFound(folder);
    return;
  }
  // Missing, or not a folder: makeFolders reports what is in the way.
  destination.makeFolders(folder);
  rememberMade(folder);
}

void KnownFolders::rememberFound(const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_.try_emplace(folder);
}

void KnownFolders::rememberMade(const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_[folder].names.emplace();
}

void KnownFolders::rememberListing(const std::string& folder, const std::vector<DestinationFolderEntry>& entries) {
  std::unordered_set<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) names.insert(foldPath(entry.name));
  std::lock_guard lock(mutex_);
  folders_[folder].names = std::move(names);
}

bool KnownFolders::mayHold(const std::string& folder, const std::string& name) const {
  const std::string key = foldPath(name);
  std::lock_guard lock(mutex_);
  const auto it = folders_.find(folder);
  if (it == folders_.end() || !it->second.names) return true;
  return it->second.names->contains(key);
}

std::unique_ptr<DestinationWritableFile> KnownFolders::createExclusive(DestinationFileSystem& destination,
                                                                       const std::string& path) {
  try {
    return destination.createExclusive(path);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  const std::string folder = destinationParentPath(path);
  forget(folder);
  ensure(destination, folder);
  return destination.createExclusive(path);
}

void KnownFolders::forget(const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_.erase(folder);
}

void KnownFolders::clear() {
  std::lock_guard lock(mutex_);
  folders_.clear();
}

}  // namespace kv
