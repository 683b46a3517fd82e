#include "archive/ShareCheck.h"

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

}  // namespace kv
