#pragma once
// The QuickTime metadata keys that cameras and phones write into movies and
// exiv2 0.27 does not read: the "mdta" keys of moov/meta (keys + ilst).
// A small walk over the atom headers (seeking over the media data), reading
// only the metadata atoms. Never throws; a file that is not QuickTime or is
// damaged gives no values.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Coordinate.h"

namespace kv {

struct QuickTimeKeys {
  std::optional<std::string> contentIdentifier;  // com.apple.quicktime.content.identifier
  std::optional<std::string> creationDate;       // com.apple.quicktime.creationdate (ISO 8601)
  std::optional<std::string> location;           // com.apple.quicktime.location.ISO6709
};

QuickTimeKeys readQuickTimeKeys(const std::filesystem::path& file);

// "+37.3349-122.0090+030.000/" (degrees, optional altitude) → a coordinate.
std::optional<Coordinate> parseISO6709(std::string_view text);

}  // namespace kv
