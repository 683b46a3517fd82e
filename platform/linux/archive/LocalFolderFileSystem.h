#pragma once
// LocalFolderFileSystem: the destination as a folder of this machine's file
// system (a local disk, or a share the system has already mounted), reached
// with plain POSIX calls. Used by the tests and the benchmarks, and by a user
// who archives to such a folder.
//
// Every path is joined below `root` after the destination path rules
// (requireValidDestinationPath: EINVAL otherwise). The root is never created
// here: when it is missing every call fails with ENOENT (stat of "" gives
// nothing), so an unmounted share cannot be filled in on the local disk.
//
//   createExclusive  open(O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC), mode 0644
//   write            write(2) until every byte is written (EINTR retried)
//   flush            fsync(2); EINVAL and ENOSYS (a file system that cannot
//                    flush a plain file) are taken as done
//   close            close(2); the descriptor is gone whatever it answers
//   openForReading   open(O_NOFOLLOW), then posix_fadvise(POSIX_FADV_DONTNEED)
//                    so that pages this machine still holds of a file just
//                    written are dropped and the read comes from the disk or
//                    the server
//   stat             lstat(2): a symbolic link is "other", never followed
//   list             the folder's entries with lstat information
//   makeFolders      mkdir(2) of every missing component below the root, 0755
//   rename           rename(2)
//   renameNoReplace  renameat2(RENAME_NOREPLACE); where the file system does
//                    not know the flag (EINVAL, ENOSYS, EOPNOTSUPP: FUSE and
//                    some network file systems), lstat of the target, then
//                    rename(2) (the window of the fallback is documented in
//                    DestinationFileSystem.h)
//   remove           unlink(2)
//   freeSpace        statvfs(2) of the root: blocks available to us
//   volumeIdentity   the root's st_dev and inode: another mount, or another
//                    folder made in the root's place, gives another identity
//
// Errors are std::system_error of the generic category naming the call and
// the path below the root ("." for the root), never the root's own path.
// Thread-safe: the object holds nothing but its root and a flag.
#include <atomic>
#include <filesystem>

#include "archive/DestinationFileSystem.h"

namespace kv {

class LocalFolderFileSystem final : public DestinationFileSystem {
 public:
  struct Options {
    // Off: renameNoReplace always takes the check-then-rename fallback (for
    // the tests of that fallback).
    bool useNoReplaceFlag = true;
  };

  explicit LocalFolderFileSystem(std::filesystem::path root) : LocalFolderFileSystem(std::move(root), Options{}) {}
  LocalFolderFileSystem(std::filesystem::path root, Options options);

  const std::filesystem::path& root() const { return root_; }

  std::unique_ptr<DestinationWritableFile> createExclusive(const std::string& path) override;
  std::unique_ptr<DestinationReadableFile> openForReading(const std::string& path) override;
  std::optional<DestinationEntryInfo> stat(const std::string& path) override;
  std::vector<DestinationFolderEntry> list(const std::string& path) override;
  void makeFolders(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void renameNoReplace(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  std::optional<std::int64_t> freeSpace() override;
  std::optional<std::string> volumeIdentity() override;
  std::string displayName() const override;

 private:
  std::filesystem::path full(const std::string& path) const;

  const std::filesystem::path root_;
  // Cleared once the file system has refused the no-replace flag.
  std::atomic<bool> noReplaceFlag_;
};

}  // namespace kv
