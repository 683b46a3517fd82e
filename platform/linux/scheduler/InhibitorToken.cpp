#include "platform/linux/scheduler/InhibitorToken.h"

#include <unistd.h>

#include <cerrno>

#include "platform/linux/scheduler/PowerLogTexts.h"

namespace kv {

InhibitorToken::InhibitorToken(std::optional<int> fd, Releaser releaser, Logger powerLog)
    : fd_(fd), releaser_(std::move(releaser)), log_(std::move(powerLog)) {}

InhibitorToken::~InhibitorToken() { release(); }

void InhibitorToken::release() {
  std::optional<int> fd;
  {
    std::lock_guard lk(mu_);
    fd.swap(fd_);
  }
  if (!fd) return;
  if (int r = releaser_(*fd); r != 0) log_.error(PowerLogTexts::inhibitReleaseFailed, pub(r));
}

int InhibitorToken::closeDescriptor(int fd) {
  // close(2) frees the number even when it reports an error, so it is never
  // tried again.
  return ::close(fd) == 0 ? 0 : -errno;
}

}  // namespace kv
