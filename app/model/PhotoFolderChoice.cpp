/*
 * Reads, writes and displays the chosen photo folder: the path is kept as plain text under
 * kLibraryPathKey, and for display a path below the home folder is shortened to begin with "~".
 */
#include "app/model/PhotoFolderChoice.h"

#include <algorithm>
#include <cstdlib>

#include "app/composition/UserDefaults.h"

namespace kv {

std::optional<std::filesystem::path> storedPhotoFolder(const UserDefaults& defaults) {
  auto text = defaults.string(kLibraryPathKey);
  // An empty stored text counts as no choice.
  if (!text || text->empty()) return std::nullopt;
  return std::filesystem::path(*text);
}

void storePhotoFolder(UserDefaults& defaults, const std::filesystem::path& folder) {
  defaults.set(kLibraryPathKey, folder.string());
}

std::string shownPhotoFolder(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home) {
  const auto shown = folder.lexically_normal();
  if (home && !home->empty()) {
    const auto base = home->lexically_normal();
    // Compare whole components, so that /home/annabel is not below /home/anna.
    auto [b, f] = std::mismatch(base.begin(), base.end(), shown.begin(), shown.end());
    // Below when every component of home matched; the second case covers a home with a trailing
    // slash, e.g. "/home/anna/" against "/home/anna/Pictures", which leaves only the empty last
    // component unmatched.
    const bool below = b == base.end() || (std::next(b) == base.end() && b->empty());
    if (below) {
      std::filesystem::path rest;
      for (; f != shown.end(); ++f) {
        // Empty components from a trailing slash are skipped, so "/home/anna/Pictures/" shows as
        // "~/Pictures" and home itself as "~".
        if (!f->empty()) rest /= *f;
      }
      return rest.empty() ? std::string("~") : "~/" + rest.string();
    }
  }
  return shown.string();
}

std::optional<std::filesystem::path> homeFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace kv
