// How an SMB session makes its connections, against a real smbd on
// 127.0.0.1: a session that has opened makes the others it may keep before
// they are asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/naslink/SMBLibrary.h"
#include "platform/linux/naslink/SMBSession.h"
#include "tests/naslink/peer/SambaPeer.h"

namespace kv {
namespace {

using Steady = std::chrono::steady_clock;

// The warmed connections come up without a call asking for them, each with
// its socket known (each can be cut), and as many threads as connections
// then find them made.
TEST(SMBSessionPeerTest, AWarmedSessionMakesItsConnectionsBeforeTheyAreAskedFor) {
  KV_REQUIRE_SAMBA_PEER();
  test::SambaPeer samba(test::SambaPeer::Options{});
  const std::size_t connections = smb::Library::instance().concurrent() ? 4 : 1;
  auto session = SMBSession::make(SMBURL{"127.0.0.1", static_cast<std::uint16_t>(samba.port()), samba.share()},
                                  samba.user(), samba.password(),
                                  SMBSession::Options{std::chrono::seconds(10), connections});
  session->check();
  session->warm();
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  while (session->liveConnections() < connections && Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(session->liveConnections(), connections);
  EXPECT_TRUE(session->canCut());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < connections; ++t) threads.emplace_back([&] { session->check(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(session->connectionsMade(), connections);
  session->close();
}

}  // namespace
}  // namespace kv
