#pragma once
// What a file in the photo folder is, by its extension (in any case).
#include <string>
#include <string_view>

namespace kv {

enum class MediaFileKind {
  still,       // JPEG, HEIC, PNG, ...
  raw,         // a camera's RAW file (DNG, CR2, NEF, ...)
  video,       // MOV, MP4, ...
  adjustment,  // .AAE: the description of an edit
  sidecar,     // .xmp beside a file: read for texts and rating, never archived
  other,       // not part of the library
};

MediaFileKind mediaFileKind(std::string_view filename);

// The file's extension without the dot (as written), empty when it has none.
std::string_view extensionOf(std::string_view filename);
// The name without its last extension.
std::string_view stemOf(std::string_view filename);

// The uniform type identifier of a library file, by its extension.
std::string uniformTypeIdentifier(std::string_view filename);

}  // namespace kv
