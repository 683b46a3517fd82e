#include "archive/CatalogFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "archive/CatalogError.h"

namespace kv {

std::filesystem::path CatalogFileLock::lockFileOf(const std::filesystem::path& catalogFile) {
  return catalogFile.string() + ".lock";
}

namespace {

// The holder's process id as it wrote it, or nothing readable.
std::string holderOf(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string id(text, static_cast<std::size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  for (char c : id) {
    if (c < '0' || c > '9') return {};
  }
  return id;
}

}  // namespace

CatalogFileLock CatalogFileLock::acquire(const std::filesystem::path& catalogFile) {
  const auto path = lockFileOf(catalogFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // A folder we may not write: the catalog cannot be written either, and
    // its open says so. A lock file that is there is still honoured.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return CatalogFileLock();
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the catalog's lock " + path.string());
  CatalogFileLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) {
      const std::string holder = holderOf(fd);
      throw CatalogError::inUse("the catalog " + catalogFile.string() + " is in use by another process" +
                                (holder.empty() ? std::string() : " (" + holder + ")") +
                                "; only one Kelvane can use it at a time");
    }
    throw std::system_error(code, std::generic_category(), "cannot lock the catalog's lock " + path.string());
  }
  // Who holds it, for the message a second process gives.
  const std::string id = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, id.data(), id.size(), 0);
  return lock;
}

CatalogFileLock::~CatalogFileLock() { release(); }

CatalogFileLock::CatalogFileLock(CatalogFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CatalogFileLock& CatalogFileLock::operator=(CatalogFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void CatalogFileLock::release() noexcept {
  if (fd_ < 0) return;
  // Closing the descriptor ends the lock; the holder's id is left, as it
  // only matters while the lock is held.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kv
