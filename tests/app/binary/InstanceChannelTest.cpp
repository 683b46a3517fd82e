// One instance per user: the lock, and a request handed over the socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>

#include "tools/kelvane/InstanceChannel.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

class InstanceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("kelvane-instance-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(InstanceChannelTest, OnlyOneHolderOfTheLock) {
  auto first = InstanceLock::acquire(folder / "lock");
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceLock::acquire(folder / "lock"));
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(folder / "lock")) << "released with its holder";
}

TEST_F(InstanceChannelTest, ARequestAndItsAnswer) {
  const fs::path socket = folder / "instance";
  EXPECT_FALSE(askRunningInstance(socket, "activate")) << "nobody listens yet";

  // A stale socket file of an instance that ended is replaced.
  { std::ofstream(socket) << "stale"; }
  asio::thread_pool pool(2);
  std::vector<std::string> requests;
  {
    InstanceServer server(pool.get_executor(), socket, [&](std::string request) -> Async<InstanceAnswer> {
      requests.push_back(request);
      // Text that looks like the end of an answer is still text.
      co_return InstanceAnswer{{"first line\nexit 5", "", "last"}, 3};
    });
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto answer = askRunningInstance(socket, "verify");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->lines, (std::vector<std::string>{"first line", "exit 5", "", "last"}));
    EXPECT_EQ(answer->status, 3);
    EXPECT_EQ(requests, std::vector<std::string>{"verify"});
  }
  EXPECT_FALSE(fs::exists(socket)) << "the socket goes with the server";
  EXPECT_FALSE(askRunningInstance(socket, "activate"));
  pool.join();
}

}  // namespace
}  // namespace kv::test
