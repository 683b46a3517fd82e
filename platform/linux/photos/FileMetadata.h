#pragma once
// What the folder library reads from inside one file (a photo, a video or an
// .xmp sidecar). Texts are valid UTF-8. Kept in the metadata cache, so that an
// unchanged file is never opened again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Coordinate.h"

namespace kv {

struct FileMetadata {
  std::optional<double> createdAt;  // capture time, seconds since 1970 UTC
  std::optional<Coordinate> location;
  std::int64_t pixelWidth = 0;  // as displayed (EXIF orientation applied)
  std::int64_t pixelHeight = 0;
  std::optional<double> durationSeconds;  // videos
  std::optional<int> rating;              // 0...5 (-1: rejected)
  std::optional<std::string> title;
  std::optional<std::string> caption;
  std::vector<std::string> keywords;
  // Ties the still and the video of a Live Photo together.
  std::optional<std::string> contentIdentifier;
  // The reader crashed, ran past its time or ran out of memory on this file:
  // nothing above was read (the file's dates stand in), and the file is not
  // read again until it changes.
  bool unreadable = false;

  bool operator==(const FileMetadata&) const = default;
};

}  // namespace kv
