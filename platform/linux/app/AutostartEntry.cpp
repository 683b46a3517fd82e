/*
 * Reads, writes and hides the XDG autostart entry that starts this executable at login, and opens
 * the folder that holds it. status finds the entry in force by reading the user's folder first and
 * then each system folder in order until one is present, then maps the parsed state to an
 * AppServiceStatus. registerService and unregisterService both go through writeUserEntry, which
 * builds the keys and hands them to writeDesktopEntry. Unregistering writes a Hidden entry instead
 * of deleting when a system-wide entry would otherwise take over.
 */
#include "platform/linux/app/AutostartEntry.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/Bundle.h"
#include "platform/linux/app/DesktopEntry.h"
#include "platform/linux/app/DesktopTexts.h"
#include "platform/linux/identity/BrowserWebAuthPresenter.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "kelvane.desktop";
constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// Pairs each GKeyFile with g_key_file_free, so every early return in readEntry releases it.
KeyFile newKeyFile() { return KeyFile(g_key_file_new(), g_key_file_free); }

// Only absolute values count. Unset, empty or relative variables give nullopt, so fromEnvironment
// falls through to its next source; XDG_CONFIG_HOME=config, for example, is ignored and HOME is
// used instead.
std::optional<fs::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return std::nullopt;
  return fs::path(v);
}

// The result of parsing one file. status maps absent and disabled to notRegistered, and malformed
// to notFound.
enum class EntryState { absent, malformed, disabled, enabled };

// Booleans of a desktop entry are exactly "true" or "false".
std::optional<bool> optionalBool(GKeyFile* kf, const char* key, bool& malformed) {
  // A missing key is nullopt and leaves malformed alone. A present key that GLib cannot read as a
  // boolean (say "yes") sets malformed, which the caller checks only after both reads.
  if (!g_key_file_has_key(kf, kGroup, key, nullptr)) return std::nullopt;
  GError* error = nullptr;
  gboolean value = g_key_file_get_boolean(kf, kGroup, key, &error);
  if (error) {
    g_error_free(error);
    malformed = true;
    return std::nullopt;
  }
  return value != FALSE;
}

// Decides in a fixed order: missing file, then an unloadable file or no [Desktop Entry] group, bad
// booleans, Hidden, wrong Type or blank Exec, X-GNOME-Autostart-enabled=false, and finally whether
// GLib would run it. So Hidden=true wins even over a broken Exec, while autostart-disabled counts
// only once Type and Exec are valid.
EntryState readEntry(const fs::path& file) {
  std::error_code ec;
  // An error from exists also reads as absent, which lets status go on to the system folders.
  if (!fs::exists(file, ec)) return EntryState::absent;
  auto kf = newKeyFile();
  GError* error = nullptr;
  if (!g_key_file_load_from_file(kf.get(), file.c_str(), G_KEY_FILE_NONE, &error)) {
    if (error) g_error_free(error);
    return EntryState::malformed;
  }
  if (!g_key_file_has_group(kf.get(), kGroup)) return EntryState::malformed;
  // Shared by both reads, so one bad boolean marks the whole entry malformed.
  bool malformed = false;
  const auto hidden = optionalBool(kf.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN, malformed);
  const auto gnomeEnabled = optionalBool(kf.get(), "X-GNOME-Autostart-enabled", malformed);
  if (malformed) return EntryState::malformed;
  // A hidden entry counts as deleted, whatever else it says.
  if (hidden.value_or(false)) return EntryState::disabled;

  // Gives an empty string for a missing key, so a missing Type or Exec fails the checks below.
  auto text = [&kf](const char* key) {
    std::string out;
    if (gchar* v = g_key_file_get_string(kf.get(), kGroup, key, nullptr)) {
      out = v;
      g_free(v);
    }
    return out;
  };
  if (text(G_KEY_FILE_DESKTOP_KEY_TYPE) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return EntryState::malformed;
  const std::string exec = text(G_KEY_FILE_DESKTOP_KEY_EXEC);
  // An Exec made only of spaces and tabs counts as blank.
  if (exec.find_first_not_of(" \t") == std::string::npos) return EntryState::malformed;
  if (!gnomeEnabled.value_or(true)) return EntryState::disabled;
  // An entry whose program is gone (a deleted build tree, an old install
  // path) starts nothing at login.
  if (!desktopEntryRuns(file)) return EntryState::malformed;
  return EntryState::enabled;
}

}  // namespace

bool launchedAsLoginItem(int argc, const char* const* argv) {
  // Starts at 1 to skip argv[0]. The flag must match a whole argument, but may sit anywhere in the
  // list.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::string_view(argv[i]) == kLoginItemFlag) return true;
  }
  return false;
}

