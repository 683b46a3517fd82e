#pragma once
// The digest of a file on the destination: read through
// DestinationFileSystem::openForReading (so from the disk or the server, not
// from pages this machine still holds) in pieces of 1 MiB fed to SHA-256,
// written as lowercase hexadecimal. This is the read-back of a copy and the
// check of verification.
//
// Blocking; throws what the file system's calls throw (std::system_error of
// the generic category naming the call and the path).
#include <cstddef>
#include <string>

#include "archive/DestinationFileSystem.h"

namespace kv {

struct Hashing {
  static constexpr std::size_t kPieceSize = 1'048'576;
  static std::string sha256(DestinationFileSystem& destination, const std::string& path);
  // The same of a file already open for reading, from where it stands.
  static std::string sha256(DestinationReadableFile& file);
};

}  // namespace kv
