#pragma once
// The system's mount table and forced unmounts, for the legacy cleanup of
// mounts that older versions made below ~/NAS.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// Every mount point of this process's mount namespace (/proc/self/mounts).
std::vector<std::filesystem::path> currentMountPoints();

// A forced unmount; none when it succeeded, else the system's error text.
std::optional<std::string> forceUnmount(const std::filesystem::path& mountPoint);

}  // namespace kv
