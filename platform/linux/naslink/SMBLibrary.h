#pragma once
// The process-wide side of libsmbclient, for SMBSession only.
//
// - Threads: libsmbclient keeps a stack of temporary memory pools that is one
//   for the whole process unless the library is given thread functions
//   (mutexes and thread-local storage) before its first context is made. The
//   constructor installs ours (pthreads) through Samba's utility library when
//   it exports the entry point; then every context may be used by its own
//   thread at the same time as the others (`concurrent()`). When it cannot,
//   every call into the library, of every session, holds `gate()` instead.
// - `setup()`: what touches the library's process-wide settings and the list
//   of owned sockets stays one at a time in any case: making, initialising and
//   freeing a context (the library counts its contexts and writes its global
//   configuration while it does), and a connection's first connect (the new
//   connection's socket is recognised as the one new socket to the server;
//   and on its way the library guesses a default login with getpwuid(),
//   whose answer is one buffer for the whole process, so two logins at once
//   would race on it).
//   Lock order: gate() (when used) before setup().
// - Start-up, once: the library's log output goes nowhere, the smb.conf it
//   read when it started is replaced by its defaults, every connection is
//   made to require signing (SMBLowLevel.h: no guest session, no answer
//   changed on the way), and one context stays alive for the life of the
//   process (freeing the last context would tear the library's globals down
//   while another thread may create a new one).
// - The watchdog: one thread that cuts the socket of each armed call that
//   has moved no bytes for its limit, and only that one; any number of calls
//   may be armed. Progress is what the kernel counts for the socket (bytes
//   the server acknowledged, bytes received), looked at every sixteenth of the
//   limit (at least every half second), so a large request on a slow link
//   runs as long as bytes move, and a server that stops answering is cut one
//   limit after the last byte.
// - SIGPIPE: a write on a cut socket must not end the process; calls block it
//   in their thread and swallow one that arrived.
#include <libsmbclient.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/naslink/DeadlineMutex.h"

namespace kv::smb {

class Library {
 public:
  static Library& instance();

  // True when contexts may be used by several threads at once (one thread
  // per context); false when every call must hold gate().
  bool concurrent() const { return concurrent_; }
  DeadlineMutex& gate() { return gate_; }
  DeadlineMutex& setup() { return setup_; }

  // Connections made now require signing; false when the library did not
  // take the setting (then no connection may be made, see SMBSession).
  bool signingRequired() const { return signingRequired_; }

  // The library's own cache of connections, which a context's hooks forward
  // to after noting what they need.
  smbc_add_cached_srv_fn addCachedServer() const { return addCachedServer_; }
  smbc_remove_cached_srv_fn removeCachedServer() const { return removeCachedServer_; }

  // Arms the watchdog for one call: once `socket` has moved no bytes for
  // `limit` (counted from now), it is shut down. With `socket` -1 nothing
  // can be cut or watched: the call is only marked as out of time one limit
  // from now. Returns a ticket for `disarm`.
  std::uint64_t arm(std::chrono::steady_clock::duration limit, int socket);
  // True when the watchdog found that call out of time (and cut its socket).
  bool disarm(std::uint64_t ticket);

  // Sockets (by inode) held by live connections; touched under setup().
  std::set<unsigned long>& ownedSockets() { return owned_; }

  // A context to free (with its socket, already shut down, or -1) when
  // setup() is next held: for a thread that must not wait for it.
  void retire(SMBCCTX* ctx, int socket, unsigned long inode);
  // Frees the retired contexts; call with setup() held (and gate(), when
  // the library is not concurrent).
  void freeRetired();

 private:
  Library();
  void watch();

  bool concurrent_ = false;
  bool signingRequired_ = false;
  SMBCCTX* anchor_ = nullptr;  // kept for the life of the process
  smbc_add_cached_srv_fn addCachedServer_ = nullptr;
  smbc_remove_cached_srv_fn removeCachedServer_ = nullptr;
  DeadlineMutex gate_;
  DeadlineMutex setup_;
  std::set<unsigned long> owned_;
  struct Retired {
    SMBCCTX* ctx;
    int socket;
    unsigned long inode;
  };
  std::mutex retiredMu_;
  std::vector<Retired> retired_;  // guarded by retiredMu_

  struct Armed {
    std::chrono::steady_clock::duration limit;
    int socket = -1;
    std::chrono::steady_clock::time_point lastProgress;
    std::uint64_t bytes = 0;  // moved by the socket when last looked at
    bool fired = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t ticket_ = 0;                 // guarded by mu_
  std::map<std::uint64_t, Armed> armed_;     // guarded by mu_
};

// Installs pthread-based thread functions into Samba's utility library, once.
// True when they are in place (installed now or before, by us); false when
// the library does not export the entry point or someone else installed
// theirs. Must run before the first libsmbclient context is made.
bool installThreadFunctions();

// Blocks SIGPIPE in this thread while it lives, and swallows one that arrived
// meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool wasBlocked_ = false;
};

// The TCP socket of this process that is connected to `host`:`port` (host
// given as an IPv4 or IPv6 address; any peer address when it is not one),
// has received data, and is not among `exclude` (inodes). Marks it
// close-on-exec (libsmbclient makes its sockets without the flag, so a
// program started from any thread would keep the connection), and returns a
// duplicate descriptor of it (close-on-exec too) and its inode, or -1 when
// there is not exactly one such socket.
std::pair<int, unsigned long> findConnectedSocket(const std::string& host, std::uint16_t port,
                                                  const std::set<unsigned long>& exclude);

// The bytes a TCP socket has moved so far: those the peer acknowledged plus
// those received. 0 for a socket the kernel keeps no such count for.
std::uint64_t socketBytes(int socket);

}  // namespace kv::smb
