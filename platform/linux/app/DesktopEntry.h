#pragma once
// Desktop entries as Kelvane writes them (its login item, its sign-in link
// handler): one Exec line routine for all of them, and the writing of an
// entry file.
//
// `desktopExecLine` quotes by the desktop entry rules, so that GLib
// (GDesktopAppInfo), and with it GNOME, KDE and xdg-open, run exactly the
// program and arguments given: an argument with a reserved character goes in
// double quotes with ", `, $ and \ escaped by a backslash, and every % is
// doubled (a lone % would start a field code). GLib looks the program up
// before unquoting %%, so a program whose path holds a % is started through
// env(1), whose name needs no escape. `fieldCode` ("%u") is appended as is.
// The line is the value before the key file's own escaping (GKeyFile adds
// that when the entry is written).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv {

std::string desktopExecLine(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const std::optional<std::string>& fieldCode = std::nullopt);

// One entry's keys of the [Desktop Entry] group, in the order written.
struct DesktopEntryKeys {
  std::vector<std::pair<std::string, std::string>> strings;  // Type, Name, Exec, MimeType, ...
  std::vector<std::pair<std::string, bool>> booleans;         // Terminal, NoDisplay, Hidden, ...
};

// Writes `keys` as a desktop entry at `file` (folders made as needed, the
// file replaced atomically). Throws std::runtime_error saying what failed.
void writeDesktopEntry(const std::filesystem::path& file, const DesktopEntryKeys& keys);

// Whether the desktop would run the entry at `file`: it loads as an
// application whose Exec (and TryExec) program exists, as GLib checks it.
bool desktopEntryRuns(const std::filesystem::path& file);

}  // namespace kv
