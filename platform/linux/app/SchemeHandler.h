#pragma once
// Making Kelvane the handler of its sign-in links ("<scheme>://auth/…"), so
// that the browser's redirect reaches the running instance through
// `kelvane --callback URL`.
//
// An installed Kelvane has an application entry "<bundle id>.desktop" in an
// applications folder of the XDG data folders, listing
// x-scheme-handler/<scheme>. When that entry is there, handles the scheme
// and its program exists, it is the handler. Otherwise (a build tree, an old
// installation, a site that changed the scheme in Info.json) Kelvane writes
// its own hidden entry "<bundle id>.auth-callback.desktop" into
// $XDG_DATA_HOME/applications, running this executable.
//
// Either way the chosen entry is made the user's default for the scheme in
// $XDG_CONFIG_HOME/mimeapps.list ([Default Applications], written with
// GLib's key files; other handlers stay listed after it; a file that names
// it first already is not rewritten). Locations are
// read from the environment at each call. Throws std::runtime_error saying
// what could not be written.
#include <filesystem>
#include <string>
#include <vector>

namespace kv {

struct SchemeHandlerLocations {
  std::filesystem::path userApplications;                 // $XDG_DATA_HOME/applications
  std::vector<std::filesystem::path> systemApplications;  // $XDG_DATA_DIRS/applications, in order
  std::filesystem::path mimeappsList;                      // $XDG_CONFIG_HOME/mimeapps.list

  // From $XDG_DATA_HOME (else ~/.local/share), $XDG_DATA_DIRS (else
  // /usr/local/share:/usr/share) and $XDG_CONFIG_HOME (else ~/.config).
  static SchemeHandlerLocations fromEnvironment();
};

struct SchemeHandlerChoice {
  std::string desktopId;            // the entry made the default ("….desktop")
  std::filesystem::path entry;      // its file
  bool installed = false;           // an installed application entry, not our own
};

// The desktop id of the installed application entry.
std::string applicationDesktopId();

SchemeHandlerChoice registerSchemeHandler(const std::string& scheme, const std::filesystem::path& executable,
                                          const SchemeHandlerLocations& locations);

}  // namespace kv
