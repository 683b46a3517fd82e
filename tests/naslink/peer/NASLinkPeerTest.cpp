// The NAS link against real peers on 127.0.0.1: smbd (Samba) serving a share
// from a temporary folder, our molerun forwarding the local port to it, and an
// SMB session in the process (libsmbclient) through that port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/Redaction.h"
#include "core/async/Task.h"
#include "naslink/BackgroundCall.h"
#include "naslink/MolerunTunnel.h"
#include "naslink/NASLink.h"
#include "naslink/NASLinkError.h"
#include "naslink/NetFSShareMounter.h"
#include "naslink/PortProbe.h"
#include "archive/ShareErrors.h"
#include "platform/linux/naslink/SMBMountService.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/naslink/DelayProxy.h"
#include "tests/support/TestLoop.h"
#include "tests/support/naslink/PrivateMolerun.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A copy of our own: runs side by side never stop each other's helpers.
const fs::path kMolerun = test::privateMolerun(KELVANE_MOLERUN_PATH);
const std::string kToken = std::string(kTunnelTokenPrefix) + "Qm4vT9xLp2Ws7Ke1Ry6Bn3Hd";

int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::vector<std::uint8_t> readAll(DestinationReadableFile& f) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const std::size_t n = f.read(buf);
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
}

std::vector<std::uint8_t> onDisk(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using DestinationPtr = std::shared_ptr<DestinationFileSystem>;

class NASLinkPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_SAMBA_PEER();
    samba = std::make_unique<test::SambaPeer>();
    localPort = freePort();

    SMBMountService::Options options;
    options.session.timeLimit = std::chrono::seconds(4);
    service = std::make_shared<SMBMountService>(options);
    mounter = std::make_shared<NetFSShareMounter>(service, clock);
    tunnel = std::make_shared<MolerunTunnel>(loop.executor(), clock, kMolerun,
                                             MolerunTunnel::Timing{Seconds(10), Seconds(0.2), Seconds(2)},
                                             [this](const std::string& line) {
                                               std::lock_guard lk(mu);
                                               tunnelLog.push_back(line);
                                             });
    link = std::make_shared<NASLink>(loop.executor(), tunnel, mounter, clock, Seconds(5));
  }

  void TearDown() override {
    if (link) {
      try {
        loop.run([l = link]() -> Async<void> { co_await l->disconnect(); }, std::chrono::seconds(30));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "disconnect did not finish: " << e.what();
      }
    }
    if (samba) samba->resume();
    samba.reset();
    if (link) loop.runUntil([] { return backgroundCallsRunning() == 0; }, std::chrono::seconds(20));
    loop.poll();
  }

  NASConfig config() const {
    NASConfig c;
    c.molerunAddr = kToken + "@127.0.0.1";
    c.smbShare = samba->share();
    c.destSubdir = "Kelvane/Archive";
    c.localPort = static_cast<std::uint16_t>(localPort);
    c.remoteSMB = std::to_string(samba->port());
    return c;
  }
  NASCredentials login() const { return {samba->user(), samba->password()}; }

  DestinationPtr connect(NASConfig c, NASCredentials creds) {
    return loop.run([l = link, c, creds]() -> Async<DestinationPtr> { co_return co_await l->connect(c, creds); },
                    std::chrono::seconds(60));
  }
  NASLinkError connectFailure(NASConfig c, NASCredentials creds) {
    try {
      connect(c, creds);
    } catch (const NASLinkError& e) {
      return e;
    }
    throw std::runtime_error("connect did not fail with a NASLinkError");
  }
  NASStatus status(Seconds timeout) {
    return loop.run([l = link, timeout]() -> Async<NASStatus> { co_return co_await l->status(timeout); },
                    std::chrono::seconds(30));
  }

  std::unique_ptr<test::SambaPeer> samba;
  int localPort = 0;
  test::TestLoop loop;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<SMBMountService> service;
  std::shared_ptr<NetFSShareMounter> mounter;
  std::shared_ptr<MolerunTunnel> tunnel;
  std::shared_ptr<NASLink> link;
  std::mutex mu;
  std::vector<std::string> tunnelLog;
};

