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

}  // namespace kv
