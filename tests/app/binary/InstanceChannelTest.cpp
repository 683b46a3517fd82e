// One instance per user: the lock and what it records, a request handed
// over the socket, and the time limits on both sides of the channel.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tools/kelvane/InstanceChannel.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("kelvane-instance-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    pool.join();
    fs::remove_all(folder);
  }
  fs::path folder;
  asio::thread_pool pool{2};
};

TEST_F(InstanceChannelTest, OnlyOneHolderOfTheLockWhichTellsWhereItListens) {
  const fs::path file = folder / "instance.lock";
  auto first = InstanceLock::acquire(file);
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceLock::acquire(file));
  EXPECT_FALSE(recordedSocket(file)) << "nothing recorded while the instance starts";
  first->recordSocket("/run/user/1000/net.kelvane.Kelvane.instance");
  EXPECT_EQ(recordedSocket(file), fs::path("/run/user/1000/net.kelvane.Kelvane.instance"));
  first->recordSocket("/home/anna/.kelvane/run/net.kelvane.Kelvane.instance");
  EXPECT_EQ(recordedSocket(file), fs::path("/home/anna/.kelvane/run/net.kelvane.Kelvane.instance"));
  first.reset();
  EXPECT_FALSE(recordedSocket(file)) << "the record goes with the holder";
  EXPECT_TRUE(InstanceLock::acquire(file)) << "released with its holder";
}

TEST_F(InstanceChannelTest, ARequestAndItsAnswer) {
  const fs::path socket = folder / "instance";
  EXPECT_EQ(askRunningInstance(socket, "activate"), (std::variant<InstanceAnswer, NoAnswer>(NoAnswer::notListening)));

  // A stale socket file of an instance that ended is replaced.
  { std::ofstream(socket) << "stale"; }
  std::vector<std::string> requests;
  {
    InstanceServer server(pool.get_executor(), socket, [&](std::string request) -> Async<InstanceAnswer> {
      requests.push_back(request);
      // Text that looks like the end of an answer, or a beat, is still text.
      co_return InstanceAnswer{{"first line\nexit 5", "~", "", "last"}, 3};
    });
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto answer = askRunningInstance(socket, R"({"command":"verify"})");
    ASSERT_TRUE(std::holds_alternative<InstanceAnswer>(answer));
    EXPECT_EQ(std::get<InstanceAnswer>(answer), (InstanceAnswer{{"first line", "exit 5", "~", "", "last"}, 3}));
    EXPECT_EQ(requests, std::vector<std::string>{R"({"command":"verify"})"});
  }
  EXPECT_FALSE(fs::exists(socket)) << "the socket goes with the server";
  EXPECT_EQ(askRunningInstance(socket, "activate"), (std::variant<InstanceAnswer, NoAnswer>(NoAnswer::notListening)));
}

// A request that takes longer than the reader's limit is answered: the
// instance says it is still at work. An instance that says nothing (stopped)
// is given up on after the limit.
TEST_F(InstanceChannelTest, ReadsHaveATimeLimitThatALongRequestKeepsAlive) {
  const fs::path socket = folder / "instance";
  InstanceServer server(
      pool.get_executor(), socket,
      [](std::string) -> Async<InstanceAnswer> {
        asio::steady_timer work(co_await asio::this_coro::executor, 600ms);
        co_await work.async_wait(asio::use_awaitable);
        co_return InstanceAnswer{{"done"}, 0};
      },
      InstanceServer::Timing{50ms, 2000ms});
  EXPECT_EQ(askRunningInstance(socket, "verify", 300ms),
            (std::variant<InstanceAnswer, NoAnswer>(InstanceAnswer{{"done"}, 0})));

  // A listener that never answers: the kernel takes the connection, nobody reads.
  asio::io_context io;
  asio::local::stream_protocol::acceptor silent(io, asio::local::stream_protocol::endpoint((folder / "stopped").string()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(askRunningInstance(folder / "stopped", "status", 300ms),
            (std::variant<InstanceAnswer, NoAnswer>(NoAnswer::silent)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A client that connects and sends nothing is dropped after the limit;
// others are answered meanwhile and after.
TEST_F(InstanceChannelTest, AClientThatSaysNothingIsDropped) {
  const fs::path socket = folder / "instance";
  InstanceServer server(
      pool.get_executor(), socket, [](std::string) -> Async<InstanceAnswer> { co_return InstanceAnswer{{"hello"}, 0}; },
      InstanceServer::Timing{1000ms, 200ms});
  asio::io_context io;
  asio::local::stream_protocol::socket mute(io);
  mute.connect(asio::local::stream_protocol::endpoint(socket.string()));
  EXPECT_EQ(askRunningInstance(socket, "status"), (std::variant<InstanceAnswer, NoAnswer>(InstanceAnswer{{"hello"}, 0})));
  char c;
  std::error_code ec;
  mute.read_some(asio::buffer(&c, 1), ec);  // returns once the server has closed it
  EXPECT_EQ(ec, asio::error::eof);
}

// Out of descriptors for a moment: the accept fails, the serving goes on.
TEST_F(InstanceChannelTest, TheServingSurvivesAFailedAccept) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer opens files of its own, which the descriptor limit this test sets refuses";
#endif
#endif
  const fs::path socket = folder / "instance";
  InstanceServer server(pool.get_executor(), socket,
                        [](std::string) -> Async<InstanceAnswer> { co_return InstanceAnswer{{"still here"}, 0}; });
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // The client's socket is made before the limit falls; then not one more
  // descriptor can be opened, so the server's accept fails.
  asio::io_context io;
  asio::local::stream_protocol::socket client(io);
  client.open();
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) open.insert(std::stoi(entry.path().filename().string()));
  int lowestFree = 0;
  while (open.count(lowestFree) && ::fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  client.connect(asio::local::stream_protocol::endpoint(socket.string()));
  const std::string request = "status\n";
  asio::write(client, asio::buffer(request));
  std::this_thread::sleep_for(300ms);  // several accepts fail meanwhile
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Bounded: a server that stopped serving leaves the read to time out.
  const timeval limit{5, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::recv(client.native_handle(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  EXPECT_EQ(answer, "= still here\nexit 0\n");
}

}  // namespace
}  // namespace kv::test
