/*
 * Builds quoted Exec lines, writes desktop entry files through GKeyFile, and asks GLib whether an
 * entry would launch. quoted escapes each word and desktopExecLine joins the words into one line.
 * writeDesktopEntry serialises a key list and replaces the file, and desktopEntryRuns loads the
 * file as a GDesktopAppInfo.
 */
#include "platform/linux/app/DesktopEntry.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <memory>
#include <stdexcept>
#include <system_error>

namespace kv {

namespace fs = std::filesystem;

namespace {

// Characters that make an argument need quotes (the desktop entry rules'
// reserved characters, and white space).
bool needsQuotes(const std::string& arg) {
  // An empty argument is quoted, since unquoted it would vanish from the line.
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
}

// For example, 50% off becomes "50%% off" (quoted for the space, % doubled), while abc%x stays
// unquoted as abc%%x.
std::string quoted(const std::string& arg) {
  std::string out;
  const bool quote = needsQuotes(arg);
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

}  // namespace

std::string desktopExecLine(const fs::path& program, const std::vector<std::string>& arguments,
                            const std::optional<std::string>& fieldCode) {
  std::string line;
  // Looks for % in the native path; when one is found, env becomes the program GLib looks up.
  if (program.native().find('%') != std::string::npos) line = "env ";
  line += quoted(program.string());
  for (const auto& arg : arguments) line += " " + quoted(arg);
  if (fieldCode) line += " " + *fieldCode;
  return line;
}

void writeDesktopEntry(const fs::path& file, const DesktopEntryKeys& keys) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf(g_key_file_new(), g_key_file_free);
  for (const auto& [key, value] : keys.strings) {
    g_key_file_set_string(kf.get(), G_KEY_FILE_DESKTOP_GROUP, key.c_str(), value.c_str());
  }
  for (const auto& [key, value] : keys.booleans) {
    g_key_file_set_boolean(kf.get(), G_KEY_FILE_DESKTOP_GROUP, key.c_str(), value ? TRUE : FALSE);
  }
  std::error_code ec;
  // Runs before the data is serialised, so a failure here leaves nothing written.
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("could not make the folder " + file.parent_path().string() + ": " + ec.message());
  gsize length = 0;
  gchar* data = g_key_file_to_data(kf.get(), &length, nullptr);
  GError* error = nullptr;
  // G_FILE_SET_CONTENTS_CONSISTENT writes to a temporary file and renames it over the target, so
  // readers see either the old entry or the new one. Mode 0644 is given to the new file.
  const bool saved = g_file_set_contents_full(file.c_str(), data, static_cast<gssize>(length),
                                              G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error);
  g_free(data);
  if (!saved) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("could not write " + file.string() + ": " + why);
  }
}

bool desktopEntryRuns(const fs::path& file) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  // Null means GLib rejected the entry (not an application, or its program is missing). The object
  // itself is not needed.
  if (!info) return false;
  g_object_unref(info);
  return true;
}

}  // namespace kv
