#pragma once
// The login item on Linux: an XDG autostart entry "kelvane.desktop" in
// $XDG_CONFIG_HOME/autostart (by default ~/.config/autostart) whose command
// starts this executable with "--login-item" (quoted as DesktopEntry.h
// says), so that a launch at login can tell itself apart; it carries the
// application's icon.
//
// `status` reads the entry that is in force each time: the user's, or else
// one installed for all users in an $XDG_CONFIG_DIRS autostart folder (by
// default /etc/xdg/autostart). No entry, Hidden=true or
// X-GNOME-Autostart-enabled=false read as notRegistered; an entry that cannot
// be read as a desktop entry of an application with a command, or whose
// program does not exist (a deleted build tree, an old install path: the
// desktop would start nothing), reads as notFound; any other as enabled.
// requiresApproval never occurs.
//
// `registerService` writes the user's entry (atomically, replacing what was
// there). `unregisterService` removes it, or, where an entry for all users
// would then be in force, writes one with Hidden=true in its place. Both
// throw std::runtime_error saying what failed.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/loginitem/AppServiceRegistering.h"

namespace kv {

inline constexpr std::string_view kLoginItemFlag = "--login-item";

// Whether the process was started by its login item: `argv` (as main gets
// it, argv[0] first) carries kLoginItemFlag.
bool launchedAsLoginItem(int argc, const char* const* argv);

class AutostartEntry final : public AppServiceRegistering {
 public:
  struct Locations {
    std::filesystem::path userFolder;                  // where the user's entry goes
    std::vector<std::filesystem::path> systemFolders;  // entries for all users, first wins

    // From $XDG_CONFIG_HOME (else $HOME/.config) and $XDG_CONFIG_DIRS (else
    // /etc/xdg), as the desktop reads them; relative values are ignored.
    static Locations fromEnvironment();
  };

  AutostartEntry(Locations locations, std::filesystem::path executable);

  // The executable of this process (/proc/self/exe).
  static std::filesystem::path runningExecutable();

  AppServiceStatus status() override;
  void registerService() override;
  void unregisterService() override;

  std::filesystem::path userEntry() const;
  const Locations& locations() const { return locations_; }

 private:
  void writeUserEntry(bool hidden);

  Locations locations_;
  std::filesystem::path executable_;
};

// The composition's "open the Login Items settings": shows the user's
// autostart folder (made if missing) with `open` (xdg-open by default), where
// the desktop's file manager or startup settings take over. False when it
// could not be opened.
using FolderOpener = std::function<bool(const std::string& path)>;
bool openLoginItemsSettings(const AutostartEntry::Locations& locations, const FolderOpener& open = {});

}  // namespace kv