AutostartEntry::Locations AutostartEntry::Locations::fromEnvironment() {
  Locations l;
  // XDG_CONFIG_HOME takes precedence over HOME. With neither one absolute, userFolder stays empty
  // and writeUserEntry throws.
  if (auto home = absoluteEnv("XDG_CONFIG_HOME")) {
    l.userFolder = *home / "autostart";
  } else if (auto userHome = absoluteEnv("HOME")) {
    l.userFolder = *userHome / ".config" / "autostart";
  }
  // An unset variable and an empty one both fall back to /etc/xdg.
  std::string dirs = std::getenv("XDG_CONFIG_DIRS") ? std::getenv("XDG_CONFIG_DIRS") : "";
  if (dirs.empty()) dirs = "/etc/xdg";
  std::size_t start = 0;
  // The <= lets the segment after the last colon be read. For example, "/a::b:/c" yields
  // /a/autostart and /c/autostart, skipping the empty and the relative parts. After the last
  // segment, start passes dirs.size() and the loop ends.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') l.systemFolders.push_back(fs::path(dir) / "autostart");
    start = end + 1;
  }
  return l;
}

AutostartEntry::AutostartEntry(Locations locations, fs::path executable)
    : locations_(std::move(locations)), executable_(std::move(executable)) {}

fs::path AutostartEntry::runningExecutable() {
  std::error_code ec;
  // Gives an empty path when the link cannot be read, and writeUserEntry refuses an empty path.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path AutostartEntry::userEntry() const { return locations_.userFolder / kFileName; }

AppServiceStatus AutostartEntry::status() {
  EntryState state = readEntry(userEntry());
  // A system folder is read only while nothing has been found yet. So the user's entry, even a
  // disabled or malformed one, shadows all of them.
  for (const auto& folder : locations_.systemFolders) {
    if (state != EntryState::absent) break;
    state = readEntry(folder / kFileName);
  }
  switch (state) {
    case EntryState::absent:
    case EntryState::disabled:
      return AppServiceStatus::notRegistered;
    case EntryState::malformed:
      return AppServiceStatus::notFound;
    case EntryState::enabled:
      return AppServiceStatus::enabled;
  }
  // Reached only for a value outside the enum.
  return AppServiceStatus::notFound;
}

void AutostartEntry::writeUserEntry(bool hidden) {
  if (locations_.userFolder.empty()) throw std::runtime_error("no folder for the login item: HOME is not set");
  if (executable_.empty()) throw std::runtime_error("the login item needs the application's executable");
  DesktopEntryKeys keys;
  keys.strings = {{G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION},
                  {G_KEY_FILE_DESKTOP_KEY_NAME, std::string(DesktopTexts::applicationName)},
                  {G_KEY_FILE_DESKTOP_KEY_COMMENT, std::string(DesktopTexts::applicationComment)},
                  {G_KEY_FILE_DESKTOP_KEY_EXEC, desktopExecLine(executable_, {std::string(kLoginItemFlag)})},
                  {G_KEY_FILE_DESKTOP_KEY_ICON, std::string(kBundleIdentifier)}};
  keys.booleans = {{G_KEY_FILE_DESKTOP_KEY_TERMINAL, false}};
  // Each written entry carries exactly one of the two flags: Hidden=true when hiding,
  // X-GNOME-Autostart-enabled=true otherwise.
  if (hidden) {
    keys.booleans.emplace_back(G_KEY_FILE_DESKTOP_KEY_HIDDEN, true);
  } else {
    keys.booleans.emplace_back("X-GNOME-Autostart-enabled", true);
  }
  writeDesktopEntry(userEntry(), keys);
}

void AutostartEntry::registerService() { writeUserEntry(false); }

void AutostartEntry::unregisterService() {
  // Only existence is tested, so even a malformed system entry is masked by the hidden user entry.
  for (const auto& folder : locations_.systemFolders) {
    std::error_code ec;
    if (fs::exists(folder / kFileName, ec)) {
      // Removing ours would put the entry for all users in force.
      writeUserEntry(true);
      return;
    }
  }
  std::error_code ec;
  // remove reports no error for a file that is already missing, so unregistering twice succeeds.
  fs::remove(userEntry(), ec);
  if (ec) throw std::runtime_error("could not remove the login item " + userEntry().string() + ": " + ec.message());
}

bool openLoginItemsSettings(const AutostartEntry::Locations& locations, const FolderOpener& open) {
  if (locations.userFolder.empty()) return false;
  std::error_code ec;
  // Created first, so the folder can be shown even if no entry was ever written.
  fs::create_directories(locations.userFolder, ec);
  if (ec) return false;
  // xdg-open takes a plain path as well as a URL, and a path needs no escaping.
  const std::string target = locations.userFolder.string();
  // A supplied opener alone decides the result; xdg-open is used only when none is given.
  if (open) return open(target);
  // xdg-open reports its exit later; a helper that could not be started at
  // all is reported at once (127), before the call returns.
  auto started = std::make_shared<std::atomic<bool>>(true);
  BrowserWebAuthPresenter::openWithXdgOpen(target, [started](int status) {
    if (status == 127) started->store(false);
  });
  return started->load();
}

}  // namespace kv
