/*
 * Builds the folder-domain LibraryErrors for failed opens and reads, and for files that differ
 * from what was expected.
 */
#include "platform/linux/photos/FolderFileErrors.h"

#include <cerrno>
#include <memory>
#include <string>

namespace kv::folder_error {

// ENOENT and ENOTDIR become fileMissing, and every other number becomes fileUnreadable; both keep
// the POSIX error as their cause.
LibraryError fromErrno(int errorNumber) {
  auto cause = std::make_shared<const LibraryError>(LibraryError::posix(errorNumber));
  if (errorNumber == ENOENT || errorNumber == ENOTDIR) {
    return LibraryError(std::string(LibraryError::folderDomain), fileMissing, "the file is no longer in the photo folder",
                        std::move(cause));
  }
  return LibraryError(std::string(LibraryError::folderDomain), fileUnreadable,
                      "the file in the photo folder could not be read", std::move(cause));
}

// This error and changedWhileRead carry no cause, since no system call failed.
LibraryError changed() {
  return LibraryError(std::string(LibraryError::folderDomain), fileChanged,
                      "the file changed since the photo folder was looked at; it will be copied as it is now");
}

LibraryError changedWhileRead() {
  return LibraryError(std::string(LibraryError::folderDomain), fileChangedWhileRead,
                      "the file changed while it was read (still being written?); it will be copied once it is finished");
}

}  // namespace kv::folder_error
