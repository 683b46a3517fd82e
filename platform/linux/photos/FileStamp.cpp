/*
 * Builds file stamps from stat results and turns them into content-version texts.
 */
#include "platform/linux/photos/FileStamp.h"

#include <cstdio>

namespace kv {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  return FileStamp{static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), static_cast<std::uint64_t>(st.st_ino),
                   nanoseconds(st.st_ctim)};
}

std::string contentVersion(const FileStamp& stamp) {
  // Four hex fields of at most 16 digits each plus three dashes take 67 characters, so 96 always
  // fits; a size of 255 gives a first field of ff.
  char text[96];
  std::snprintf(text, sizeof text, "%llx-%llx-%llx-%llx", static_cast<unsigned long long>(stamp.size),
                static_cast<unsigned long long>(stamp.modifiedNanoseconds),
                static_cast<unsigned long long>(stamp.changedNanoseconds), static_cast<unsigned long long>(stamp.inode));
  return text;
}

}  // namespace kv
