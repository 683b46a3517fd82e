#pragma once
// CatalogFileLock: one process at a time on a catalog file. Two processes
// on one catalog would reset each other's rows being copied (every open
// puts `copying` rows back to pending) and write the same temporary files
// on the share; the application's instance lock covers one user's desktop,
// not a second program (or a second user with the same data folder).
//
// The lock is an advisory `flock` on "<catalog>.lock" beside the catalog
// (created 0600), which holds the id of the process that has it. A separate
// file, because SQLite's own locks on the database are POSIX record locks,
// which any close of another descriptor of that file by this process would
// drop. The kernel releases the lock when the process ends, however it
// ends, so a crash never leaves the catalog locked.
//
// Not thread-safe; owned by the catalog. Locks are per open file: a second
// acquire in the same process fails like one from another process.
#include <filesystem>
#include <string>

namespace kv {

class CatalogFileLock {
 public:
  CatalogFileLock() = default;  // holds nothing
  // Takes the lock of `catalogFile` without waiting. Throws
  // CatalogError::inUse when another holder has it ("the catalog <file> is
  // in use by another process (<pid>); only one Kelvane can use it at a
  // time"), std::system_error when the lock file cannot be made. In a
  // folder this user may not write (where the catalog cannot be written
  // either) an existing lock file is locked for reading, and without one
  // nothing is held.
  static CatalogFileLock acquire(const std::filesystem::path& catalogFile);
  static std::filesystem::path lockFileOf(const std::filesystem::path& catalogFile);

  ~CatalogFileLock();
  CatalogFileLock(CatalogFileLock&& other) noexcept;
  CatalogFileLock& operator=(CatalogFileLock&& other) noexcept;
  CatalogFileLock(const CatalogFileLock&) = delete;
  CatalogFileLock& operator=(const CatalogFileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Lets go of the lock (the file stays).
  void release() noexcept;

 private:
  explicit CatalogFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kv
