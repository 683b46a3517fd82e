#pragma once
// Looking at the destination as a whole: is its folder still there, on
// which volume, does it answer a listing. Blocking (run on the file
// executor); never throws.
#include <exception>
#include <optional>
#include <string>

#include "archive/DestinationFileSystem.h"

namespace kv {

struct ShareCheck {
  bool folder = false;                // the root is a folder
  std::optional<std::string> volume;  // volumeIdentity (when a folder)
  std::exception_ptr listingError;    // listing the root failed (when a folder)

  // A folder that can be listed.
  bool answers() const { return folder && !listingError; }
};

// Whether the root is a folder; an error counts as no.
bool rootIsFolder(DestinationFileSystem& destination);

ShareCheck checkShare(DestinationFileSystem& destination);

// Whether a failed call on the one file `path` leaves the rest of the share
// usable, so that the run goes on without that file: never for out of space
// (the next file would fail too) or a cancellation; for permission denied
// only when something other than a file holds the name (a folder someone
// made where ours should go: the share itself still lets us write); for
// any other error when the share still answers (checkShare). Blocking;
// never throws.
bool failureIsTheFilesAlone(DestinationFileSystem& destination, const std::exception_ptr& error,
                            const std::string& path);

}  // namespace kv
