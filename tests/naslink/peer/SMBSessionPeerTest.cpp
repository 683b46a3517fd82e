// How an SMB session makes its connections, against a real smbd on
// 127.0.0.1 behind a proxy that holds every byte 20 ms each way: once the
// process has made one connection alone, a session that has opened makes the
// others it may keep before they are asked for, side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/naslink/SMBLibrary.h"
#include "platform/linux/naslink/SMBSession.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/naslink/DelayProxy.h"

namespace kv {
namespace {

using Steady = std::chrono::steady_clock;

// The warmed connections' logins overlap (their negotiations all reach the
// server before the first of their tree connects), every connection's socket
// is told apart from the others (each can be cut), and as many threads as
// connections then find them made.
TEST(SMBSessionPeerTest, AWarmedSessionMakesItsConnectionsSideBySide) {
  KV_REQUIRE_SAMBA_PEER();
  test::SambaPeer samba(test::SambaPeer::Options{});
  const SMBURL direct{"127.0.0.1", static_cast<std::uint16_t>(samba.port()), samba.share()};
  // The process's first connection, made alone, teaches the library's
  // records.
  auto first = SMBSession::make(direct, samba.user(), samba.password(), SMBSession::Options{std::chrono::seconds(10)});
  first->check();
  first->close();
  ASSERT_TRUE(smb::Library::instance().connectsBeside()) << "the installed libsmbclient's records are not understood";

  test::DelayProxy proxy(static_cast<std::uint16_t>(samba.port()), std::chrono::milliseconds(20));
  std::mutex mu;
  std::vector<std::string> logins;  // negotiations and tree connects, as they reach the server
  proxy.onRequest([&](const std::string& command, std::uint64_t) {
    if (command == "negotiate" || command == "tree-connect") {
      std::lock_guard lk(mu);
      logins.push_back(command);
    }
    return test::DelayProxy::Verdict::pass;
  });
  constexpr std::size_t kConnections = 4;
  auto session = SMBSession::make(SMBURL{"127.0.0.1", proxy.port(), samba.share()}, samba.user(), samba.password(),
                                  SMBSession::Options{std::chrono::seconds(10), kConnections});
  session->check();
  session->warm();
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  while (session->liveConnections() < kConnections && Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(session->liveConnections(), kConnections);
  EXPECT_TRUE(session->canCut());
  {
    std::lock_guard lk(mu);
    std::string seen;
    for (const auto& l : logins) seen += l + " ";
    ASSERT_EQ(std::count(logins.begin(), logins.end(), "negotiate"), static_cast<long>(kConnections)) << seen;
    // The opening connection's login, then the warmed ones' negotiations
    // before any of their tree connects.
    const auto second = std::find(logins.begin() + 1, logins.end(), "negotiate");
    ASSERT_GE(logins.end() - second, static_cast<long>(kConnections - 1)) << seen;
    EXPECT_TRUE(std::all_of(second, second + (kConnections - 1), [](const auto& l) { return l == "negotiate"; }))
        << seen;
  }
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kConnections; ++t) threads.emplace_back([&] { session->check(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(session->connectionsMade(), kConnections);
  session->close();
}

}  // namespace
}  // namespace kv
