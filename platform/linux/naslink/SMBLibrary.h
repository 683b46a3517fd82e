#pragma once
// The process-wide side of libsmbclient, for SMBSession only.
//
// - The gate: libsmbclient may be entered by one thread at a time in the whole
//   process (its pool of temporary memory is process-wide), whatever the
//   context. Every call into it holds `gate()`.
// - Start-up, once: the library's log output goes nowhere, the smb.conf it
//   read when it started is replaced by its defaults, and one context stays
//   alive for the life of the process (freeing the last context would tear
//   the library's globals down while another thread may create a new one).
// - The watchdog: one thread that cuts the socket of the call under way when
//   its deadline passes. Since calls hold the gate, at most one is armed.
// - The sockets held by live connections, so that a new connection's socket
//   is told apart from them.
// - SIGPIPE: a write on a cut socket must not end the process; calls block it
//   in their thread and swallow one that arrived.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace kv::smb {

class Library {
 public:
  static Library& instance();

  std::timed_mutex& gate() { return gate_; }

  // Arms the watchdog for the call under way: at `deadline`, `socket` is
  // shut down (nothing when it is -1). Returns a ticket for `disarm`.
  std::uint64_t arm(std::chrono::steady_clock::time_point deadline, int socket);
  // True when the watchdog cut the socket of that call.
  bool disarm(std::uint64_t ticket);

  // Sockets (by inode) held by live connections; touched under the gate.
  std::set<unsigned long>& ownedSockets() { return owned_; }

 private:
  Library();
  void watch();

  std::timed_mutex gate_;
  std::set<unsigned long> owned_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t ticket_ = 0;                                          // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> deadline_;   // guarded by mu_
  int socket_ = -1;                                                   // guarded by mu_
  bool fired_ = false;                                                // guarded by mu_
};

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
// has received data, and is not among `exclude` (inodes). Returns a
// duplicate descriptor of it and its inode, or -1 when there is not exactly
// one such socket.
std::pair<int, unsigned long> findConnectedSocket(const std::string& host, std::uint16_t port,
                                                  const std::set<unsigned long>& exclude);

}  // namespace kv::smb
