// The watchdog of the SMB calls, with several calls armed at once: a call is
// cut once its socket has moved no bytes for its limit, and only that one; a
// call whose bytes keep moving runs past its limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/naslink/SMBLibrary.h"

namespace kv {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connected TCP pair on 127.0.0.1 (the kernel counts its bytes).
struct Pair {
  std::array<int, 2> fds{-1, -1};
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~Pair() {
    for (int fd : fds) ::close(fd);
  }
  // True until our end is shut down (a look that moves no byte: a send
  // would count as progress).
  bool alive() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fds[0], IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED;
  }
};

void waitUntilCut(const Pair& pair, std::chrono::seconds atMost) {
  for (auto until = Steady::now() + atMost; pair.alive() && Steady::now() < until;) std::this_thread::sleep_for(10ms);
}

TEST(SMBWatchdogTest, CutsOnlyTheCallsThatMovedNothingForTheirLimit) {
  auto& library = smb::Library::instance();
  Pair quiet, busy, patient, disarmed;
  const auto busyTicket = library.arm(300ms, busy.fds[0]);
  const auto patientTicket = library.arm(1h, patient.fds[0]);
  const auto quietTicket = library.arm(300ms, quiet.fds[0]);
  const auto disarmedTicket = library.arm(100ms, disarmed.fds[0]);
  EXPECT_FALSE(library.disarm(disarmedTicket));

  // The busy call's server keeps answering, a little at a time, for four
  // times its limit; the quiet one's says nothing.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    const char byte = 'y';
    while (!stop) {
      ::send(busy.fds[1], &byte, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto begin = Steady::now();
  waitUntilCut(quiet, 10s);
  const auto quietCut = Steady::now() - begin;
  std::this_thread::sleep_until(begin + 1200ms);
  stop = true;
  server.join();

  EXPECT_FALSE(quiet.alive());
  EXPECT_GE(quietCut, 300ms);
  EXPECT_LT(quietCut, 2s);
  EXPECT_TRUE(busy.alive()) << "a call whose bytes kept moving was cut";
  EXPECT_TRUE(patient.alive());
  EXPECT_TRUE(disarmed.alive());
  EXPECT_TRUE(library.disarm(quietTicket));
  EXPECT_FALSE(library.disarm(patientTicket));

  // Once its bytes stop, the busy call is cut one limit later.
  waitUntilCut(busy, 10s);
  EXPECT_FALSE(busy.alive());
  EXPECT_TRUE(library.disarm(busyTicket));
  // A ticket is answered once.
  EXPECT_FALSE(library.disarm(quietTicket));
}

}  // namespace
}  // namespace kv
