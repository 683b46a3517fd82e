/*
 * Computes the SHA-256 digest of a destination file by reading it to its end in pieces of 1 MiB.
 */
#include "archive/Hashing.h"

#include <memory>

#include "archive/Sha256.h"

namespace kv {

std::string Hashing::sha256(DestinationFileSystem& destination, const std::string& path) {
  return sha256(*destination.openForReading(path));
}

std::string Hashing::sha256(DestinationReadableFile& file) {
  Sha256 digest;
  // Never cleared: only the bytes a read returned are hashed.
  const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceSize);
  for (;;) {
    const std::size_t n = file.read(std::span<std::uint8_t>(piece.get(), kPieceSize));
    // A read of 0 marks the end of the file; a short read is hashed and reading goes on.
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(piece.get(), n));
  }
  return digest.finishHex();
}

}  // namespace kv
