#pragma once
// DestinationFileSystem: the file calls the archive makes on its destination
// (the folder on the NAS share that holds the archive), and nothing else.
// The copier, verification and the sidecar phase reach the share only
// through it; no POSIX call on a destination path is made in archive/.
//
// Implementations:
//   - a local folder (platform/linux/archive): plain POSIX calls; used by the
//     tests and benchmarks, and by a user who archives to a local or already
//     mounted disk;
//   - the SMB share over libsmbclient (platform/linux/naslink): an SMB session
//     through the tunnel's local port, no kernel or FUSE mount;
//   - DestinationFileSystemWrapper (below) forwards every call to another
//     instance, so that a test double changes only the call it is about
//     ("fail the third write with ENOSPC", "flip a byte on read-back",
//     "hang on close").
//
// Paths. Every path is relative to the destination's root: UTF-8 text whose
// components are separated by '/', with no leading '/', no empty component
// and no "." or ".." component; "" names the root itself. A path outside
// these rules is refused with EINVAL: no call ever reaches outside the root.
// Names are passed on exactly as given (no normalisation, no case folding).
//
// Errors. A failing call throws std::system_error of the generic category
// whose code is the POSIX error number and whose text names the call and the
// path below the root, never a URL, host, port, user or password. Codes with
// a meaning of their own:
//   ENOENT         the name, or a folder on its way, does not exist. For the
//                  root itself it means the destination is gone: the root is
//                  never created by this layer (a folder made then could be
//                  made on the local disk below an empty mount point).
//   EEXIST         createExclusive / renameNoReplace: the name is taken.
//   ENOSPC, EDQUOT the share is full.
//   EACCES, EPERM  not allowed.
//   ETIMEDOUT      the server did not answer within the implementation's
//                  time limit (every call that waits on a server is bounded).
//   ENOTCONN, ECONNRESET, EHOSTUNREACH, ...  the connection is lost.
//   EIO            the server failed the read or write itself.
//
// Thread safety. An instance is safe to use from any number of threads at
// once. Calls block (a network round trip; a server that stopped answering
// up to the time limit): callers run them on a file executor, never on a
// strand or an event loop thread. A file object returned by a call is used
// by one thread at a time (successive calls may come from different
// threads); its destructor closes it when it was not closed, ignoring errors.
// File objects keep what they need alive: they may outlive the call that
// opened them and the caller that awaited it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv {

struct DestinationEntryInfo {
  enum class Kind { file, folder, other };
  Kind kind = Kind::other;
  std::int64_t size = 0;  // bytes, for files
  double modified = 0;    // seconds since 1970-01-01 UTC

  bool operator==(const DestinationEntryInfo&) const = default;
};

struct DestinationFolderEntry {
  std::string name;  // one component, never "." or ".."
  DestinationEntryInfo info;

  bool operator==(const DestinationFolderEntry&) const = default;
};

// A file being written. Created empty by createExclusive.
class DestinationWritableFile {
 public:
  virtual ~DestinationWritableFile() = default;
  // Appends every byte (a short write is continued; a failed one throws).
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
  // Returns once every byte written so far is on the server's disk (a power
  // cut of the server or the machine afterwards keeps them).
  virtual void flush() = 0;
  // Closes the file. A network file system may report a failed write only
  // here, so the error is thrown; the file is closed whatever the outcome.
  virtual void close() = 0;
};

// A file being read, from its start.
class DestinationReadableFile {
 public:
  virtual ~DestinationReadableFile() = default;
  // Reads up to `into.size()` bytes; 0 at the end of the file.
  virtual std::size_t read(std::span<std::uint8_t> into) = 0;
};

class DestinationFileSystem {
 public:
  virtual ~DestinationFileSystem() = default;

  // Creates `path` as a new, empty file and opens it for writing; EEXIST
  // when anything holds the name. The folder must exist.
  virtual std::unique_ptr<DestinationWritableFile> createExclusive(const std::string& path) = 0;

  // Opens `path` for reading with no client-side cache: the bytes come from
  // the server (or the disk), never from pages kept by this machine since the
  // file was written. This is what makes a read-back a proof.
  virtual std::unique_ptr<DestinationReadableFile> openForReading(const std::string& path) = 0;

  // What holds `path`, without following symbolic links; nothing when the
  // name is free (ENOENT is not thrown). Other errors are thrown.
  virtual std::optional<DestinationEntryInfo> stat(const std::string& path) = 0;

