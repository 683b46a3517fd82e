#include "archive/Hashing.h"

#include <vector>

#include "archive/Sha256.h"

namespace kv {

std::string Hashing::sha256(DestinationFileSystem& destination, const std::string& path) {
  auto file = destination.openForReading(path);
  Sha256 digest;
  std::vector<std::uint8_t> piece(kPieceSize);
  for (;;) {
    const std::size_t n = file->read(std::span<std::uint8_t>(piece));
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(piece.data(), n));
  }
  return digest.finishHex();
}

}  // namespace kv
