#include "platform/linux/naslink/SMBShareFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "archive/DestinationPath.h"
#include "platform/linux/naslink/SMBLowLevel.h"
#include "platform/linux/naslink/SMBName.h"

namespace kv {
namespace {

bool isErrno(const std::system_error& e, int code) {
  return e.code().category() == std::generic_category() && e.code().value() == code;
}

DestinationEntryInfo infoOf(const struct stat& st) {
  DestinationEntryInfo info;
  info.kind = S_ISDIR(st.st_mode)   ? DestinationEntryInfo::Kind::folder
              : S_ISREG(st.st_mode) ? DestinationEntryInfo::Kind::file
                                    : DestinationEntryInfo::Kind::other;
  info.size = info.kind == DestinationEntryInfo::Kind::file ? static_cast<std::int64_t>(st.st_size) : 0;
  info.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return info;
}

// A file opened below libsmbclient (SMBLowLevel.h) on one connection of the
// session, by its number there; shared by the writable file and a reader of
// what it wrote. Used by one thread at a time, as the files are.
struct SMBOpenFile {
  std::shared_ptr<SMBSession> session;
  std::string path;  // below the file system's root, for error texts
  void* cli = nullptr;
  std::uint16_t fnum = 0;
  std::uint64_t connection = 0;
  bool closed = false;

  ~SMBOpenFile() {
    try {
      close();
    } catch (...) {
    }
  }

  // Runs one low-level call on the file's connection; `call` returns 0 or an
  // error number.
  template <class Call>
  void run(std::string_view name, Call call) {
    run(name, path, call);
  }
  // The same, naming `shown` in an error's text.
  template <class Call>
  void run(std::string_view name, std::string_view shown, Call call) {
    session->run(
        name, shown,
        [&](SMBCCTX*) {
          const int err = call();
          if (err != 0) {
            errno = err;
            return false;
          }
          return true;
        },
        connection);
  }

  void close() {
    if (closed) return;
    closed = true;
    run("close", [&] { return smb::LowLevel::instance().close(cli, fnum); });
  }
};

class SMBWritableFile final : public DestinationWritableFile {
 public:
  SMBWritableFile(std::shared_ptr<SMBOpenFile> open, std::size_t bufferSize)
      : open_(std::move(open)), bufferSize_(std::max<std::size_t>(bufferSize, 1)) {
    buffer_.reserve(bufferSize_);
  }

  ~SMBWritableFile() override {
    if (open_->closed) return;
    try {
      close();
    } catch (...) {
    }
  }

