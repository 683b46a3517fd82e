#pragma once
// Reads a library file's metadata with exiv2 (EXIF, IPTC, XMP of photos;
// the QuickTime header of videos; .xmp sidecars), plus the two things exiv2
// 0.27 cannot read: the content identifier in Apple maker notes and the
// QuickTime metadata keys (see AppleMakerNote.h, QuickTimeKeys.h).
//
// Every movie of the MP4 family (MOV, QT, MP4, M4V, 3GP, whatever brand its
// "ftyp" names) goes to exiv2's QuickTime reader: exiv2's own guess takes an
// MP4 that is not branded "qt  " for an image and reads nothing from it.
//
// exiv2 can crash the process on a damaged file (assertions) or spin on it;
// the application therefore calls this in a helper process
// (MetadataReaderPool.h), and only tests and tools call it directly.
//
// Thread-safe (exiv2 is set up once for use from several threads). Never
// throws.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/photos/FileMetadata.h"
#include "platform/linux/photos/MediaFileKind.h"

namespace kv {

// What came of reading one file.
struct FileMetadataRead {
  enum class Outcome {
    // `metadata` is what the file says; empty when exiv2 cannot make sense
    // of it (a damaged or unknown file is not read again until it changes).
    read,
    // The reader crashed, ran past its time or out of memory on this file
    // (`reason` says which); `metadata` is empty with `unreadable` set.
    unreadable,
    // The file could not be opened (`error` is the errno value: EACCES,
    // EMFILE, EIO, ENOENT...): a reason that may pass, so nothing is kept
    // and the file is read again at the next scan.
    notOpened,
  };
  Outcome outcome = Outcome::read;
  FileMetadata metadata;
  int error = 0;
  std::string reason;

  static FileMetadataRead readAs(FileMetadata metadata);
  static FileMetadataRead unreadableBecause(std::string reason);
  static FileMetadataRead notOpenedBecause(int error);

  bool operator==(const FileMetadataRead&) const = default;
};

// Reads in this process. Out of memory is an `unreadable` outcome.
FileMetadataRead readFileMetadata(const std::filesystem::path& file, MediaFileKind kind);

// A way to read one file's metadata (this process, a helper process, a test
// double).
using MetadataReadFunction = std::function<FileMetadataRead(const std::filesystem::path&, MediaFileKind)>;

// Several files' metadata at once, in their order (helpers that are given
// the next files before they are done with the last).
struct MetadataReadRequest {
  std::filesystem::path file;
  MediaFileKind kind = MediaFileKind::still;
};
using MetadataBatchReadFunction = std::function<std::vector<FileMetadataRead>(const std::vector<MetadataReadRequest>&)>;

}  // namespace kv
