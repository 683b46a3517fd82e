#pragma once
// Reads a library file's metadata with exiv2 (EXIF, IPTC, XMP of photos;
// the QuickTime header of videos; .xmp sidecars), plus the two things exiv2
// 0.27 cannot read: the content identifier in Apple maker notes and the
// QuickTime metadata keys (see AppleMakerNote.h, QuickTimeKeys.h).
//
// Thread-safe (exiv2 is set up once for use from several threads). Never
// throws: a file exiv2 cannot read gives empty metadata.
#include <filesystem>

#include "platform/linux/photos/FileMetadata.h"
#include "platform/linux/photos/MediaFileKind.h"

namespace kv {

FileMetadata readFileMetadata(const std::filesystem::path& file, MediaFileKind kind);

}  // namespace kv