TEST_F(NASLinkPeerTest, ConnectWriteReadBackAndDisconnect) {
  const DestinationPtr destination = connect(config(), login());
  const std::string address = "smb://127.0.0.1:" + std::to_string(localPort) + "/" + samba->share();
  EXPECT_TRUE(fs::is_directory(samba->shareFolder() / "Kelvane/Archive")) << "the destination is on the share";

  // A file written through the session arrives intact, below the destination.
  std::vector<std::uint8_t> data(1 << 20);
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<std::uint8_t>(rng());
  auto file = destination->createExclusive("IMG_0001.HEIC");
  file->write(data);
  file->close();
  const fs::path onServer = samba->shareFolder() / "Kelvane/Archive/IMG_0001.HEIC";
  EXPECT_EQ(onDisk(onServer), data);

  // The read-back reads the share: a byte changed on the server is seen.
  {
    std::fstream f(onServer, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f.put(static_cast<char>(data[4096] ^ 0x5A));
  }
  auto back = readAll(*destination->openForReading("IMG_0001.HEIC"));
  EXPECT_EQ(back[4096], data[4096] ^ 0x5A);
  EXPECT_EQ(back, onDisk(onServer));

  EXPECT_EQ(status(Seconds(10)), (NASStatus{true, true, true, address}));

  const auto pid = tunnel->processID();
  ASSERT_TRUE(pid.has_value());
  loop.run([l = link]() -> Async<void> { co_await l->disconnect(); }, std::chrono::seconds(30));
  EXPECT_TRUE(mounter->openSessions().empty());
  EXPECT_NE(::kill(*pid, 0), 0) << "molerun was stopped";
  std::error_code closed;
  try {
    destination->stat("IMG_0001.HEIC");
  } catch (const std::system_error& e) {
    closed = e.code();
  }
  EXPECT_EQ(closed.value(), ENOTCONN) << "the destination of a closed session answers no more";
  EXPECT_EQ(status(Seconds(2)), (NASStatus{false, false, false, std::nullopt}));

  // The helper's token reached no line of the log, not even redacted.
  std::lock_guard lk(mu);
  ASSERT_FALSE(tunnelLog.empty());
  for (const auto& l : tunnelLog) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    EXPECT_EQ(l.find(kRedactedMark), std::string::npos) << l;
  }
}

// A login the server refuses, and one it would only take as its guest (a NAS
// with guest access on lets a mistyped user name in, and files would be
// written as the guest): both are authenticationRejected, and nothing stays
// open. The right login on the guest-taking server still connects.
TEST_F(NASLinkPeerTest, OnlyTheRightLoginConnectsNeverAGuest) {
  struct Row {
    const char* name;
    bool guestLogins;
    NASCredentials (*login)(const test::SambaPeer&);
    bool connects;
  };
  const Row rows[] = {
      {"wrong password", false, [](const test::SambaPeer& s) { return NASCredentials{s.user(), "not-the-password"}; },
       false},
      {"mistyped user on a server that takes guests", true,
       [](const test::SambaPeer& s) { return NASCredentials{s.user() + "x", "not-the-password"}; }, false},
      {"wrong password on a server that takes guests", true,
       [](const test::SambaPeer& s) { return NASCredentials{s.user(), "not-the-password"}; }, false},
      {"the right login on a server that takes guests", true,
       [](const test::SambaPeer& s) { return NASCredentials{s.user(), s.password()}; }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    loop.run([l = link]() -> Async<void> { co_await l->disconnect(); }, std::chrono::seconds(30));
    samba.reset();
    samba = std::make_unique<test::SambaPeer>(test::SambaPeer::Options{.guestLogins = r.guestLogins});
    const NASCredentials creds = r.login(*samba);
    if (r.connects) {
      const DestinationPtr destination = connect(config(), creds);
      destination->createExclusive("x.jpg")->close();
      EXPECT_TRUE(fs::exists(samba->shareFolder() / "Kelvane/Archive/x.jpg"));
      continue;
    }
    auto e = connectFailure(config(), creds);
    EXPECT_EQ(e.kind(), NASLinkError::Case::authenticationRejected) << e.detail();
    EXPECT_EQ(e.situation(), Situation::nasLoginRejected);
    EXPECT_TRUE(mounter->openSessions().empty());
    EXPECT_EQ(e.detail().find("not-the-password"), std::string::npos);
    EXPECT_FALSE(fs::exists(samba->shareFolder() / "Kelvane")) << "something was written as the guest";
  }
}

TEST_F(NASLinkPeerTest, AMolerunThatExitsEarlyIsTunnelExitedWithItsLines) {
  NASConfig c = config();
  c.remoteSMB = "not-a-port";
  auto e = connectFailure(c, login());
  EXPECT_EQ(e.kind(), NASLinkError::Case::tunnelExited);
  EXPECT_EQ(e.code(), 2);
  EXPECT_NE(e.text().find("usage: molerun forward"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("molerun exited (status 2)"), std::string::npos) << e.text();
}

TEST_F(NASLinkPeerTest, AStoppedServerIsUnhealthyAndTheStaleSessionIsClosedOnConnect) {
  connect(config(), login());
  samba->stop();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(status(Seconds(5)).healthy);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  ASSERT_FALSE(mounter->openSessions().empty()) << "the stale session is still there";

  // While the server is down no new session can open, but the stale one must
  // be gone first.
  auto e = connectFailure(config(), login());
  EXPECT_EQ(e.kind(), NASLinkError::Case::mountFailed) << e.detail();
  EXPECT_EQ(e.situation(), Situation::nasUnreachable);
  EXPECT_TRUE(mounter->openSessions().empty());

  samba->start();
  const DestinationPtr destination = connect(config(), login());
  EXPECT_EQ(destination->stat("")->kind, DestinationEntryInfo::Kind::folder);
  EXPECT_TRUE(status(Seconds(10)).healthy);
}

// smbd stopped (SIGSTOP) while a copy writes through the tunnel, and during a
// status check: both end within their limits; after smbd continues, the next
// connect answers again.
TEST_F(NASLinkPeerTest, APausedServerEndsACopyAndAStatusCheckWithinTheirLimits) {
  const DestinationPtr destination = connect(config(), login());
  auto file = destination->createExclusive("clip.mov.partial");
  samba->pause();

  auto begin = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  try {
    file->write(std::vector<std::uint8_t>(6 << 20, 1));
    file->flush();
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_TRUE(isUnavailableError(failure)) << errorText(failure);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(7));

  begin = std::chrono::steady_clock::now();
  const NASStatus st = status(Seconds(3));
  EXPECT_FALSE(st.healthy);
  EXPECT_TRUE(st.tunnelUp);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));

  samba->resume();
  file.reset();
  const DestinationPtr again = connect(config(), login());
  EXPECT_TRUE(status(Seconds(10)).healthy);
  again->createExclusive("after.jpg")->close();
  EXPECT_TRUE(fs::exists(samba->shareFolder() / "Kelvane/Archive/after.jpg"));
}

