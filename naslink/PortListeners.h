#pragma once
// Who listens on a local TCP port, from the kernel's tables of sockets
// (/proc/net/tcp and /proc/net/tcp6), and which process holds a socket: for
// the tunnel, which must not hand the NAS login and the archive to a
// listener that is not its own helper (on a machine with several users,
// anyone may open a port first).
//
// A listener counts when it takes connections made to 127.0.0.1 at the port
// (the address the SMB session uses): a listening socket bound to 127.0.0.1
// or to every IPv4 address, or an IPv6 one bound to every address (it takes
// IPv4 too unless it is IPv6-only, which the tables do not say, so it
// counts) or to 127.0.0.1 mapped into IPv6.
//
// Thread-safe; blocking (reads small files below /proc).
#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kv {

struct PortListener {
  uid_t owner = 0;          // the user who made the socket
  unsigned long inode = 0;  // the socket's inode, as /proc/<pid>/fd shows it

  bool operator==(const PortListener&) const = default;
};

struct PortListeners {
  // The listeners that take connections to 127.0.0.1 at `port`; empty when
  // none (or the tables cannot be read).
  static std::vector<PortListener> onLoopback(std::uint16_t port);

  // The same, from the text of the IPv4 and IPv6 tables.
  static std::vector<PortListener> parse(std::string_view tcp, std::string_view tcp6, std::uint16_t port);

  // True when process `pid` holds the socket `inode` among its descriptors
  // (false when its descriptors cannot be read: another user's process).
  static bool heldBy(pid_t pid, unsigned long inode);
};

}  // namespace kv
