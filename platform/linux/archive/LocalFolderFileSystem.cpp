/*
 * Gives the destination interface a folder on this machine, with each destination path checked by
 * requireValidDestinationPath and then joined below a fixed root. Written files and read files are
 * thin owners of one POSIX descriptor, handed out by createExclusive and openForReading. Errors
 * become std::system_error values built by fail, which name the call and the path below the root.
 * The only state that changes after construction is the atomic no-replace flag, which
 * renameNoReplace may clear once.
 */
#include "platform/linux/archive/LocalFolderFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "archive/DestinationPath.h"

namespace kv {
namespace {

// An empty path means the root itself, shown as "." so that error messages never hold the root's
// own path.
std::string shown(const std::string& path) { return path.empty() ? std::string(".") : path; }

// The message is the call's name, a space, then the shown path; the code comes from the generic
// category, so it reads as an errno.
[[noreturn]] void fail(int code, std::string_view call, const std::string& path) {
  throw std::system_error(code, std::generic_category(), std::string(call) + " " + shown(path));
}

// Anything that is neither a regular file nor a folder, such as a symbolic link from lstat, is
// "other". The modification time is in fractional seconds: tv_sec 10 and tv_nsec 500000000 give
// 10.5.
DestinationEntryInfo infoOf(const struct stat& st) {
  DestinationEntryInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = DestinationEntryInfo::Kind::file;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = DestinationEntryInfo::Kind::folder;
  } else {
    info.kind = DestinationEntryInfo::Kind::other;
  }
  info.size = static_cast<std::int64_t>(st.st_size);
  info.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return info;
}

// Owns its descriptor. A descriptor of -1 marks the file as closed, and write and flush on a
// closed file fail with EBADF.
class LocalWritableFile final : public DestinationWritableFile {
 public:
  LocalWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0) fail(EBADF, "write", path_);
    // A short write moves on past the bytes already taken. A write of zero bytes counts as EIO so
    // the loop cannot spin forever.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, "write", path_);
      }
      if (n == 0) fail(EIO, "write", path_);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }

  void flush() override {
    if (fd_ < 0) fail(EBADF, "flush", path_);
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != ENOSYS) fail(errno, "flush", path_);
    // The pages are clean now; let them go, so that a read-back finds none.
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  }

  void close() override {
    if (fd_ < 0) return;
    // fd_ is cleared before close(2), so even a close that throws leaves the file closed, and the
    // destructor does not close the descriptor a second time.
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor whatever close answers; EINTR says only
    // that a signal came, not that data was lost.
    if (::close(fd) != 0 && errno != EINTR) fail(errno, "close", path_);
  }

 private:
  int fd_;
  std::string path_;
};

class LocalReadableFile final : public DestinationReadableFile {
 public:
  LocalReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalReadableFile() override { ::close(fd_); }

  // Returns 0 at end of file. A short count is passed straight back to the caller; only EINTR is
  // retried.
  std::size_t read(std::span<std::uint8_t> into) override {
    for (;;) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail(errno, "read", path_);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

LocalFolderFileSystem::LocalFolderFileSystem(std::filesystem::path root, Options options)
    : root_(std::move(root)), noReplaceFlag_(options.useNoReplaceFlag) {}

// The empty path gives the root itself, otherwise root/path.
std::filesystem::path LocalFolderFileSystem::full(const std::string& path) const {
  return path.empty() ? root_ : root_ / path;
}

std::unique_ptr<DestinationWritableFile> LocalFolderFileSystem::createExclusive(const std::string& path) {
  requireValidDestinationPath(path, "create");
  // O_EXCL makes an existing name fail with EEXIST, and O_NOFOLLOW refuses a final component that
  // is a symbolic link.
  const int fd = ::open(full(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno, "create", path);
  return std::make_unique<LocalWritableFile>(fd, path);
}

std::unique_ptr<DestinationReadableFile> LocalFolderFileSystem::openForReading(const std::string& path) {
  requireValidDestinationPath(path, "open");
  const int fd = ::open(full(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno, "open", path);
  // Read the disk (or the server), not what this machine kept of the file.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return std::make_unique<LocalReadableFile>(fd, path);
}

std::optional<DestinationEntryInfo> LocalFolderFileSystem::stat(const std::string& path) {
  requireValidDestinationPath(path, "stat");
  struct stat st {};
  // The root may be reached through a link the user chose; below it links
  // are never followed.
  const int rc = path.empty() ? ::stat(root_.c_str(), &st) : ::lstat(full(path).c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "stat", path);
  }
  return infoOf(st);
}

std::vector<DestinationFolderEntry> LocalFolderFileSystem::list(const std::string& path) {
  requireValidDestinationPath(path, "list");
  // As with stat, only the root may be opened through a link.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (path.empty() ? 0 : O_NOFOLLOW);
  const int fd = ::open(full(path).c_str(), flags);
  if (fd < 0) fail(errno, "list", path);
  // On success the DIR takes over the descriptor and closedir releases it; on failure the
  // descriptor is still ours and is closed here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int code = errno;
    ::close(fd);
    fail(code, "list", path);
  }
  std::vector<DestinationFolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; errno reset to 0 beforehand tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) fail(code, "list", path);
      return entries;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Information is read relative to the open folder and never through a link.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we listed
      const int code = errno;
      ::closedir(dir);
      fail(code, "list", joinDestinationPath(path, name));
    }
    entries.push_back(DestinationFolderEntry{std::string(name), infoOf(st)});
  }
}

