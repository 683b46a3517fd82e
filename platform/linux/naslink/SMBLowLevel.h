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
// it answers, as a flush would make it do). They take the library's
// connection record (`struct cli_state`) and, for a file, its number on that
// connection, which libsmbclient keeps in records it does not publish:
//   - a connection (`SMBCSRV`) starts with its `struct cli_state *`, as in
//     every Samba release since 3.2; it is taken only after a check that it
//     answers as that record must (its per-request time limit reads back as
//     the one the context was given);
//   - an open file (`SMBCFILE`) starts with its number, its `struct
//     cli_state *`, its name and offset, and its connection; a file is used
//     this way only when the connection and client record found there are
//     the ones already known, so another layout is never read further.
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

  // The local port of the TCP connection under the client record `cli`,
  // which is connected to `host`:`port` (an IPv4 or IPv6 address), or
  // nothing when it cannot be told for certain. The record's connection
  // (`struct smbXcli_conn *`) is not at the same place in every Samba
  // release: each of the record's first words is taken in turn as one, and
  // the library's own accessors give where that connection keeps its
  // remote and local addresses (they compute the place and read nothing).
  // Memory is read only through the kernel (process_vm_readv), which fails
  // instead of faulting where nothing is mapped, so a word that is no such
  // pointer costs nothing. The answer is given only when exactly one word
  // leads to a remote address that is `host`:`port` and a local address of
  // the same family with a port.
  std::optional<std::uint16_t> localPort(void* cli, const std::string& host, std::uint16_t port) const;

 private:
  LowLevel();

  bool available_ = false;
  std::uint32_t (*rename_)(void*, const char*, const char*, bool) = nullptr;
  std::uint32_t (*writeAll_)(void*, std::uint16_t, std::uint16_t, const std::uint8_t*, std::int64_t, std::size_t,
                             std::size_t*) = nullptr;
  unsigned (*setTimeout_)(void*, unsigned) = nullptr;
  const void* (*localAddress_)(void*) = nullptr;
  const void* (*remoteAddress_)(void*) = nullptr;
  int (*errnoOf_)(std::uint32_t) = nullptr;
};

// The client record of a libsmbclient connection, or null. Reads the first
// member only; see the header's note before using it.
void* clientOf(SMBCSRV* server);

// An open libsmbclient file as the calls above take it.
struct OpenFile {
  void* cli = nullptr;
  std::uint16_t fnum = 0;
};
// `file`'s number and client record, when the file's record names `server`
// and `cli` (the connection it was opened on, as known); nothing otherwise.
std::optional<OpenFile> openFileOf(SMBCFILE* file, SMBCSRV* server, void* cli);

// Makes connections made from now on require signing; true when the library
// took the setting. Call before the first connection; once is enough.
bool requireSigning();

}  // namespace kv::smb
