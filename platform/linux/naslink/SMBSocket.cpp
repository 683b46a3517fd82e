// The search for a connection's socket and the count of its bytes, apart
// from the other sources: they need the kernel's tcp_info (with its byte
// counts), which clashes with the C library's, so this file is built
// without the precompiled headers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/naslink/SMBLibrary.h"

namespace kv::smb {

std::pair<int, unsigned long> findConnectedSocket(const std::string& host, std::uint16_t port,
                                                  const std::set<unsigned long>& exclude) {
  in_addr want4{};
  in6_addr want6{};
  const bool is4 = ::inet_pton(AF_INET, host.c_str(), &want4) == 1;
  const bool is6 = !is4 && ::inet_pton(AF_INET6, host.c_str(), &want6) == 1;

  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {-1, 0};
  std::vector<std::pair<int, unsigned long>> found;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(dir)) continue;
    // Through the folder's entry, not the descriptor: another connection's
    // library may close a descriptor of its own at this moment, and a look
    // by path never touches a descriptor that is going away.
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (exclude.count(static_cast<unsigned long>(st.st_ino)) != 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    bool match = false;
    if (peer.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
      match = ntohs(a->sin_port) == port && (!is4 || a->sin_addr.s_addr == want4.s_addr) && !is6;
    } else if (peer.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
      match = ntohs(a->sin6_port) == port && (!is6 || std::memcmp(&a->sin6_addr, &want6, sizeof want6) == 0) && !is4;
    }
    if (!match) continue;
    // A probe of the port sends and receives nothing; an SMB connection has
    // received the server's answers.
    tcp_info info{};
    socklen_t infoLen = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0 || info.tcpi_bytes_received == 0) continue;
    found.emplace_back(fd, static_cast<unsigned long>(st.st_ino));
  }
  ::closedir(dir);
  if (found.size() != 1) return {-1, 0};
  // The one socket is the new connection's own, which no other thread
  // touches while it is being made: the flag can be set on it directly.
  const int flags = ::fcntl(found[0].first, F_GETFD);
  if (flags >= 0) ::fcntl(found[0].first, F_SETFD, flags | FD_CLOEXEC);
  const int copy = ::fcntl(found[0].first, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return {-1, 0};
  return {copy, found[0].second};
}

std::uint64_t socketBytes(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

}  // namespace kv::smb
