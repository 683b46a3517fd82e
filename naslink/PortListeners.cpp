/*
 * Finds the sockets listening on a TCP port that loopback connections reach, by parsing the
 * kernel's IPv4 and IPv6 socket tables line by line. It also tells whether a process holds a given
 * socket by scanning its descriptor links. `parse` runs one filter over each table with that
 * table's list of accepted local addresses and appends to one result, so IPv4 listeners come
 * first. `onLoopback` feeds it the live tables.
 */
#include "naslink/PortListeners.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kv {
namespace {

constexpr std::string_view kListening = "0A";

// Local addresses (as the tables print them) that take connections made to
// 127.0.0.1: 127.0.0.1 and 0.0.0.0 in the IPv4 table; ::, and 127.0.0.1
// mapped, in the IPv6 one. The tables print each 32-bit word of an address
// in the machine's order (little-endian here).
constexpr std::string_view kTakesLoopback4[] = {"0100007F", "00000000"};
constexpr std::string_view kTakesLoopback6[] = {"00000000000000000000000000000000",
                                                "0000000000000000FFFF00000100007F"};

// A file that cannot be read yields an empty string, and `collect` finds no listeners in it.
std::string readAll(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <std::size_t N>
void collect(std::string_view table, std::uint16_t port, const std::string_view (&addresses)[N],
             std::vector<PortListener>& into) {
  std::istringstream lines{std::string(table)};
  std::string line;
  // The first line holds column titles, not a socket.
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Lines with fewer than ten columns are skipped; the middle columns are read only to reach uid
    // and inode.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListening) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned localPort = 0;
    // The port is hex after the last colon: local "0100007F:1F90" gives 0x1F90, port 8080.
    const std::string_view portText = std::string_view(local).substr(colon + 1);
    if (std::from_chars(portText.data(), portText.data() + portText.size(), localPort, 16).ec != std::errc() ||
        localPort != port) {
      continue;
    }
    const std::string_view address = std::string_view(local).substr(0, colon);
    bool takes = false;
    for (auto a : addresses) takes = takes || address == a;
    if (!takes) continue;
    PortListener listener;
    unsigned long owner = 0;
    // The uid and inode are decimal; a listener whose uid or inode fails to parse is dropped.
    if (std::from_chars(uid.data(), uid.data() + uid.size(), owner).ec != std::errc() ||
        std::from_chars(inode.data(), inode.data() + inode.size(), listener.inode).ec != std::errc()) {
      continue;
    }
    listener.owner = static_cast<uid_t>(owner);
    into.push_back(listener);
  }
}

}  // namespace

std::vector<PortListener> PortListeners::parse(std::string_view tcp, std::string_view tcp6, std::uint16_t port) {
  std::vector<PortListener> found;
  collect(tcp, port, kTakesLoopback4, found);
  collect(tcp6, port, kTakesLoopback6, found);
  return found;
}

std::vector<PortListener> PortListeners::onLoopback(std::uint16_t port) {
  return parse(readAll("/proc/net/tcp"), readAll("/proc/net/tcp6"), port);
}

bool PortListeners::heldBy(pid_t pid, unsigned long inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    // Only entries whose names start with a digit are descriptors; this skips "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // readlinkat does not terminate the text, so only the n bytes it returned are compared.
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace kv
