#pragma once
// What the folder library knows of a file without opening it: its size,
// times and inode, as stat gives them.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace kv {

struct FileStamp {
  static FileStamp of(const struct stat& st);

  std::int64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;  // st_mtim
  std::uint64_t inode = 0;
  std::int64_t changedNanoseconds = 0;  // st_ctim: moves with every write, rename and metadata change

  bool operator==(const FileStamp&) const = default;
  // The newer of the two times.
  std::int64_t newestNanoseconds() const { return std::max(modifiedNanoseconds, changedNanoseconds); }
  // The same file with the same bytes, moved or renamed (a rename moves the
  // change time only).
  bool sameFileMoved(const FileStamp& other) const {
    return size == other.size && modifiedNanoseconds == other.modifiedNanoseconds && inode == other.inode;
  }
};

// A text that changes whenever the stamp does: the content version of a
// file's resource.
std::string contentVersion(const FileStamp& stamp);

}  // namespace kv
