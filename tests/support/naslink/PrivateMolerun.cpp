/*
 * Makes one copy of the built helper per process in a fresh temporary folder, held by a
 * function-local static that is built on the first call, and removes the folder when static
 * objects are destroyed at normal exit.
 */
#include "tests/support/naslink/PrivateMolerun.h"

#include <stdlib.h>

#include <string>

namespace kv::test {

namespace {

// The folder of the copy; removed with the process's static objects.
struct CopyFolder {
  std::filesystem::path folder;
  std::filesystem::path helper;

  explicit CopyFolder(const std::filesystem::path& built) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-molerun-XXXXXX").string();
    // mkdtemp replaces the Xs in place, so pattern then names the folder it made.
    if (!::mkdtemp(pattern.data())) {
      throw std::filesystem::filesystem_error("cannot make a folder for molerun", pattern,
                                              std::error_code(errno, std::generic_category()));
    }
    folder = pattern;
    helper = folder / built.filename();
    std::filesystem::copy_file(built, helper);
  }
  ~CopyFolder() {
    // Errors are ignored so that removal at exit cannot throw.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

std::filesystem::path privateMolerun(const std::filesystem::path& built) {
  // If building the copy throws, the static stays uninitialised and the next call tries again.
  static const CopyFolder copy(built);
  return copy.helper;
}

}  // namespace kv::test