// The NAS behind a thin line (200 KB/s between molerun and smbd) and a time
// limit (4 s) far shorter than a large request takes there: a 2 MiB copy is
// written, flushed and read back, because its bytes keep moving (also at the
// end of the write, while the tunnel still passes on what it holds).
TEST_F(NASLinkPeerTest, ALargeCopyThroughTheTunnelOverASlowLinkGoesThrough) {
  test::DelayProxy line(static_cast<std::uint16_t>(samba->port()), std::chrono::milliseconds(0), 200'000);
  NASConfig c = config();
  c.remoteSMB = std::to_string(line.port());
  const DestinationPtr destination = connect(c, login());
  std::vector<std::uint8_t> data(2u << 20);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  auto file = destination->createExclusive("clip.mov.partial");
  file->write(data);
  file->flush();
  file->close();
  EXPECT_EQ(readAll(*destination->openForReading("clip.mov.partial")), data);
  EXPECT_EQ(onDisk(samba->shareFolder() / "Kelvane/Archive/clip.mov.partial"), data);
}

TEST_F(NASLinkPeerTest, DisconnectDuringConnectLeavesNothingMounted) {
  auto t = Task<DestinationPtr>::spawn(loop.executor(), [l = link, c = config(), creds = login()]() -> Async<DestinationPtr> {
    co_return co_await l->connect(c, creds);
  });
  // Let the connect get going (the tunnel's helper is being launched), then
  // disconnect.
  loop.runUntil([&] { return tunnel->processID().has_value(); }, std::chrono::seconds(20));
  loop.run([l = link]() -> Async<void> { co_await l->disconnect(); }, std::chrono::seconds(30));
  loop.runUntil([&] { return t.isFinished(); }, std::chrono::seconds(60));
  try {
    t.get();
    FAIL() << "the connect succeeded";
  } catch (const NASLinkError& e) {
    EXPECT_EQ(e.kind(), NASLinkError::Case::disconnectedDuringConnect) << e.detail();
  }
  EXPECT_TRUE(mounter->openSessions().empty());
  EXPECT_FALSE(status(Seconds(2)).mounted);
}

}  // namespace
}  // namespace kv
