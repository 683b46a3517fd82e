/*
 * Makes an application entry the user's default for a URL scheme. It finds the XDG folders from
 * the environment, uses the installed entry only when it is the first one found and lists the
 * scheme's MIME type, and otherwise writes a hidden entry of its own. It then puts the chosen id
 * first in mimeapps.list with GLib key files. Every file problem is thrown as std::runtime_error.
 */
#include "platform/linux/app/SchemeHandler.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/Bundle.h"
#include "platform/linux/app/DesktopEntry.h"
#include "platform/linux/app/DesktopTexts.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultsGroup = "Default Applications";

// An unset variable and an empty one both give an empty string.
std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An absolute folder from the environment, or `fallback` under HOME.
fs::path folderFrom(const char* name, const char* fallbackUnderHome) {
  // Relative values are ignored, as the XDG rules require: with XDG_DATA_HOME unset or relative
  // and HOME=/home/u, ".local/share" gives /home/u/.local/share. Without an absolute HOME the
  // result is an empty path, which callers treat as "no folder".
  const std::string v = environment(name);
  if (!v.empty() && v.front() == '/') return fs::path(v);
  const std::string home = environment("HOME");
  if (home.empty() || home.front() != '/') return {};
  return fs::path(home) / fallbackUnderHome;
}

// Whether the installed entry at `file` runs and lists `mimeType`.
bool handles(const fs::path& file, const std::string& mimeType) {
  // The GIO object is released by unique_ptr; it is null when GIO does not load the file as an
  // application entry, and that counts as not handling the type.
  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(g_desktop_app_info_new_from_filename(file.c_str()),
                                                                   g_object_unref);
  if (!info) return false;
  const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info.get()));
  for (auto t = types; t && *t; ++t) {
    if (mimeType == *t) return true;
  }
  return false;
}

void makeDefault(const fs::path& mimeappsList, const std::string& mimeType, const std::string& desktopId) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf(g_key_file_new(), g_key_file_free);
  GError* error = nullptr;
  // Comments are kept so that the rewritten file keeps the user's notes.
  if (!g_key_file_load_from_file(kf.get(), mimeappsList.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
    // A missing file is started afresh; an unreadable one is not overwritten.
    const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    const std::string why = error->message;
    g_clear_error(&error);
    if (!missing) throw std::runtime_error("could not read " + mimeappsList.string() + ": " + why);
  }
  // The new list starts with our id, followed by the old handlers in their old order, without our
  // id and without empty items: "a.desktop;kv.desktop;" becomes "kv.desktop;a.desktop;".
  std::vector<std::string> handlers{desktopId};
  gsize count = 0;
  bool alreadyFirst = false;
  // Null when the group or key is absent, and then only our id is written.
  if (gchar** old = g_key_file_get_string_list(kf.get(), kDefaultsGroup, mimeType.c_str(), &count, nullptr)) {
    alreadyFirst = count > 0 && desktopId == old[0];
    for (gsize i = 0; i < count; ++i) {
      if (desktopId != old[i] && *old[i]) handlers.emplace_back(old[i]);
    }
    g_strfreev(old);
  }
  // The user's file is left as it is when it already says so.
  if (alreadyFirst) return;
  std::vector<const gchar*> list;
  for (const auto& h : handlers) list.push_back(h.c_str());
  g_key_file_set_string_list(kf.get(), kDefaultsGroup, mimeType.c_str(), list.data(), list.size());
  std::error_code ec;
  // An error here is not checked; a folder that could not be made shows up as the save error
  // below.
  fs::create_directories(mimeappsList.parent_path(), ec);
  if (!g_key_file_save_to_file(kf.get(), mimeappsList.c_str(), &error)) {
    const std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("could not write " + mimeappsList.string() + ": " + why);
  }
}

}  // namespace

SchemeHandlerLocations SchemeHandlerLocations::fromEnvironment() {
  SchemeHandlerLocations l;
  // The user folder stays empty when neither XDG_DATA_HOME nor HOME is absolute.
  if (auto data = folderFrom("XDG_DATA_HOME", ".local/share"); !data.empty()) l.userApplications = data / "applications";
  std::string dirs = environment("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // Using <= also handles the piece after the last colon. "/usr/share::rel:/opt/share" gives
  // /usr/share/applications and /opt/share/applications, because empty and relative pieces are
  // skipped.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') l.systemApplications.push_back(fs::path(dir) / "applications");
    start = end + 1;
  }
  if (auto config = folderFrom("XDG_CONFIG_HOME", ".config"); !config.empty()) l.mimeappsList = config / "mimeapps.list";
  return l;
}

std::string applicationDesktopId() { return std::string(kBundleIdentifier) + ".desktop"; }

SchemeHandlerChoice registerSchemeHandler(const std::string& scheme, const fs::path& executable,
                                          const SchemeHandlerLocations& locations) {
  // Checked first, so nothing is written when the default cannot be recorded.
  if (locations.mimeappsList.empty()) throw std::runtime_error("no folder for mimeapps.list: HOME is not set");
  const std::string mimeType = "x-scheme-handler/" + scheme;
  SchemeHandlerChoice choice;
  // The user's own applications folder comes first, as the desktop reads it.
  std::vector<fs::path> folders;
  if (!locations.userApplications.empty()) folders.push_back(locations.userApplications);
  folders.insert(folders.end(), locations.systemApplications.begin(), locations.systemApplications.end());
  for (const auto& folder : folders) {
    const fs::path file = folder / applicationDesktopId();
    std::error_code ec;
    // Folders with no entry of that id are passed over; an error on exists also counts as absent.
    if (!fs::exists(file, ec)) continue;
    // The first entry with that id hides the ones after it.
    if (handles(file, mimeType)) choice = {applicationDesktopId(), file, true};
    // The search stops at the first entry found even when it does not list the type. That hidden
    // installed entry then leads to our own entry below.
    break;
  }
  if (!choice.installed) {
    if (locations.userApplications.empty()) throw std::runtime_error("no folder for the link handler: HOME is not set");
    // Our own entry has a separate id, so it never clashes with the installed one. NoDisplay keeps
    // it out of menus, and %u passes the link to --callback.
    choice.desktopId = std::string(kBundleIdentifier) + ".auth-callback.desktop";
    choice.entry = locations.userApplications / choice.desktopId;
    writeDesktopEntry(choice.entry, {{{"Type", "Application"},
                                      {"Name", std::string(DesktopTexts::linkHandlerName)},
                                      {"Exec", desktopExecLine(executable, {"--callback"}, "%u")},
                                      {"Icon", std::string(kBundleIdentifier)},
                                      {"MimeType", mimeType + ";"}},
                                     {{"NoDisplay", true}, {"Terminal", false}}});
  }
  makeDefault(locations.mimeappsList, mimeType, choice.desktopId);
  return choice;
}

}  // namespace kv
