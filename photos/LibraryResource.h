#pragma once
// One file of an asset as the photo library lists it, with the library's
// resource type number.
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

// The library's resource type numbers. Other values may arrive (newer kinds
// of file); the photo source skips what it does not archive.
enum class LibraryResourceType : int {
  photo = 1,
  video = 2,
  audio = 3,
  alternatePhoto = 4,       // the RAW of a RAW + JPEG pair
  fullSizePhoto = 5,        // the edited rendition of a photo
  fullSizeVideo = 6,        // the edited rendition of a video
  adjustmentData = 7,       // the description of the edits
  adjustmentBasePhoto = 8,  // the rendition the edits were applied to
  pairedVideo = 9,          // the video of a Live Photo
  fullSizePairedVideo = 10, // its edited rendition
};

struct LibraryResource {
  LibraryResourceType type = LibraryResourceType::photo;
  std::string originalFilename;
  std::string uniformTypeIdentifier;
  std::string assetLocalIdentifier;
  // The library's own reference to the resource's data (a path, a key);
  // opaque to callers, handed back in a data request.
  std::string reference;
  // Changes whenever the resource's bytes may have changed (for a file: its
  // size, times and inode); empty when the library cannot tell. Equal
  // versions promise equal bytes; different ones promise nothing.
  std::string contentVersion;
  // The size of the resource's data when the library knows it (a file in a
  // photo folder); none where it does not (the framework reports no sizes).
  // The archive reckons with it what a full share still needs.
  std::optional<std::int64_t> fileSize;

  bool operator==(const LibraryResource&) const = default;
};

}  // namespace kv