  void write(std::span<const std::uint8_t> bytes) override {
    if (open_->closed) {
      throw std::system_error(EBADF, std::generic_category(), "write " + open_->path + ": the file is closed");
    }
    if (buffer_.size() + bytes.size() > bufferSize_) sendBuffered(false);
    if (bytes.size() >= bufferSize_) {
      send(bytes, offset_, false);
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
  }

  void flush() override {
    if (open_->closed) {
      throw std::system_error(EBADF, std::generic_category(), "flush " + open_->path + ": the file is closed");
    }
    if (!buffer_.empty()) {
      sendBuffered(true);
    } else if (offset_ > 0 && !flushed_) {
      // Everything went out already: the last byte again, written through,
      // has the server put the whole file on its disk.
      send(std::span<const std::uint8_t>(&lastByte_, 1), offset_ - 1, true);
    }
    flushed_ = true;
  }

  void close() override {
    if (open_->closed) return;
    std::exception_ptr failure;
    try {
      sendBuffered(false);
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      open_->close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    releaseBuffer();
    if (failure) std::rethrow_exception(failure);
  }

  // The session this file was opened through.
  const std::shared_ptr<SMBSession>& session() const { return open_->session; }
  const std::shared_ptr<SMBOpenFile>& open() const { return open_; }
  // Every byte written has been sent, none since the last flush.
  bool flushed() const { return flushed_ && buffer_.empty(); }
  std::uint64_t size() const { return offset_; }

  // Renames the open file (`to` in the server's form) and closes it; the
  // file is closed whatever the outcome. A failure to close after the
  // rename is not one of the move: the file is at its name, complete (it was
  // flushed), and the server lets the handle go with the connection.
  void renameAndClose(const std::string& to, const std::string& shownTo, bool replace) {
    if (open_->closed) {
      throw std::system_error(EBADF, std::generic_category(), "rename " + open_->path + ": the file is closed");
    }
    std::exception_ptr failure;
    try {
      sendBuffered(false);
      open_->run("rename", open_->path + " -> " + shownTo,
                 [&] { return smb::LowLevel::instance().renameOpen(open_->cli, open_->fnum, to, replace); });
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      open_->close();
    } catch (...) {
    }
    releaseBuffer();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  void sendBuffered(bool writeThrough) {
    if (buffer_.empty()) return;
    send(buffer_, offset_, writeThrough);
    buffer_.clear();
  }

  void releaseBuffer() {
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

  // Writes `bytes` at `at`; with `writeThrough` the server answers once the
  // file is on its disk (the flush the server makes for a flush request).
  void send(std::span<const std::uint8_t> bytes, std::uint64_t at, bool writeThrough) {
    flushed_ = false;
    open_->run("write", [&] {
      return smb::LowLevel::instance().write(open_->cli, open_->fnum, writeThrough, bytes.data(), at, bytes.size());
    });
    const std::uint64_t end = at + bytes.size();
    if (end > offset_ && !bytes.empty()) {
      offset_ = end;
      lastByte_ = bytes.back();
    }
  }

  std::shared_ptr<SMBOpenFile> open_;
  std::size_t bufferSize_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t offset_ = 0;   // bytes sent so far
  std::uint8_t lastByte_ = 0;  // the last of them
  bool flushed_ = false;       // nothing was sent since the last flush
};

// A file read in pieces of at most `readAhead` bytes: a caller that asks
// for a whole piece gets it straight into its own buffer, smaller reads are
// served from a buffer made once per file and never cleared (every byte
// handed out has been read into it first).
class ReadAheadFile : public DestinationReadableFile {
 public:
  std::size_t read(std::span<std::uint8_t> into) final {
    if (into.empty()) return 0;
    if (at_ == filled_) {
      const std::size_t piece = std::min(nextPiece(), readAhead_);
      if (piece == 0) return 0;
      if (into.size() >= piece) return fill(into.first(piece));
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(readAhead_);
      filled_ = fill(std::span<std::uint8_t>(buffer_.get(), piece));
      at_ = 0;
      if (filled_ == 0) return 0;
    }
    const std::size_t n = std::min(into.size(), filled_ - at_);
    std::memcpy(into.data(), buffer_.get() + at_, n);
    at_ += n;
    return n;
  }

 protected:
  explicit ReadAheadFile(std::size_t readAhead) : readAhead_(std::max<std::size_t>(readAhead, 1)) {}

  // The most the next piece may hold; 0 once the file has ended.
  virtual std::size_t nextPiece() const = 0;
  // Reads up to `into.size()` bytes of the file's next ones; returns how many.
  virtual std::size_t fill(std::span<std::uint8_t> into) = 0;

 private:
  const std::size_t readAhead_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // readAhead_ bytes once the first small read needs it
  std::size_t filled_ = 0;                  // bytes of buffer_ read from the file
  std::size_t at_ = 0;                      // bytes of those handed out
};

// What a copy wrote, read back through its own open file: exactly the bytes
// written, from the server (libsmbclient keeps no cache). Nobody else can
// have written to the file meanwhile (nobody else may open it while it is
// open), so its size is the one written and no read to find the end is
// needed.
class SMBWrittenFileReader final : public ReadAheadFile {
 public:
  SMBWrittenFileReader(std::shared_ptr<SMBOpenFile> open, std::uint64_t size, std::size_t readAhead)
      : ReadAheadFile(readAhead), open_(std::move(open)), size_(size) {}

 private:
  std::size_t nextPiece() const override {
    return static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset_, SIZE_MAX));
  }

  // Reads `into.size()` bytes at offset_; fewer only when the file is
  // shorter than what was written (then the read-back ends there).
  std::size_t fill(std::span<std::uint8_t> into) override {
    std::size_t got = 0;
    open_->run("read", [&] {
      return smb::LowLevel::instance().read(open_->cli, open_->fnum, into.data(), offset_, into.size(), &got);
    });
    got = std::min(got, into.size());
    offset_ = got < into.size() ? size_ : offset_ + got;
    return got;
  }

  std::shared_ptr<SMBOpenFile> open_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;  // bytes of the file read so far
};

class SMBReadableFile final : public ReadAheadFile {
 public:
  SMBReadableFile(std::shared_ptr<SMBSession> session, std::string path, SMBCFILE* file, std::uint64_t connection,
                  std::size_t readAhead)
      : ReadAheadFile(readAhead),
        session_(std::move(session)),
        path_(std::move(path)),
        file_(file),
        connection_(connection) {}

  ~SMBReadableFile() override {
    try {
      session_->run(
          "close", path_, [file = file_](SMBCCTX* ctx) { return smbc_getFunctionClose(ctx)(ctx, file) == 0; },
          connection_);
    } catch (...) {
    }
  }

 private:
  std::size_t nextPiece() const override { return ended_ ? 0 : SIZE_MAX; }

  // Reads until `into` is full or the file ends; returns the bytes read.
  std::size_t fill(std::span<std::uint8_t> into) override {
    const std::size_t want = into.size();
    std::size_t got = 0;
    session_->run(
        "read", path_,
        [&](SMBCCTX* ctx) {
          while (got < want) {
            const ssize_t n = smbc_getFunctionRead(ctx)(ctx, file_, into.data() + got, want - got);
            if (n < 0) return false;
            if (n == 0) {
              ended_ = true;
              break;
            }
            got += static_cast<std::size_t>(n);
            // The library reads until it has all it was asked for or the file
            // ends: a short read is the end.
            if (got < want) {
              ended_ = true;
              break;
            }
          }
          return true;
        },
        connection_);
    return got;
  }

  std::shared_ptr<SMBSession> session_;
  std::string path_;
  SMBCFILE* file_;
  std::uint64_t connection_;
  bool ended_ = false;
};

}  // namespace

SMBShareFileSystem::SMBShareFileSystem(std::shared_ptr<SMBSession> session, std::string root)
    : SMBShareFileSystem(std::move(session), std::move(root), Options{}) {}

SMBShareFileSystem::SMBShareFileSystem(std::shared_ptr<SMBSession> session, std::string root, Options options)
    : session_(std::move(session)), root_(std::move(root)), options_(options) {
  requireValidDestinationPath(root_, "root");
  rootComponents_ = destinationPathComponents(root_);
}

std::string SMBShareFileSystem::urlOf(const std::string& path) const {
  auto components = rootComponents_;
  for (auto& c : destinationPathComponents(path)) components.push_back(std::move(c));
  return session_->urlOf(components);
}

std::string SMBShareFileSystem::serverPathOf(const std::string& path) const {
  std::string joined;
  auto add = [&](const std::string& component) {
    if (!joined.empty()) joined += '\\';
    joined += smbWireName(component);
  };
  for (const auto& c : rootComponents_) add(c);
  for (const auto& c : destinationPathComponents(path)) add(c);
  return joined;
}

std::unique_ptr<DestinationWritableFile> SMBShareFileSystem::createExclusive(const std::string& path) {
  requireValidDestinationPath(path, "createExclusive");
  if (path.empty()) throw std::system_error(EEXIST, std::generic_category(), "create .: the root is a folder");
  const std::string serverPath = serverPathOf(path);
  auto open = std::make_shared<SMBOpenFile>();
  open->session = session_;
  open->path = path;
  open->closed = true;  // until the server has opened it
  try {
    open->connection = session_->run("create", path, [&](SMBCCTX* ctx) {
      const auto client = SMBSession::client(ctx);
      const int err =
          client ? smb::LowLevel::instance().createExclusive(client->cli, serverPath, &open->fnum) : ENOTSUP;
      if (err != 0) {
        errno = err;
        return false;
      }
      open->cli = client->cli;
      open->closed = false;
      return true;
    });
  } catch (const std::system_error& e) {
    // The server answers a folder at the name with "is a directory": the
    // name is taken all the same.
    if (isErrno(e, EISDIR)) throw std::system_error(EEXIST, std::generic_category(), "create " + path + ": a folder holds the name");
    throw;
  }
  return std::make_unique<SMBWritableFile>(std::move(open), options_.writeBuffer);
}

std::unique_ptr<DestinationReadableFile> SMBShareFileSystem::readWritten(DestinationWritableFile& file,
                                                                         const std::string& path,
                                                                         std::int64_t bytes) {
  auto* ours = dynamic_cast<SMBWritableFile*>(&file);
  if (ours == nullptr || ours->session() != session_ || ours->open()->closed || !ours->flushed() ||
      ours->size() != static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0))) {
    return DestinationFileSystem::readWritten(file, path, bytes);
  }
  return std::make_unique<SMBWrittenFileReader>(ours->open(), ours->size(), options_.readAhead);
}

void SMBShareFileSystem::moveWritten(DestinationWritableFile& file, const std::string& from, const std::string& to,
                                     bool replace) {
  requireValidDestinationPath(from, "rename");
  requireValidDestinationPath(to, "rename");
  auto* ours = dynamic_cast<SMBWritableFile*>(&file);
  if (ours == nullptr || ours->session() != session_ || ours->open()->closed) {
    DestinationFileSystem::moveWritten(file, from, to, replace);
    return;
  }
  ours->renameAndClose(serverPathOf(to), to, replace);
}

std::unique_ptr<DestinationReadableFile> SMBShareFileSystem::openForReading(const std::string& path) {
  requireValidDestinationPath(path, "openForReading");
  const std::string url = urlOf(path);
  SMBCFILE* file = nullptr;
  const auto connection = session_->run("open", path, [&](SMBCCTX* ctx) {
    file = smbc_getFunctionOpen(ctx)(ctx, url.c_str(), O_RDONLY, 0);
    return file != nullptr;
  });
  return std::make_unique<SMBReadableFile>(session_, path, file, connection, options_.readAhead);
}

std::optional<DestinationEntryInfo> SMBShareFileSystem::stat(const std::string& path) {
  requireValidDestinationPath(path, "stat");
  const std::string url = urlOf(path);
  struct stat st {};
  try {
    session_->run("stat", path,
                  [&](SMBCCTX* ctx) { return smbc_getFunctionStat(ctx)(ctx, url.c_str(), &st) == 0; });
  } catch (const std::system_error& e) {
    if (isErrno(e, ENOENT)) return std::nullopt;
    throw;
  }
  return infoOf(st);
}

std::vector<DestinationFolderEntry> SMBShareFileSystem::list(const std::string& path) {
  requireValidDestinationPath(path, "list");
  const std::string url = urlOf(path);
  std::vector<DestinationFolderEntry> entries;
  session_->run("list", path, [&](SMBCCTX* ctx) {
    entries.clear();
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
    if (dir == nullptr) return false;
    for (;;) {
      struct stat st {};
      errno = 0;
      const libsmb_file_info* e = smbc_getFunctionReaddirPlus2(ctx)(ctx, dir, &st);
      if (e == nullptr) break;
      const std::string_view name = e->name ? e->name : "";
      if (name.empty() || name == "." || name == "..") continue;
      entries.push_back({smbNameFromWire(name), infoOf(st)});
    }
    const int readError = errno;
    smbc_getFunctionClosedir(ctx)(ctx, dir);
    if (readError != 0 && readError != ENOENT) {
      errno = readError;
      return false;
    }
    return true;
  });
  return entries;
}

void SMBShareFileSystem::makeFolders(const std::string& path) {
  requireValidDestinationPath(path, "makeFolders");
  if (auto info = stat(path)) {
    if (info->kind == DestinationEntryInfo::Kind::folder) return;
    throw std::system_error(path.empty() ? ENOENT : ENOTDIR, std::generic_category(),
                            "makeFolders " + (path.empty() ? std::string(".") : path) + ": not a folder");
  }
  if (path.empty()) throw std::system_error(ENOENT, std::generic_category(), "makeFolders .: the root is missing");
  std::string prefix;
  for (const auto& component : destinationPathComponents(path)) {
    prefix = joinDestinationPath(prefix, component);
    const std::string url = urlOf(prefix);
    try {
      session_->run("mkdir", prefix, [&](SMBCCTX* ctx) { return smbc_getFunctionMkdir(ctx)(ctx, url.c_str(), 0755) == 0; });
    } catch (const std::system_error& e) {
      if (!isErrno(e, EEXIST)) throw;
      const auto info = stat(prefix);
      if (!info || info->kind != DestinationEntryInfo::Kind::folder) {
        throw std::system_error(ENOTDIR, std::generic_category(), "mkdir " + prefix + ": not a folder");
      }
    }
  }
}

void SMBShareFileSystem::rename(const std::string& from, const std::string& to) {
  requireValidDestinationPath(from, "rename");
  requireValidDestinationPath(to, "rename");
  move(from, to, true);
}

void SMBShareFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  requireValidDestinationPath(from, "renameNoReplace");
  requireValidDestinationPath(to, "renameNoReplace");
  move(from, to, false);
}

