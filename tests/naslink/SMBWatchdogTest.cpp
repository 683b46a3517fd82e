// The watchdog of the SMB calls, with several calls armed at once: each call
// that runs out of time has its own socket cut, and only that one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/linux/naslink/SMBLibrary.h"

namespace kv {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Pair {
  std::array<int, 2> fds{-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0); }
  ~Pair() {
    for (int fd : fds) ::close(fd);
  }
  // True when our end still carries data: a cut end cannot send.
  bool alive() const {
    const char byte = 'x';
    return ::send(fds[0], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
  }
};

TEST(SMBWatchdogTest, CutsOnlyTheCallsThatRanOutOfTime) {
  auto& library = smb::Library::instance();
  Pair early, late, disarmed;
  const auto now = Steady::now();
  const auto lateTicket = library.arm(now + 1h, late.fds[0]);
  const auto earlyTicket = library.arm(now + 50ms, early.fds[0]);
  const auto disarmedTicket = library.arm(now + 100ms, disarmed.fds[0]);
  EXPECT_FALSE(library.disarm(disarmedTicket));

  // The early call's deadline passes while the others are armed.
  for (auto until = Steady::now() + 10s; early.alive() && Steady::now() < until;) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);

  EXPECT_FALSE(early.alive());
  EXPECT_TRUE(late.alive());
  EXPECT_TRUE(disarmed.alive());
  EXPECT_TRUE(library.disarm(earlyTicket));
  EXPECT_FALSE(library.disarm(lateTicket));
  EXPECT_TRUE(late.alive());
  // A ticket is answered once.
  EXPECT_FALSE(library.disarm(earlyTicket));
}

}  // namespace
}  // namespace kv
