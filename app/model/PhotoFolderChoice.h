#pragma once
// The folder that holds the photo library on Linux: the user chooses it in
// the "Photos access" step and the application keeps it in the user defaults
// under "libraryPath"; the folder library reads it from there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class UserDefaults;

inline constexpr std::string_view kLibraryPathKey = "libraryPath";

// The stored choice; none when nothing (or an empty text) is stored.
std::optional<std::filesystem::path> storedPhotoFolder(const UserDefaults& defaults);

// Stores the choice; throws as UserDefaults::set does.
void storePhotoFolder(UserDefaults& defaults, const std::filesystem::path& folder);

// The folder as the checklist shows it: below `home`, with "~" in its
// place ("~/Pictures"); elsewhere, as it is.
std::string shownPhotoFolder(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

// $HOME, when set and not empty.
std::optional<std::filesystem::path> homeFolder();

}  // namespace kv
