/*
 * Creates a folder and then narrows the permissions on it and everything below it, gathering each
 * failure as a sentence instead of throwing. The walk reads each entry's own status with
 * symlink_status, so links are never followed, and only directories and regular files are changed.
 */
#include "app/composition/PrivateFolder.h"

#include <sys/stat.h>

#include <system_error>

namespace kv {

namespace fs = std::filesystem;

namespace {

// Closes one entry (not a link) to other users; a problem when it cannot.
void close(const fs::path& path, mode_t mode, std::vector<std::string>& problems) {
  struct stat st {};
  // An entry that cannot be read, or that is a link, is skipped without a problem being recorded.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // The mask keeps setuid, setgid and sticky bits, so 0600 is left alone but 04700 is rewritten to
  // 0700.
  if ((st.st_mode & 07777) == mode) return;
  if (::chmod(path.c_str(), mode) != 0) {
    problems.push_back("could not make " + path.string() + " private: " + std::generic_category().message(errno));
  }
}

}  // namespace

std::vector<std::string> makePrivateFolder(const fs::path& folder) {
  std::vector<std::string> problems;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Uses symlink_status, so a link named like the folder is refused rather than followed.
  if (ec || !fs::is_directory(fs::symlink_status(folder, ec))) {
    problems.push_back("could not make the folder " + folder.string() + (ec ? ": " + ec.message() : ""));
    return problems;
  }
  close(folder, 0700, problems);
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      close(it->path(), 0700, problems);
    } else if (fs::is_regular_file(status)) {
      close(it->path(), 0600, problems);
    }
  }
  if (ec) problems.push_back("could not look through " + folder.string() + ": " + ec.message());
  return problems;
}

}  // namespace kv