void SMBShareFileSystem::move(const std::string& from, const std::string& to, bool replace) {
  const std::string a = serverPathOf(from), b = serverPathOf(to);
  session_->run("rename", from + " -> " + to, [&](SMBCCTX* ctx) {
    const auto client = SMBSession::client(ctx);
    const int err = client ? smb::LowLevel::instance().rename(client->cli, a, b, replace) : ENOTSUP;
    if (err != 0) {
      errno = err;
      return false;
    }
    return true;
  });
}

void SMBShareFileSystem::remove(const std::string& path) {
  requireValidDestinationPath(path, "remove");
  // The server's unlink also removes an empty folder; a folder is never
  // removed as a file.
  if (auto info = stat(path); info && info->kind == DestinationEntryInfo::Kind::folder) {
    throw std::system_error(EISDIR, std::generic_category(), "remove " + (path.empty() ? std::string(".") : path) + ": a folder");
  }
  const std::string url = urlOf(path);
  session_->run("remove", path, [&](SMBCCTX* ctx) { return smbc_getFunctionUnlink(ctx)(ctx, url.c_str()) == 0; });
}

std::optional<std::int64_t> SMBShareFileSystem::freeSpace() {
  std::string url = urlOf("");
  struct statvfs st {};
  try {
    session_->run("statvfs", "", [&](SMBCCTX* ctx) {
      return smbc_getFunctionStatVFS(ctx)(ctx, url.data(), &st) == 0;
    });
  } catch (const std::system_error& e) {
    if (isErrno(e, ENOSYS) || isErrno(e, ENOTSUP) || isErrno(e, EINVAL)) return std::nullopt;
    throw;
  }
  const auto unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  if (unit == 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(unit);
}

std::optional<std::string> SMBShareFileSystem::volumeIdentity() {
  const std::string url = urlOf("");
  struct stat st {};
  try {
    session_->run("stat", "", [&](SMBCCTX* ctx) { return smbc_getFunctionStat(ctx)(ctx, url.c_str(), &st) == 0; });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  char text[64];
  std::snprintf(text, sizeof text, "smb:%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return std::string(text);
}

std::string SMBShareFileSystem::displayName() const {
  return root_.empty() ? session_->url().share : session_->url().share + "/" + root_;
}

}  // namespace kv