  // The entries of the folder `path`, in no particular order.
  virtual std::vector<DestinationFolderEntry> list(const std::string& path) = 0;

  // Creates every missing folder of `path` below the root (an existing one
  // is fine). The root must exist: ENOENT otherwise.
  virtual void makeFolders(const std::string& path) = 0;

  // Renames `from` to `to`, atomically replacing a file at `to`.
  virtual void rename(const std::string& from, const std::string& to) = 0;

  // Renames `from` to `to` only when nothing is at `to` (EEXIST otherwise),
  // in one step: whatever holds `to`, whenever it appeared, is left alone.
  // (A local folder on a file system with neither a no-replace rename nor
  // hard links checks the name first and then renames.)
  virtual void renameNoReplace(const std::string& from, const std::string& to) = 0;

  // Removes the file `path`.
  virtual void remove(const std::string& path) = 0;

  // The written file `file` (made by createExclusive(`path`) on this
  // destination, `bytes` long, flushed) read back from its start: the bytes
  // come from the server (or the disk), never from pages this machine kept.
  // Where the destination can, they are read through the open file, exactly
  // `bytes` of them (on a share that saves the open, the close and the read
  // that finds the end); otherwise the file is closed (a failure of the
  // close is thrown) and opened again by its name. The reader is read to its
  // end, or dropped, before any other call on `file`.
  virtual std::unique_ptr<DestinationReadableFile> readWritten(DestinationWritableFile& file,
                                                               const std::string& path, std::int64_t bytes) {
    (void)bytes;
    file.close();
    return openForReading(path);
  }

  // Gives the written file `file` (made by createExclusive(`from`) on this
  // destination and flushed) the name `to` and closes it: as rename with
  // `replace`, as renameNoReplace without. Where the destination can, the
  // open file itself is renamed (on a share one request, where a rename by
  // name opens, renames and closes); otherwise it is closed (a failure of the
  // close is thrown) and renamed by name. Whatever the outcome the file is
  // closed; when the move fails, the file keeps the name `from`.
  virtual void moveWritten(DestinationWritableFile& file, const std::string& from, const std::string& to,
                           bool replace) {
    file.close();
    if (replace) {
      rename(from, to);
    } else {
      renameNoReplace(from, to);
    }
  }

  // Bytes free for new files below the root; nothing when unknown.
  virtual std::optional<std::int64_t> freeSpace() = 0;

  // An identity of the volume that holds the root: equal values mean it is
  // still the same volume (a share that was replaced, or an empty mount
  // point, gives another value). Nothing when the root cannot be examined.
  virtual std::optional<std::string> volumeIdentity() = 0;

  // A short text that names the destination in messages and logs. Holds no
  // secret (no password, token or tunnel address); callers still redact it.
  virtual std::string displayName() const = 0;
};

// Forwards every call to `target`; a test double derives from it and
// overrides only the calls it changes. readWritten and moveWritten are not
// forwarded: they take the base class's way (close, then openForReading or
// rename / renameNoReplace), through this object's own calls, so that a
// double that changes those calls sees every read-back and every move. A
// double that wants the target's own way overrides them to forward.
class DestinationFileSystemWrapper : public DestinationFileSystem {
 public:
  explicit DestinationFileSystemWrapper(std::shared_ptr<DestinationFileSystem> target) : target_(std::move(target)) {}

  std::unique_ptr<DestinationWritableFile> createExclusive(const std::string& path) override {
    return target_->createExclusive(path);
  }
  std::unique_ptr<DestinationReadableFile> openForReading(const std::string& path) override {
    return target_->openForReading(path);
  }
  std::optional<DestinationEntryInfo> stat(const std::string& path) override { return target_->stat(path); }
  std::vector<DestinationFolderEntry> list(const std::string& path) override { return target_->list(path); }
  void makeFolders(const std::string& path) override { target_->makeFolders(path); }
  void rename(const std::string& from, const std::string& to) override { target_->rename(from, to); }
  void renameNoReplace(const std::string& from, const std::string& to) override {
    target_->renameNoReplace(from, to);
  }
  void remove(const std::string& path) override { target_->remove(path); }
  std::optional<std::int64_t> freeSpace() override { return target_->freeSpace(); }
  std::optional<std::string> volumeIdentity() override { return target_->volumeIdentity(); }
  std::string displayName() const override { return target_->displayName(); }

  const std::shared_ptr<DestinationFileSystem>& target() const { return target_; }

 private:
  std::shared_ptr<DestinationFileSystem> target_;
};

}  // namespace kv
