#pragma once
// Whether a file was installed by the system's package manager (on Debian,
// dpkg): such a copy of Kelvane gets its updates from the package manager.
#include <filesystem>

namespace kv {

// True when dpkg's database names `file` as part of an installed package
// (`dpkg-query --search`). False when it does not, or where there is no
// dpkg. Blocks while dpkg-query runs (well under a second); safe to call
// from any thread.
bool installedByPackageManager(const std::filesystem::path& file);

}  // namespace kv
