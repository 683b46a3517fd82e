/*
 * Recognises leftover ".partial" files and finds them on the destination. partialFileBases derives
 * from such a name the final paths it may stand for. partialFileCandidates lists the root, then
 * each four-digit folder in it, then each two-digit folder inside those. It keeps the files there
 * whose names yield a base, and can record every listing in a KnownFolders.
 */
#include "archive/PartialFiles.h"

#include "archive/DestinationPath.h"

namespace kv {
namespace {

constexpr std::string_view kPartialSuffix = ".partial";

bool allDigits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The eight characters the copier takes from a new UUID (upper case).
bool isUUIDPrefix(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool isFolder(const DestinationFolderEntry& entry) {
  return entry.info.kind == DestinationEntryInfo::Kind::folder;
}

}  // namespace

std::vector<std::string> partialFileBases(std::string_view path) {
  std::vector<std::string> bases;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.ends_with(kPartialSuffix)) return bases;
  // The stem strips the suffix from the whole path: "a/x.jpg.0A1B2C3D.partial" gives
  // "a/x.jpg.0A1B2C3D" and then "a/x.jpg", while "a/x.jpg.partial" gives only "a/x.jpg".
  const std::string_view stem = path.substr(0, path.size() - kPartialSuffix.size());
  const std::string_view stemName = name.substr(0, name.size() - kPartialSuffix.size());
  // A name that is just ".partial" yields no base.
  if (stemName.empty()) return bases;
  bases.emplace_back(stem);
  // "<name>.<8 hex>": the name before it must not be empty either.
  if (stemName.size() > 9 && stemName[stemName.size() - 9] == '.' && isUUIDPrefix(stemName.substr(stemName.size() - 8)))
    bases.emplace_back(stem.substr(0, stem.size() - 9));
  return bases;
}

std::vector<std::string> partialFileCandidates(DestinationFileSystem& destination, KnownFolders* seen) {
  std::vector<std::string> found;
  const auto years = destination.list("");
  // The recorded listings let KnownFolders later tell which names the root and these folders held.
  if (seen) seen->rememberListing("", years);
  for (const auto& year : years) {
    if (!isFolder(year) || !allDigits(year.name, 4)) continue;
    const auto months = destination.list(year.name);
    if (seen) seen->rememberListing(year.name, months);
    for (const auto& month : months) {
      if (!isFolder(month) || !allDigits(month.name, 2)) continue;
      const std::string folder = joinDestinationPath(year.name, month.name);
      const auto entries = destination.list(folder);
      if (seen) seen->rememberListing(folder, entries);
      for (const auto& entry : entries) {
        // Only files at the two-digit folder level are considered; files at the root or directly
        // in a four-digit folder are not.
        if (entry.info.kind != DestinationEntryInfo::Kind::file) continue;
        std::string path = joinDestinationPath(folder, entry.name);
        if (!partialFileBases(path).empty()) found.push_back(std::move(path));
      }
    }
  }
  return found;
}

}  // namespace kv
