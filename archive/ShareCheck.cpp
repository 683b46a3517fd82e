#include "archive/ShareCheck.h"

#include "archive/ShareErrors.h"
#include "core/async/Async.h"

namespace kv {

bool rootIsFolder(DestinationFileSystem& destination) {
  try {
    const auto root = destination.stat("");
    return root && root->kind == DestinationEntryInfo::Kind::folder;
  } catch (...) {
    return false;
  }
}

ShareCheck checkShare(DestinationFileSystem& destination) {
  ShareCheck check;
  check.folder = rootIsFolder(destination);
  if (!check.folder) return check;
  try {
    check.volume = destination.volumeIdentity();
  } catch (...) {
  }
  try {
    (void)destination.list("");
  } catch (...) {
    check.listingError = std::current_exception();
  }
  return check;
}

bool failureIsTheFilesAlone(DestinationFileSystem& destination, const std::exception_ptr& error,
                            const std::string& path) {
  if (!error || isCancellation(error) || isOutOfSpaceError(error)) return false;
  if (isPermissionDeniedError(error)) {
    // A share that refuses us refuses every file; a name held by a folder
    // (or anything but a file) refuses only this one.
    try {
      const auto held = destination.stat(path);
      return held && held->kind != DestinationEntryInfo::Kind::file && checkShare(destination).answers();
    } catch (...) {
      return false;
    }
  }
  return checkShare(destination).answers();
}

}  // namespace kv
