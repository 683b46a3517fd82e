// The tunnel helper itself, run as a real process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/Redaction.h"
#include "naslink/Subprocess.h"
#include "tests/naslink/EchoPeer.h"
#include "tests/naslink/ScopedProcess.h"
#include "tests/support/naslink/PrivateMolerun.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A copy of our own: runs side by side never stop each other's helpers.
const fs::path kMolerun = test::privateMolerun(KELVANE_MOLERUN_PATH);

test::ScopedProcess launchMolerun(const std::string& host, int localPort, int remotePort,
                                  std::optional<std::string> token = std::nullopt) {
  SpawnOptions o;
  o.executable = kMolerun;
  o.arguments = {"forward"};
  if (token) {
    o.arguments.push_back("--token-stdin");
    o.stdinData = *token + "\n";
  }
  o.arguments.push_back(host);
  o.arguments.push_back(std::to_string(localPort) + ":" + std::to_string(remotePort));
  return Subprocess::spawn(o);
}

// What the process writes within `limit`, up to its end or its first line
// feed followed by `lines - 1` more.
std::string outputOf(Subprocess& p, int lines, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::count(out.begin(), out.end(), '\n') < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{p.outputFd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(p.outputFd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The token comes on standard input only, and no line of the helper's
// output holds it (not even one the redaction would hide): neither an
// accepted one, nor a refused one, nor one wrongly given on the command line.
TEST(MolerunTest, TheTokenComesOnInputOnlyAndIsNeverPrinted) {
  const std::string prefix(kTunnelTokenPrefix);
  const std::string twenty(20, 'k');
  struct Row {
    const char* name;
    std::string token;
    bool onCommandLine;
    std::string secret;  // a part that must never be in the output
    std::string says;    // a line the helper writes
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"twenty token characters", prefix + twenty, false, twenty, "session token accepted", true},
      {"every character of the alphabet", prefix + "AZaz09_-" + twenty, false, "AZaz09_-" + twenty,
       "session token accepted", true},
      {"nineteen token characters", prefix + std::string(19, 'k'), false, std::string(19, 'k'),
       "the access token on standard input is malformed", false},
      {"a dot after a valid run", prefix + twenty + ".TailSecret", false, "TailSecret",
       "the access token on standard input is malformed", false},
      {"a space inside", prefix + twenty + " TailSecret", false, "TailSecret",
       "the access token on standard input is malformed", false},
      {"a non-ASCII letter after a valid run", prefix + twenty + "\xC3\xA9TailSecret", false, "TailSecret",
       "the access token on standard input is malformed", false},
      {"another prefix", "xy" + twenty + twenty, false, twenty, "the access token on standard input is malformed",
       false},
      {"an empty input", "", false, twenty, "standard input holds no token", false},
      {"a valid token on the command line", prefix + twenty, true, twenty, "never taken from the command line", false},
  };
  const int remote = test::freePort();  // nothing answers: an accepted token keeps it waiting
  for (const auto& r : rows) {
    auto p = r.onCommandLine ? launchMolerun(r.token + "@127.0.0.1", test::freePort(), remote)
                             : launchMolerun("127.0.0.1", test::freePort(), remote, r.token);
    const std::string out = outputOf(*p, 2, std::chrono::seconds(10));
    EXPECT_EQ(out.find(r.secret), std::string::npos) << r.name << ": " << out;
    EXPECT_NE(out.find(r.says), std::string::npos) << r.name << ": " << out;
    if (r.accepted) {
      EXPECT_FALSE(p->poll().has_value()) << r.name << ": " << out;
    } else {
      EXPECT_EQ(p->waitFor(std::chrono::seconds(10)), (Termination{2, false})) << r.name;
    }
  }
}

TEST(MolerunTest, ForwardedConnectionsHaveNagleOffOnBothSockets) {
  test::EchoPeer peer;
  const int local = test::freePort();
  auto p = launchMolerun("127.0.0.1", local, peer.port());
  ASSERT_NE(outputOf(*p, 2, std::chrono::seconds(10)).find("forwarding"), std::string::npos);

  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(local)));
  asio::write(client, asio::buffer("ping", 4));
  char buf[4];
  asio::read(client, asio::buffer(buf));  // both of the helper's sockets are in use now

  // Look at the helper's own sockets through copies of its descriptors.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p->pid(), 0));
  ASSERT_GE(pidfd, 0);
  int connected = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) != 0) continue;
    const int target = std::stoi(entry.path().filename().string());
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0 && errno == EPERM) {
      ::close(pidfd);
      GTEST_SKIP() << "this system does not let us look at another process's sockets";
    }
    ASSERT_GE(fd, 0);
    sockaddr_storage peerAddress{};
    socklen_t length = sizeof peerAddress;
    int domain = 0;
    socklen_t domainLength = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength);
    if ((domain == AF_INET || domain == AF_INET6) &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &length) == 0) {
      ++connected;
      int noDelay = 0;
      socklen_t size = sizeof noDelay;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
      EXPECT_EQ(noDelay, 1) << "socket " << target << " of the helper waits for Nagle";
    }
    ::close(fd);
  }
  ::close(pidfd);
  EXPECT_EQ(connected, 2) << "the client's side and the remote side";
}

TEST(MolerunTest, EndsWhenTheProcessThatStartedItEnds) {
  test::EchoPeer peer;
  const int local = test::freePort();
  // A shell between the test and the helper starts it, says its pid and
  // waits: killing the shell is an application that was killed.
  SpawnOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "\"$0\" forward 127.0.0.1 \"$1\" & echo \"pid $!\"; wait", kMolerun.string(),
                 std::to_string(local) + ":" + std::to_string(peer.port())};
  test::ScopedProcess shell = Subprocess::spawn(o);
  const std::string out = outputOf(*shell, 3, std::chrono::seconds(10));
  ASSERT_NE(out.find("forwarding"), std::string::npos) << out;
  const auto at = out.find("pid ");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t helper = static_cast<pid_t>(std::stol(out.substr(at + 4)));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 300), 0) << "the helper must run while its parent does";

  ASSERT_EQ(::kill(shell->pid(), SIGKILL), 0);
  const bool gone = ::poll(&ended, 1, 10'000) == 1;
  if (!gone) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
  EXPECT_TRUE(gone) << "the helper still ran 10 s after its parent was killed";

  asio::io_context io;
  asio::ip::tcp::socket client(io);
  asio::error_code ec;
  client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(local)), ec);
  EXPECT_TRUE(ec) << "the forward is still open";
}

}  // namespace
}  // namespace kv
