/*
 * Helpers that read, write, probe and walk a destination only through DestinationFileSystem calls.
 * readText drains one reader in 64 KiB pieces, writeBytes replaces a file by removing any old one
 * before an exclusive create, and allFiles recurses through folders to build full paths that
 * partialFiles then filters by suffix.
 */
#include "tests/support/archive/DestinationFiles.h"

#include <algorithm>

#include "archive/DestinationPath.h"

namespace kv::test {

std::string readText(DestinationFileSystem& destination, const std::string& path) {
  auto file = destination.openForReading(path);
  std::string text;
  std::vector<std::uint8_t> piece(64 * 1024);
  // Reads until a read returns 0 bytes, which is taken as the end; a short read in between only
  // means another round.
  for (;;) {
    const std::size_t n = file->read(std::span<std::uint8_t>(piece));
    if (n == 0) return text;
    text.append(reinterpret_cast<const char*>(piece.data()), n);
  }
}

void writeBytes(DestinationFileSystem& destination, const std::string& path, const ByteChunk& content) {
  // Folders are made first so a path inside a new folder can be created, and an existing file is
  // removed because the create is exclusive.
  destination.makeFolders(destinationParentPath(path));
  if (destination.stat(path)) destination.remove(path);
  auto file = destination.createExclusive(path);
  file->write(std::span<const std::uint8_t>(content));
  file->flush();
  file->close();
}

void writeText(DestinationFileSystem& destination, const std::string& path, std::string_view content) {
  writeBytes(destination, path, ByteChunk(content.begin(), content.end()));
}

bool exists(DestinationFileSystem& destination, const std::string& path) { return destination.stat(path).has_value(); }

std::vector<std::string> allFiles(DestinationFileSystem& destination, const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : destination.list(folder)) {
    const std::string path = joinDestinationPath(folder, entry.name);
    if (entry.info.kind == DestinationEntryInfo::Kind::folder) {
      for (auto& inner : allFiles(destination, path)) files.push_back(std::move(inner));
    } else {
      files.push_back(path);
    }
  }
  // The top call sorts the whole gathered list, so the result does not depend on the order list()
  // hands entries back.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> partialFiles(DestinationFileSystem& destination) {
  std::vector<std::string> found;
  for (auto& path : allFiles(destination)) {
    if (path.ends_with(".partial")) found.push_back(std::move(path));
  }
  return found;
}

}  // namespace kv::test
