#pragma once
// Opening files and folders below the library's root by their relative path,
// also when the whole path is longer than the system takes in one call
// (PATH_MAX): the path is then opened one folder at a time.
#include <string>
#include <string_view>

namespace kv {

// Like openat(dirFd, relative, flags) (O_CLOEXEC added); -1 with errno set.
int openBelow(int dirFd, std::string_view relative, int flags);

// A path that names an open descriptor (/proc/self/fd/N): short whatever the
// path the descriptor was opened by, for calls that only take paths.
std::string descriptorPath(int fd);

}  // namespace kv
