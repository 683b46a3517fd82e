/*
 * Validates the relative paths every destination call receives, and builds or splits them; the
 * split, join and parent helpers do not validate, so they expect paths that already passed the
 * check.
 */
#include "archive/DestinationPath.h"

#include <cerrno>
#include <system_error>

namespace kv {

// Each component must be non-empty and neither "." nor "..", so a leading, trailing or doubled '/'
// fails: "a//b" gives an empty part, "a/b" passes, and "" is the root.
bool isValidDestinationPath(std::string_view path) {
  if (path.empty()) return true;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void requireValidDestinationPath(std::string_view path, std::string_view call) {
  if (isValidDestinationPath(path)) return;
  throw std::system_error(EINVAL, std::generic_category(),
                          std::string(call) + ": not a path below the destination: " + std::string(path));
}

// Splits at every '/' with no check: "a/b" gives {"a", "b"}, while an invalid "a//b" would give an
// empty component.
std::vector<std::string> destinationPathComponents(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
}

std::string joinDestinationPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string joined(folder);
  joined += '/';
  joined += name;
  return joined;
}

// "a/b/c" gives "a/b"; "c" gives "", the root.
std::string destinationParentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace kv
