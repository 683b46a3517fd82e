#pragma once
// SMBShareFileSystem: the destination file system on an SMB share, through an
// SMBSession (libsmbclient in this process), rooted at a folder of the share.
//
// - Paths follow the destination rules (DestinationPath.h); each component is
//   sent as its SMB name (SMBName.h: the characters SMB names cannot hold go
//   as their private-range stand-ins) and percent-encoded into the URL.
// - createExclusive creates the file below libsmbclient (SMBLowLevel.h),
//   with the rights to read, write and rename it, others allowed only to
//   read it: the server refuses a taken name (EEXIST, also when a folder
//   holds it). Writes are gathered into
//   pieces of `writeBuffer` bytes; every piece sent has been answered by the
//   server. `flush` sends what is gathered as a write-through write (SMB2's
//   write-through flag: the server puts the file on its disk before it
//   answers, as it does for a flush request, without a round trip of its
//   own; when nothing is gathered, the file's last byte is written again
//   that way), so a flushed file survives a power cut of the server. `close`
//   sends the rest and closes, reporting a failure of either.
// - openForReading reads from the server: libsmbclient keeps no cache, and
//   the file reads ahead at most `readAhead` bytes of the open file. A read
//   that returns fewer bytes than asked marks the end of the file.
// - readWritten reads a flushed file of this session through its own open
//   file, exactly the bytes written; moveWritten renames the open file and
//   closes it (one request; others could not write to it while it was
//   open, so what was read back is what gets the name). Files of another
//   kind take the base class's way.
// - rename and renameNoReplace are one SMB2 rename each, with or without
//   ReplaceIfExists (SMBLowLevel.h; libsmbclient's own rename would remove a
//   file at the target and rename again): without it the server refuses a
//   taken name (EEXIST) and nothing is removed, whenever the file appeared;
//   with it the server replaces the file at the target in the same step, so
//   the name always holds the old file or the new one.
// - remove looks first: the server's unlink would also remove an empty
//   folder, which is refused here (EISDIR).
// - freeSpace from the share's statvfs; volumeIdentity from the server's file
//   id of the root folder.
// - Every call ends within the session's time limit; errors as SMBSession
//   says, naming the call and the path below the root.
// Safe to use from any number of threads: calls run side by side on the
// session's connections (see SMBSession), an open file's calls on the
// connection it was opened on. Files keep the session alive; a file whose
// connection was dropped answers ENOTCONN.
#include <memory>
#include <string>

#include "archive/DestinationFileSystem.h"
#include "platform/linux/naslink/SMBSession.h"

namespace kv {

class SMBShareFileSystem final : public DestinationFileSystem {
 public:
  struct Options {
    std::size_t writeBuffer = 8u << 20;
    std::size_t readAhead = 8u << 20;
  };

  // `root`: a folder below the share's root ("" for the share's root), which
  // must exist for the calls to succeed (it is never created here).
  SMBShareFileSystem(std::shared_ptr<SMBSession> session, std::string root);
  SMBShareFileSystem(std::shared_ptr<SMBSession> session, std::string root, Options options);

  std::unique_ptr<DestinationWritableFile> createExclusive(const std::string& path) override;
  std::unique_ptr<DestinationReadableFile> openForReading(const std::string& path) override;
  std::optional<DestinationEntryInfo> stat(const std::string& path) override;
  std::vector<DestinationFolderEntry> list(const std::string& path) override;
  void makeFolders(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void renameNoReplace(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  std::unique_ptr<DestinationReadableFile> readWritten(DestinationWritableFile& file, const std::string& path,
                                                       std::int64_t bytes) override;
  void moveWritten(DestinationWritableFile& file, const std::string& from, const std::string& to,
                   bool replace) override;
  std::optional<std::int64_t> freeSpace() override;
  std::optional<std::string> volumeIdentity() override;
  std::string displayName() const override;

  const std::shared_ptr<SMBSession>& session() const { return session_; }
  const std::string& root() const { return root_; }

 private:
  std::string urlOf(const std::string& path) const;
  // The path inside the share as the server takes it in a request:
  // components as SMB names, joined by '\', no leading separator.
  std::string serverPathOf(const std::string& path) const;
  void move(const std::string& from, const std::string& to, bool replace);

  std::shared_ptr<SMBSession> session_;
  std::string root_;
  std::vector<std::string> rootComponents_;
  Options options_;
};

}  // namespace kv
