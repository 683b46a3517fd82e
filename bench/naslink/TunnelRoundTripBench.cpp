// tunnel_round_trip_bench: small request-response round trips through
// molerun against the same round trips made directly to the peer, in the
// same run.
//
//   tunnel_round_trip_bench [roundTrips=2000] [requestBytes=120] [responseBytes=200] [rounds=10]
//                           [peerWorkMicros=0] [molerun]
//
// The peer, on 127.0.0.1, answers each request as an SMB server does: a
// length header and the payload, written separately, with Nagle's algorithm
// off. The client writes its requests the same way. By default the peer
// answers at once (an echo peer: the tunnel's own cost shows undiluted);
// with peerWorkMicros it first computes for that long on each request, as a
// real server does. Each round measures the
// round trips directly and through molerun one after the other, on one
// connection each; the best time of each side over all rounds is kept (the
// machine is shared). Prints microseconds per round trip and the ratio of
// the direct time to the time through molerun (1.0: the tunnel costs
// nothing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "naslink/Subprocess.h"
#include "tests/support/naslink/PrivateMolerun.h"

namespace {

using Clock = std::chrono::steady_clock;

void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool readFully(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void writeFully(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A message: a 4-byte length, then the payload, in two writes.
void sendMessage(int fd, const std::string& payload) {
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(payload.size()));
  writeFully(fd, &length, sizeof length);
  writeFully(fd, payload.data(), payload.size());
}

bool receiveMessage(int fd, std::string& payload) {
  std::uint32_t length = 0;
  if (!readFully(fd, &length, sizeof length)) return false;
  payload.resize(ntohl(length));
  return readFully(fd, payload.data(), payload.size());
}

int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(fd, 16) != 0) fail("listen");
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int freePort() {
  const int fd = listenOn(0);
  const int port = portOf(fd);
  ::close(fd);
  return port;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

// Answers every request of every connection with `responseBytes` bytes, one
// thread per connection (molerun's readiness check connects and closes).
class Peer {
 public:
  Peer(std::size_t responseBytes, std::chrono::microseconds work)
      : response_(responseBytes, 'r'), work_(work), listener_(listenOn(0)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (stopping_) return;
          continue;
        }
        noDelay(fd);
        std::thread([this, fd] {
          std::string request;
          while (receiveMessage(fd, request)) {
            if (work_.count() > 0) {
              const auto until = Clock::now() + work_;
              while (Clock::now() < until) {
              }
            }
            sendMessage(fd, response_);
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~Peer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return portOf(listener_); }

 private:
  std::string response_;
  std::chrono::microseconds work_;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double roundTrips(int port, int count, std::size_t requestBytes) {
  const int fd = connectTo(port);
  if (fd < 0) fail("connect");
  const std::string request(requestBytes, 'q');
  std::string response;
  const auto begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    sendMessage(fd, request);
    if (!receiveMessage(fd, response)) fail("the peer hung up");
  }
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t requestBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 120;
  const std::size_t responseBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 10;
  const std::chrono::microseconds peerWork(argc > 5 ? std::atoi(argv[5]) : 0);
  // Our own copy unless one is named: see PrivateMolerun.h.
  const std::string molerun = argc > 6 ? std::string(argv[6]) : kv::test::privateMolerun(KELVANE_MOLERUN_PATH).string();

  try {
    Peer peer(responseBytes, peerWork);
    const int local = freePort();
    kv::SpawnOptions options;
    options.executable = molerun;
    options.arguments = {"forward", "127.0.0.1", std::to_string(local) + ":" + std::to_string(peer.port())};
    auto tunnel = kv::Subprocess::spawn(options);
    // molerun listens once the peer answers.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const int probe = connectTo(local);
      if (probe >= 0) {
        ::close(probe);
        break;
      }
      if (Clock::now() > deadline) throw std::runtime_error("molerun did not open its local port");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    roundTrips(peer.port(), 200, requestBytes);  // warm up both paths
    roundTrips(local, 200, requestBytes);
    std::vector<double> direct, tunnelled, ratios;
    for (int r = 0; r < rounds; ++r) {
      direct.push_back(roundTrips(peer.port(), count, requestBytes));
      tunnelled.push_back(roundTrips(local, count, requestBytes));
      ratios.push_back(direct.back() / tunnelled.back());
    }
    tunnel->terminate(std::chrono::seconds(2));

    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double bestDirect = *std::min_element(direct.begin(), direct.end());
    const double bestTunnelled = *std::min_element(tunnelled.begin(), tunnelled.end());
    std::printf("round trips: %d x (%zu B request, %zu B response), %d rounds, peer work %lld us per request\n",
                count, requestBytes, responseBytes, rounds, static_cast<long long>(peerWork.count()));
    std::printf("direct to the peer: best %7.3f s  %7.1f us per round trip (median %7.1f us)\n", bestDirect,
                bestDirect / count * 1e6, median(direct) / count * 1e6);
    std::printf("through molerun:    best %7.3f s  %7.1f us per round trip (median %7.1f us)\n", bestTunnelled,
                bestTunnelled / count * 1e6, median(tunnelled) / count * 1e6);
    std::printf("ratio (direct / molerun): median of the rounds %.2f, best against best %.2f   (goal >= 0.8)\n",
                median(ratios), bestDirect / bestTunnelled);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_round_trip_bench: %s\n", e.what());
    return 1;
  }
}
