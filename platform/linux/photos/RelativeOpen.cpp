#include "platform/linux/photos/RelativeOpen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kv {

int openBelow(int dirFd, std::string_view relative, int flags) {
  flags |= O_CLOEXEC;
  if (relative.size() < PATH_MAX) return ::openat(dirFd, std::string(relative).c_str(), flags);
  // One component at a time; folders on the way are not followed if they
  // are links, as the walk never follows links to folders.
  int at = dirFd;
  int owned = -1;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string part(relative.substr(start, last ? std::string_view::npos : slash - start));
    const int fd = last ? ::openat(at, part.c_str(), flags)
                        : ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    if (owned >= 0) ::close(owned);
    if (fd < 0 || last) {
      errno = error;
      return fd;
    }
    at = owned = fd;
    start = slash + 1;
  }
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace kv
