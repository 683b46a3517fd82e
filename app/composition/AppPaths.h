#pragma once
// Where the application keeps its files on Linux, all derived when the
// application is composed:
//   application support  $XDG_DATA_HOME/Kelvane (~/.local/share/Kelvane)
//   logs                 <application support>/Logs
//   catalog              <application support>/catalog.sqlite
//   mounts root          ~/.kelvane/mounts
//   tunnel helper        <prefix>/libexec/kelvane/molerun
//   metadata reader      <prefix>/libexec/kelvane/kelvane-metadata-reader
//   older mount location ~/NAS (looked at only by the legacy cleanup)
// The installation prefix is the folder above the executable's folder
// (<prefix>/bin/kelvane); in a build tree that is the build folder.
#include <filesystem>
#include <optional>

namespace kv {

struct AppPaths {
  std::filesystem::path home;
  std::filesystem::path applicationSupport;
  std::filesystem::path logs;
  std::filesystem::path catalog;
  std::filesystem::path mountsRoot;
  std::filesystem::path tunnelExecutable;
  std::filesystem::path metadataReaderExecutable;
  std::filesystem::path olderMountLocation;

  // `dataHome` is $XDG_DATA_HOME; an empty or relative one is ignored.
  static AppPaths make(const std::filesystem::path& home, const std::optional<std::filesystem::path>& dataHome,
                       const std::filesystem::path& installPrefix);
  // From $HOME (else the password database) and $XDG_DATA_HOME.
  static AppPaths current(const std::filesystem::path& installPrefix);
};

// The folder above the running executable's folder.
std::filesystem::path installPrefix();

// $HOME when set and not empty, else the home folder of the password
// database's entry for this user.
std::filesystem::path userHome();

}  // namespace kv
