#pragma once
// Calls of Samba's client library that libsmbclient's public interface does
// not offer, for SMBSession and SMBShareFileSystem only.
//
// libsmbclient's rename cannot refuse a taken name: it asks the server for a
// rename without replacing and, when the name is taken, removes whatever
// holds it and renames again (two steps, and a file that appeared meanwhile
// is deleted). It cannot replace atomically either (the same two steps), and
// it has no way to make a written file durable on the server (its SMB2
// connections never send a flush or a write-through write). Samba's client
// library, which libsmbclient is built on, has all of these in one request
// each: `cli_rename` with or without ReplaceIfExists, and `cli_writeall`
// with the write-through flag (the server puts the file on its disk before
// it answers, as a flush would make it do).
//
// A copy's file is opened here too, below libsmbclient, so that one open
// serves the whole copy: created with the rights to read, write and rename
// it (libsmbclient's open asks for no right to rename, so a rename must
// open the file again by name and close it), written, read back, renamed
// and closed: one request each, where opening again to read, the read that
// finds the end, and a rename by name cost five more. While it is open
// nobody else may write to it, rename or remove it (nor open it without
// letting it be renamed, which libsmbclient's opens do not).
//
// These calls take the library's connection record (`struct cli_state`) and,
// for a file, its number on that connection, which libsmbclient keeps in
// record it does not publish:
//   - a connection (`SMBCSRV`) starts with its `struct cli_state *`, as in
//     every Samba release since 3.2; it is taken only after a check that it
//     answers as that record must (its per-request time limit reads back as
//     the one the context was given).
// The entry points are found at run time (they are exported by the Samba
// libraries libsmbclient itself loads). Where any of this is missing,
// `available()` is false and callers refuse what they cannot do safely.
//
// Signing. `requireSigning` makes every connection made afterwards in this
// process insist on signed messages (the library's "client signing =
// required"). A server that lets a wrong login in as a guest cannot sign for
// it, so such a session fails to start instead of writing files as the
// guest; and nobody between us and the server can change what it answers.
//
// Thread-safe: the entry points are resolved once; the calls themselves run
// on the caller's connection, one call at a time per connection, as every
// libsmbclient call does.
#include <libsmbclient.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace kv::smb {

class LowLevel {
 public:
  static const LowLevel& instance();

  // Every entry point below was found.
  bool available() const { return available_; }

  // Renames `from` to `to` (paths inside the share in the server's form:
  // components joined by '\', no leading separator). Without `replace`, a
  // taken name is refused by the server (EEXIST) and left alone; with it,
  // the server replaces a file at `to` in the same step. Returns 0 or the
  // POSIX error number of the failure.
  int rename(void* cli, const std::string& from, const std::string& to, bool replace) const;

  // Writes `size` bytes at `offset` of the open file `fnum`; with
  // `writeThrough`, the server has the file on its disk before it answers.
  // Returns 0 or the POSIX error number.
  int write(void* cli, std::uint16_t fnum, bool writeThrough, const std::uint8_t* data, std::uint64_t offset,
            std::size_t size) const;

  // Sets the connection's per-request time limit (0: none) and returns the
  // one it had.
  unsigned setTimeout(void* cli, unsigned milliseconds) const;

  // Creates `path` (the server's form, as for rename) as a new file and
  // opens it for reading, writing and renaming; while it is open others may
  // neither write, rename nor remove it. A taken name (a file or
  // a folder) is refused (EEXIST), a missing folder on the way is ENOENT.
  // Returns 0 with `*fnum` set, or the POSIX error number.
  int createExclusive(void* cli, const std::string& path, std::uint16_t* fnum) const;

  // Reads up to `size` bytes at `offset` of the open file `fnum` into `data`
  // (several requests side by side for a large size); `*got` is what was
  // read, fewer than `size` only at the end of the file. Returns 0 or the
  // POSIX error number.
  int read(void* cli, std::uint16_t fnum, std::uint8_t* data, std::uint64_t offset, std::size_t size,
           std::size_t* got) const;

  // Renames the open file `fnum` (opened with the right to rename it) to
  // `to` (the server's form), with or without replacing a file there, as
  // `rename` does by name, in one request. Returns 0 or the POSIX error
  // number.
  int renameOpen(void* cli, std::uint16_t fnum, const std::string& to, bool replace) const;

  // Closes the open file `fnum`. Returns 0 or the POSIX error number.
  int close(void* cli, std::uint16_t fnum) const;

 private:
  LowLevel();
  // 0 for success, else the POSIX error number of an NTSTATUS (EIO when it
  // has none).
  int errnoOf(std::uint32_t status) const;

  bool available_ = false;
  std::uint32_t (*rename_)(void*, const char*, const char*, bool) = nullptr;
  std::uint32_t (*writeAll_)(void*, std::uint16_t, std::uint16_t, const std::uint8_t*, std::int64_t, std::size_t,
                             std::size_t*) = nullptr;
  unsigned (*setTimeout_)(void*, unsigned) = nullptr;
  std::uint32_t (*ntCreate_)(void*, const char*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                             std::uint32_t, std::uint32_t, std::uint8_t, std::uint16_t*, void*) = nullptr;
  std::uint32_t (*read_)(void*, std::uint16_t, char*, off_t, std::size_t, std::size_t*) = nullptr;
  std::uint32_t (*setInfo_)(void*, std::uint16_t, std::uint8_t, std::uint8_t, const void*, std::uint32_t) = nullptr;
  std::uint32_t (*close_)(void*, std::uint16_t) = nullptr;
  int (*errnoOf_)(std::uint32_t) = nullptr;
};

// The client record of a libsmbclient connection, or null. Reads the first
// member only; see the header's note before using it.
void* clientOf(SMBCSRV* server);

// Makes connections made from now on require signing; true when the library
// took the setting. Call before the first connection; once is enough.
bool requireSigning();

}  // namespace kv::smb
