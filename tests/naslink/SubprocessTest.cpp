#include "naslink/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kv {
namespace {

// More input than a socket or pipe buffer holds, for a child that closes its
// input at once: the parent's write meets a closed reader. Exits 0 when that
// was reported as the child's failure.
void feedAChildThatClosesItsInput() {
  SpawnOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "exec 0<&-; echo closed; exit 3"};
  o.stdinData = std::string(4 << 20, 'x');
  const RunResult r = runToCompletion(o, std::chrono::seconds(20));
  const bool reported = r.inputRefused && r.termination == Termination{3, false} && r.output == "closed\n";
  std::exit(reported ? 0 : 1);
}

TEST(SubprocessTest, AChildThatClosesItsInputEarlyFailsWithoutEndingTheParent) {
  // Run in a child of the test, so that a SIGPIPE shows as a failure rather
  // than ending the whole test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(feedAChildThatClosesItsInput(), ::testing::ExitedWithCode(0), "");
}

TEST(SubprocessTest, InputTheChildReadsArrivesWhole) {
  SpawnOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "wc -c"};
  o.stdinData = std::string(1 << 20, 'x');
  const RunResult r = runToCompletion(o, std::chrono::seconds(20));
  EXPECT_FALSE(r.inputRefused);
  EXPECT_EQ(r.termination, (Termination{0, false}));
  EXPECT_EQ(std::stoi(r.output), 1 << 20);
}

// A descriptor this process holds without close-on-exec (as libsmbclient
// makes its sockets) does not reach a helper, with or without input.
TEST(SubprocessTest, AChildInheritsOnlyItsStandardDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(pair[0], &st), 0);
  const std::string ours = "socket:[" + std::to_string(st.st_ino) + "]";
  for (const bool withInput : {false, true}) {
    SCOPED_TRACE(withInput ? "with input" : "without input");
    SpawnOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "readlink /proc/$$/fd/" + std::to_string(pair[0]) + " || echo none"};
    if (withInput) o.stdinData = "x\n";
    const RunResult r = runToCompletion(o, std::chrono::seconds(20));
    EXPECT_EQ(r.termination, (Termination{0, false}));
    EXPECT_EQ(r.output.find(ours), std::string::npos) << r.output;
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace kv