void LocalFolderFileSystem::makeFolders(const std::string& path) {
  requireValidDestinationPath(path, "make folder");
  // The root must be there already: a share that went away leaves an empty
  // mount point (or nothing), and folders made there would fill the local disk.
  struct stat st {};
  // The root is checked with stat, which follows a link, on every call.
  if (::stat(root_.c_str(), &st) != 0) fail(errno, "make folder", "");
  if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "make folder", "");
  std::string made;
  // Components are made one at a time: "a/b/c" makes "a", then "a/b", then "a/b/c". An existing
  // name is accepted only when lstat shows a real folder, not a link to one.
  for (const auto& part : destinationPathComponents(path)) {
    made = joinDestinationPath(made, part);
    if (::mkdir(full(made).c_str(), 0755) == 0) continue;
    const int code = errno;
    if (code != EEXIST) fail(code, "make folder", made);
    if (::lstat(full(made).c_str(), &st) != 0) fail(errno, "make folder", made);
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "make folder", made);
  }
}

void LocalFolderFileSystem::rename(const std::string& from, const std::string& to) {
  requireValidDestinationPath(from, "rename");
  requireValidDestinationPath(to, "rename");
  if (::rename(full(from).c_str(), full(to).c_str()) != 0) fail(errno, "rename " + shown(from) + " to", to);
}

void LocalFolderFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  requireValidDestinationPath(from, "rename");
  requireValidDestinationPath(to, "rename");
  const auto source = full(from);
  const auto target = full(to);
  // A relaxed load is enough because the flag is only a hint. Callers racing here may each try
  // renameat2 once before one of them clears it.
  if (noReplaceFlag_.load(std::memory_order_relaxed)) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    const int code = errno;
    if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) fail(code, "rename " + shown(from) + " to", to);
    // This file system does not know the flag (FUSE mounts, some network
    // file systems).
    noReplaceFlag_.store(false, std::memory_order_relaxed);
  }
  // A second name that the file system refuses when it is taken, then the
  // first one removed: still one step as far as the target is concerned.
  if (::link(source.c_str(), target.c_str()) == 0) {
    if (::unlink(source.c_str()) != 0) fail(errno, "rename " + shown(from) + " to", to);
    return;
  }
  // These codes mean this file system will not make hard links here, so the last fallback is
  // taken.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EXDEV && errno != EMLINK) {
    fail(errno, "rename " + shown(from) + " to", to);
  }
  // Neither: check the name, then rename (a file created in between would
  // be replaced).
  struct stat st {};
  // A target that lstat finds, even a dangling link, counts as taken.
  if (::lstat(target.c_str(), &st) == 0) fail(EEXIST, "rename " + shown(from) + " to", to);
  if (errno != ENOENT) fail(errno, "rename " + shown(from) + " to", to);
  if (::rename(source.c_str(), target.c_str()) != 0) fail(errno, "rename " + shown(from) + " to", to);
}

void LocalFolderFileSystem::remove(const std::string& path) {
  requireValidDestinationPath(path, "remove");
  // The root itself is never removed.
  if (path.empty()) fail(EINVAL, "remove", path);
  if (::unlink(full(path).c_str()) != 0) fail(errno, "remove", path);
}

std::optional<std::int64_t> LocalFolderFileSystem::freeSpace() {
  struct statvfs vfs {};
  if (::statvfs(root_.c_str(), &vfs) != 0) return std::nullopt;
  // Counts the blocks open to unprivileged users: 1000 available blocks of 4096 bytes give
  // 4096000.
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::optional<std::string> LocalFolderFileSystem::volumeIdentity() {
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return std::nullopt;
  // Written as "device:inode", for example "2049:131073".
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Unlike error messages, the display name is the full root path.
std::string LocalFolderFileSystem::displayName() const { return root_.string(); }

}  // namespace kv
