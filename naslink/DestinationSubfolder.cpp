/*
 * Maps every call onto the target file system with folder_ joined in front of the path, after
 * below has validated that path. An empty path addresses folder_ itself. makeFolders and
 * volumeIdentity first check that folder_ exists as a folder, so a missing one is reported, never
 * created.
 */
#include "naslink/DestinationSubfolder.h"

#include <cerrno>
#include <system_error>

#include "archive/DestinationPath.h"

namespace kv {

DestinationSubfolder::DestinationSubfolder(std::shared_ptr<DestinationFileSystem> target, std::string folder)
    : target_(std::move(target)), folder_(std::move(folder)) {
  // An invalid folder throws from the constructor, so folder_ is known to be valid for every later
  // join.
  requireValidDestinationPath(folder_, "subfolder");
}

std::string DestinationSubfolder::below(const std::string& path, const char* call) const {
  // Checked here too: a path such as ".." must not pass for one below the
  // target's root once joined.
  requireValidDestinationPath(path, call);
  // An empty path stands for folder_ itself, which is why createExclusive and makeFolders treat ""
  // specially.
  return path.empty() ? folder_ : joinDestinationPath(folder_, path);
}

std::unique_ptr<DestinationWritableFile> DestinationSubfolder::createExclusive(const std::string& path) {
  // The empty path names folder_, an existing folder, so exclusive creation reports EEXIST without
  // reaching the target.
  if (path.empty()) throw std::system_error(EEXIST, std::generic_category(), "createExclusive .: the root is a folder");
  return target_->createExclusive(below(path, "createExclusive"));
}

std::unique_ptr<DestinationReadableFile> DestinationSubfolder::openForReading(const std::string& path) {
  return target_->openForReading(below(path, "openForReading"));
}

std::optional<DestinationEntryInfo> DestinationSubfolder::stat(const std::string& path) {
  return target_->stat(below(path, "stat"));
}

std::vector<DestinationFolderEntry> DestinationSubfolder::list(const std::string& path) {
  return target_->list(below(path, "list"));
}

void DestinationSubfolder::makeFolders(const std::string& path) {
  // The root must exist: making the folders must not create it.
  const auto root = target_->stat(folder_);
  // A missing folder_, or one that is not a folder, gives ENOENT. An empty path then does nothing
  // beyond this check.
  if (!root || root->kind != DestinationEntryInfo::Kind::folder) {
    throw std::system_error(ENOENT, std::generic_category(), "makeFolders " + folder_ + ": the destination is missing");
  }
  if (!path.empty()) target_->makeFolders(below(path, "makeFolders"));
}

void DestinationSubfolder::rename(const std::string& from, const std::string& to) {
  target_->rename(below(from, "rename"), below(to, "rename"));
}

void DestinationSubfolder::renameNoReplace(const std::string& from, const std::string& to) {
  target_->renameNoReplace(below(from, "renameNoReplace"), below(to, "renameNoReplace"));
}

void DestinationSubfolder::remove(const std::string& path) { target_->remove(below(path, "remove")); }

std::unique_ptr<DestinationReadableFile> DestinationSubfolder::readWritten(DestinationWritableFile& file,
                                                                           const std::string& path,
                                                                           std::int64_t bytes) {
  return target_->readWritten(file, below(path, "readWritten"), bytes);
}

void DestinationSubfolder::moveWritten(DestinationWritableFile& file, const std::string& from, const std::string& to,
                                       bool replace) {
  // The names are checked before the target may close the file.
  const std::string a = below(from, "moveWritten"), b = below(to, "moveWritten");
  target_->moveWritten(file, a, b, replace);
}

// Reported for the target as a whole; folder_ does not change it.
std::optional<std::int64_t> DestinationSubfolder::freeSpace() { return target_->freeSpace(); }

std::optional<std::string> DestinationSubfolder::volumeIdentity() {
  // The volume that holds the folder, once the folder is there: a folder
  // that is gone cannot be examined, whatever holds the target's root.
  if (!folder_.empty()) {
    try {
      const auto info = target_->stat(folder_);
      if (!info || info->kind != DestinationEntryInfo::Kind::folder) return std::nullopt;
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }
  return target_->volumeIdentity();
}

std::string DestinationSubfolder::displayName() const {
  // A target "NAS" with the folder "backups" shows as "NAS/backups".
  return folder_.empty() ? target_->displayName() : target_->displayName() + "/" + folder_;
}

}  // namespace kv
