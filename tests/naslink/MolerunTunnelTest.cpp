/*
 * Runs MolerunTunnel against the real helper binary and against small shell scripts used in its
 * place, with start, stop and isUp awaited on a TestLoop. The fixture gives each test its own
 * temporary directory and free local port. It builds the tunnel with a log callback that records
 * lines under a mutex, and it wraps starts in Tasks so tests can cancel them, race them or wait
 * for them to fail. Tests cover readiness, line capture and redaction, the kept window of lines,
 * start timeouts, the grace before a kill, cancellation and shared starts, killStrays, and
 * PortProbe::isListening.
 */
#include "naslink/MolerunTunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/Redaction.h"
#include "core/async/Task.h"
#include "naslink/BackgroundCall.h"
#include "naslink/HelperProcesses.h"
#include "naslink/NASLinkError.h"
#include "naslink/PortProbe.h"
#include "naslink/Subprocess.h"
#include "tests/naslink/EchoPeer.h"
#include "tests/naslink/ScopedProcess.h"
#include "tests/support/TestLoop.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const fs::path kMolerun = KELVANE_MOLERUN_PATH;

using test::freePort;

// Signal 0 sends nothing: it only checks that the pid exists and may be signalled, so an unreaped
// zombie still counts as alive.
bool processAlive(int pid) { return ::kill(pid, 0) == 0; }

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Including the pid and the test name keeps parallel runs and separate tests from sharing
    // files; remove_all clears anything a crashed earlier run left behind.
    dir = fs::temp_directory_path() / ("kv-tunnel-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    port = freePort();
  }
  void TearDown() override {
    // A tunnel that is still up would otherwise leave its helper process running after the test.
    if (tunnel) loop.run([t = tunnel]() -> Async<void> { co_await t->stop(); });
    // Background calls resume on the loop: let them end before it goes.
    loop.runUntil([] { return backgroundCallsRunning() == 0; }, std::chrono::seconds(10));
    // Runs any handlers that became ready during the wait above before the directory is removed.
    loop.poll();
    fs::remove_all(dir);
  }

  // A fake helper: a shell script with `body`.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // fs::permissions replaces the bits by default, so the script ends up readable, writable and
    // executable by its owner only.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // The timing tests measure the first value as the start timeout and the third as the grace
  // between terminate and kill.
  void makeTunnel(const fs::path& binary, MolerunTunnel::Timing timing = {Seconds(3), Seconds(0.2), Seconds(1)}) {
    // The callback can run off the test thread, so it appends under mu, and loggedLines copies the
    // list under the same lock.
    tunnel = std::make_shared<MolerunTunnel>(loop.executor(), clock, binary, timing, [this](const std::string& l) {
      std::lock_guard lk(mu);
      logged.push_back(l);
    });
  }

  NASConfig config(std::string addr = "127.0.0.1", std::string remote = "445") const {
    NASConfig c;
    c.molerunAddr = std::move(addr);
    c.smbShare = "photos";
    c.destSubdir = "K";
    c.localPort = static_cast<std::uint16_t>(port);
    // Passed through as text, so a test can give either a bare port or host:port; the argument
    // test checks that it reaches the helper as localPort:remote.
    c.remoteSMB = std::move(remote);
    return c;
  }

  Task<void> startTask(NASConfig c) {
    // The lambda captures the tunnel pointer and the config by value, because the coroutine can
    // outlive the caller's frame.
    return Task<void>::spawn(loop.executor(), [t = tunnel, c]() -> Async<void> { co_await t->start(c); });
  }

  // Runs the loop for up to 30 s and returns the NASLinkError the start threw. Any other exception
  // propagates, and a start that succeeds is turned into a runtime_error, so the test fails either
  // way.
  NASLinkError startFailure(NASConfig c) {
    auto t = startTask(c);
    loop.runUntil([&] { return t.isFinished(); }, std::chrono::seconds(30));
    try {
      t.get();
    } catch (const NASLinkError& e) {
      return e;
    }
    throw std::runtime_error("start did not fail with a NASLinkError");
  }

  bool isUp() {
    return loop.run([t = tunnel]() -> Async<bool> { co_return co_await t->isUp(); });
  }

  std::vector<std::string> loggedLines() {
    std::lock_guard lk(mu);
    return logged;
  }

  fs::path dir;
  int port = 0;
  test::TestLoop loop;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<MolerunTunnel> tunnel;
  std::mutex mu;
  std::vector<std::string> logged;
};

TEST_F(TunnelTest, RealMolerunForwardsAndStops) {
  test::EchoPeer peer;  // stands in for the NAS
  makeTunnel(kMolerun);
  EXPECT_FALSE(isUp()) << "before any start";
  loop.run([t = tunnel, c = config("127.0.0.1", std::to_string(peer.port()))]() -> Async<void> { co_await t->start(c); });
  EXPECT_TRUE(isUp());
  {
    asio::io_context io;
    asio::ip::tcp::socket c(io);
    c.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    asio::write(c, asio::buffer("ping", 4));
    char buf[4];
    asio::read(c, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 4), "ping");
  }
  // Read before the stop, because processID is empty afterwards.
  const int pid = *tunnel->processID();
  loop.run([t = tunnel]() -> Async<void> { co_await t->stop(); });
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(isUp());
  EXPECT_FALSE(tunnel->processID().has_value());
  auto lines = tunnel->lines();
  ASSERT_FALSE(lines.empty());
  // The tunnel appends the exit line itself, after the helper's own output.
  EXPECT_EQ(lines.back(), "molerun exited (status 0)");
  // The application's log adds "molerun: " to every line; the helper's own
  // lines must not carry it already.
  for (const auto& l : loggedLines()) EXPECT_NE(l.rfind("molerun: ", 0), 0u) << l;
}

TEST_F(TunnelTest, TokensInTheHelpersOutputReachTheLogRedacted) {
  const std::string token = std::string(kTunnelTokenPrefix) + "Zq8sE3kT0aVbN1mR7yW2uH5c";
  test::EchoPeer peer;
  makeTunnel(kMolerun);
  loop.run([t = tunnel, c = config(token + "@127.0.0.1", std::to_string(peer.port()))]() -> Async<void> {
    co_await t->start(c);
  });
  // Waits until the helper has written at least two lines, so its token-bearing output has been
  // logged before the check.
  loop.runUntil([&] { return loggedLines().size() >= 2; });
  bool sawRedacted = false;
  for (const auto& l : loggedLines()) {
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    // The redacted form keeps the prefix and replaces the rest with the mark, so finding it shows
    // the redaction actually ran.
    if (l.find(std::string(kTunnelTokenPrefix) + std::string(kRedactedMark)) != std::string::npos) sawRedacted = true;
  }
  EXPECT_TRUE(sawRedacted);
  for (const auto& l : tunnel->lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

TEST_F(TunnelTest, BearerTokensInOutputAreRedactedToo) {
  makeTunnel(script("bearer", "echo 'Authorization: Bearer eyJhbGciOi.secret'\nexit 4"));
  auto e = startFailure(config());
  EXPECT_EQ(e.kind(), NASLinkError::Case::tunnelExited);
  EXPECT_EQ(e.code(), 4);
  // The error text is the kept lines joined with line feeds, with the exit line last.
  EXPECT_EQ(e.text(), "Authorization: Bearer \xE2\x80\xA6redacted\nmolerun exited (status 4)");
  for (const auto& l : loggedLines()) EXPECT_EQ(l.find("eyJhbGciOi"), std::string::npos);
}

TEST_F(TunnelTest, AnEarlyExitKeepsTheLast200LinesEndingWithTheExitLine) {
  makeTunnel(script("chatty", "i=1\nwhile [ $i -le 250 ]; do echo \"line $i\"; i=$((i+1)); done\nexit 2"));
  auto e = startFailure(config());
  EXPECT_EQ(e.kind(), NASLinkError::Case::tunnelExited);
  EXPECT_EQ(e.code(), 2);
  auto lines = tunnel->lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 52");
  EXPECT_EQ(lines[198], "line 250");
  EXPECT_EQ(lines.back(), "molerun exited (status 2)");
  EXPECT_EQ(e.text().substr(0, 8), "line 52\n");
  EXPECT_EQ(loggedLines().size(), 251u) << "every line reaches the log";
}

TEST_F(TunnelTest, EveryLineTerminatorSplitsLines) {
  // The octal escapes are the NEL, line separator and paragraph separator bytes, each placed
  // between letters. "\r\n" must count as a single break, and the unterminated "g" still comes out
  // before the exit line.
  makeTunnel(script("terms", "printf 'a\\rb\\r\\nc\\302\\205d\\342\\200\\250e\\342\\200\\251f\\ng'\nexit 1"));
  auto e = startFailure(config());
  EXPECT_EQ(e.text(), "a\nb\nc\nd\ne\nf\ng\nmolerun exited (status 1)");
}

TEST_F(TunnelTest, TheHelperGetsTheDocumentedArgumentsAndNoInput) {
  // Prints the first three arguments and the argument count, then reports whether anything could
  // be read from standard input.
  makeTunnel(script("args", "echo \"[$1] [$2] [$3] [$#]\"\nif read x; then echo got-input; else echo no-input; fi\nexit 3"));
  auto e = startFailure(config("some-addr", "nas.example:445"));
  EXPECT_EQ(e.text(), "[forward] [some-addr] [" + std::to_string(port) + ":nas.example:445] [3]\nno-input\n" +
                          "molerun exited (status 3)");
}

TEST_F(TunnelTest, AHelperThatNeverListensTimesOutAndIsStopped) {
  fs::path pidFile = dir / "pid";
  // The pid file is written by the shell that exec then turns into sleep, so it names the process
  // the tunnel must stop.
  makeTunnel(script("silent", "echo $$ > " + pidFile.string() + "\necho waiting\nexec sleep 600"),
             {Seconds(1.5), Seconds(0.2), Seconds(1)});
  const auto begin = std::chrono::steady_clock::now();
  auto e = startFailure(config());
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(e.kind(), NASLinkError::Case::tunnelTimeout);
  EXPECT_EQ(e.text(), "waiting");
  // With a 1.5 s timeout, a failure after less than 1.4 s would mean the start gave up early.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(8));
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processAlive(pid));
}

TEST_F(TunnelTest, AHelperThatIgnoresTerminateIsKilledAfterTheGrace) {
  // The trap makes the shell ignore SIGTERM, and the 30 s timeout keeps the start from timing out
  // during the test.
  makeTunnel(script("stubborn", "trap '' TERM\necho stubborn\nwhile :; do sleep 0.05; done"),
             {Seconds(30), Seconds(0.2), Seconds(1)});
  auto t = startTask(config());
  // The echo follows the trap, so a captured line means the trap is already set when the stop
  // comes.
  loop.runUntil([&] { return tunnel->processID().has_value() && !tunnel->lines().empty(); });
  const int pid = *tunnel->processID();
  const auto begin = std::chrono::steady_clock::now();
  loop.run([tn = tunnel]() -> Async<void> { co_await tn->stop(); });
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(processAlive(pid));
  // At least about 0.9 s shows the stop waited out the 1 s grace before killing the process.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The start task is still pending on the loop, so it is cancelled and drained before the fixture
  // tears down.
  t.cancel();
  loop.runUntil([&] { return t.isFinished(); });
}

TEST_F(TunnelTest, CancellingAStartStopsTheHelper) {
  makeTunnel(script("slow", "echo starting\nexec sleep 600"), {Seconds(30), Seconds(0.2), Seconds(1)});
  auto t = startTask(config());
  // Waits until there is a process for the cancellation to stop.
  loop.runUntil([&] { return tunnel->processID().has_value(); });
  const int pid = *tunnel->processID();
  t.cancel();
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_THROW(t.get(), CancelledError);
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(tunnel->processID().has_value());
}

TEST_F(TunnelTest, AListenerAlreadyThereNeedsNoLaunch) {
  asio::io_context io;
  // This acceptor makes the port look already forwarded to the tunnel's probe.
  asio::ip::tcp::acceptor existing(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                               static_cast<unsigned short>(port)));
  // Launching would fail with molerunMissing, so a successful start proves nothing was launched.
  makeTunnel(dir / "does-not-exist");  // would be molerunMissing if it were launched
  loop.run([t = tunnel, c = config()]() -> Async<void> { co_await t->start(c); });
  EXPECT_FALSE(tunnel->processID().has_value());
  EXPECT_TRUE(isUp());
  loop.run([t = tunnel]() -> Async<void> { co_await t->stop(); });  // nothing to end
}

TEST_F(TunnelTest, AMissingOrNonExecutableHelperIsMolerunMissing) {
  fs::path plain = dir / "plain";
  std::ofstream(plain) << "not executable";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // An absent file, a file without execute bits, and a directory each have to be reported as
  // molerunMissing.
  for (const fs::path& p : {dir / "absent", plain, dir}) {
    // A fresh tunnel for each path, so no state carries over from the previous row.
    makeTunnel(p);
    auto e = startFailure(config());
    EXPECT_EQ(e.kind(), NASLinkError::Case::molerunMissing) << p;
    EXPECT_EQ(e.binary(), p);
  }
}

TEST_F(TunnelTest, ConcurrentStartsLaunchOneProcess) {
  test::EchoPeer peer;
  fs::path count = dir / "launches";
  // Each launch adds one line to the count file before exec hands over to the real helper with the
  // same arguments.
  makeTunnel(script("counting", "echo x >> " + count.string() + "\nexec " + kMolerun.string() + " \"$@\""));
  auto a = startTask(config("127.0.0.1", std::to_string(peer.port())));
  auto b = startTask(config("127.0.0.1", std::to_string(peer.port())));
  loop.runUntil([&] { return a.isFinished() && b.isFinished(); }, std::chrono::seconds(20));
  a.get();
  b.get();
  std::ifstream in(count);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  EXPECT_EQ(n, 1);
}

TEST_F(TunnelTest, AProcessThatDiesAfterReadinessIsNoticedByIsUp) {
  test::EchoPeer peer;
  makeTunnel(kMolerun);
  loop.run([t = tunnel, c = config("127.0.0.1", std::to_string(peer.port()))]() -> Async<void> { co_await t->start(c); });
  ::kill(*tunnel->processID(), SIGKILL);
  // Waits for the exit line so that isUp is asked only after the tunnel has seen the death.
  loop.runUntil([&] { return !tunnel->lines().empty() && tunnel->lines().back().rfind("molerun exited", 0) == 0; });
  EXPECT_FALSE(isUp());
  EXPECT_EQ(tunnel->lines().back(), "molerun exited (status 9)");
}

TEST_F(TunnelTest, ARemoteThatDoesNotAnswerIsATimeoutNotAnOpenTunnel) {
  // Nothing listens at the remote port: the helper must not open the local
  // port, or the start would succeed and only the mount would fail.
  makeTunnel(kMolerun, {Seconds(1.5), Seconds(0.2), Seconds(1)});
  // A fresh free port gives a remote where nothing answers.
  auto e = startFailure(config("127.0.0.1", std::to_string(freePort())));
  EXPECT_EQ(e.kind(), NASLinkError::Case::tunnelTimeout);
  EXPECT_NE(e.text().find("the remote side does not answer yet"), std::string::npos) << e.text();
  EXPECT_FALSE(tunnel->processID().has_value());
  EXPECT_FALSE(isUp());
}

TEST_F(TunnelTest, IllFormedOutputIsRepairedBeforeItIsKeptOrLogged) {
  // \377 and \376 never occur in UTF-8, and the output ends in the middle of a three-byte
  // sequence.
  makeTunnel(script("bytes", "printf 'bad \\377\\376 end\\ncut \\342\\200'\nexit 1"));
  auto e = startFailure(config());
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(e.text(), "bad " + fffd + fffd + " end\ncut " + fffd + "\nmolerun exited (status 1)");
  ASSERT_EQ(tunnel->lines().size(), 3u);
  EXPECT_EQ(tunnel->lines()[1], "cut " + fffd);
  ASSERT_FALSE(loggedLines().empty());
  // The log gets the repaired text as well, with one replacement per bad byte.
  EXPECT_EQ(loggedLines().front(), "bad " + fffd + fffd + " end");
}

TEST_F(TunnelTest, AStopEarlyInAStartLeavesNoHelperRunning) {
  // The stop comes while the start still probes for an existing listener,
  // before it has launched anything: the start must not launch afterwards.
  test::EchoPeer peer;
  fs::path pids = dir / "pids";
  makeTunnel(script("recording", "echo $$ >> " + pids.string() + "\nexec " + kMolerun.string() + " \"$@\""));
  auto start = startTask(config("127.0.0.1", std::to_string(peer.port())));
  // Spawned right after the start on the same loop, so the stop runs while the start is still
  // probing.
  auto stop = Task<void>::spawn(loop.executor(), [t = tunnel]() -> Async<void> { co_await t->stop(); });
  loop.runUntil([&] { return start.isFinished() && stop.isFinished(); });
  try {
    start.get();
    ADD_FAILURE() << "the start succeeded after the stop";
  } catch (const NASLinkError& e) {
    EXPECT_EQ(e.kind(), NASLinkError::Case::disconnectedDuringConnect);
  }
  EXPECT_FALSE(tunnel->processID().has_value());
  std::ifstream in(pids);
  // Each pid the script recorded must be gone; when nothing was launched the file is missing and
  // the loop does no iterations.
  for (int pid = 0; in >> pid;) EXPECT_FALSE(processAlive(pid)) << "helper " << pid << " outlived the stop";
}

TEST_F(TunnelTest, AStopWhileTheHelperStartsUpEndsTheStartAndTheHelper) {
  fs::path pidFile = dir / "pid";
  makeTunnel(script("slow", "echo $$ > " + pidFile.string() + "\necho starting\nexec sleep 600"),
             {Seconds(30), Seconds(0.2), Seconds(1)});
  auto start = startTask(config());
  loop.runUntil([&] { return tunnel->processID().has_value(); });
  const int pid = *tunnel->processID();
  // loop.run returns only once the stop has finished, which is why the start is expected to be
  // finished already.
  loop.run([t = tunnel]() -> Async<void> { co_await t->stop(); });
  EXPECT_TRUE(start.isFinished()) << "stop returns only after the start it ended";
  loop.runUntil([&] { return start.isFinished(); });
  try {
    start.get();
    ADD_FAILURE() << "the start succeeded";
  } catch (const NASLinkError& e) {
    EXPECT_EQ(e.kind(), NASLinkError::Case::disconnectedDuringConnect);
  }
  EXPECT_FALSE(processAlive(pid));
}

TEST_F(TunnelTest, AStartOnAnotherPortStopsTheEarlierHelper) {
  test::EchoPeer peer;
  makeTunnel(kMolerun);
  loop.run([t = tunnel, c = config("127.0.0.1", std::to_string(peer.port()))]() -> Async<void> { co_await t->start(c); });
  const int first = *tunnel->processID();
  // A new local port, so the second start cannot reuse the first helper.
  port = freePort();
  loop.run([t = tunnel, c = config("127.0.0.1", std::to_string(peer.port()))]() -> Async<void> { co_await t->start(c); });
  const int second = *tunnel->processID();
  EXPECT_NE(first, second);
  EXPECT_FALSE(processAlive(first)) << "the helper of the first start was left running";
  EXPECT_TRUE(processAlive(second));
  EXPECT_TRUE(isUp());
}

TEST_F(TunnelTest, ACancelledCallerLeavesTheSharedStartToTheOthers) {
  // Nothing answers at the remote port yet, so the helper waits without
  // listening and the start stays in flight until the peer comes up.
  const int remote = freePort();
  // The 20 s timeout leaves time for the peer to come up before the start gives up.
  makeTunnel(kMolerun, {Seconds(20), Seconds(0.2), Seconds(1)});
  auto a = startTask(config("127.0.0.1", std::to_string(remote)));
  auto b = startTask(config("127.0.0.1", std::to_string(remote)));
  loop.runUntil([&] { return tunnel->processID().has_value(); });
  const int pid = *tunnel->processID();

  a.cancel();
  loop.runUntil([&] { return a.isFinished(); });
  EXPECT_THROW(a.get(), CancelledError);
  EXPECT_FALSE(b.isFinished());
  EXPECT_TRUE(processAlive(pid)) << "the other caller's start was cancelled too";

  // Once a peer listens at the remote port the waiting helper opens the local port, and the
  // remaining start completes with the same process.
  test::EchoPeer peer(remote);
  loop.runUntil([&] { return b.isFinished(); });
  EXPECT_NO_THROW(b.get());
  EXPECT_EQ(tunnel->processID(), pid);
  EXPECT_TRUE(isUp());
}

TEST_F(TunnelTest, CallersOnAThreadPoolShareOneHelperAndAStopLeavesNone) {
  test::EchoPeer peer;
  fs::path count = dir / "launches";
  fs::path pids = dir / "pids";
  const fs::path helper = script("counting", "echo x >> " + count.string() + "\necho $$ >> " + pids.string() +
                                                 "\nexec " + kMolerun.string() + " \"$@\"");
  // Here the tunnel and its callers run on four pool threads instead of the test loop, so starts
  // can truly overlap.
  asio::thread_pool pool(4);
  auto shared = std::make_shared<MolerunTunnel>(pool.get_executor(), clock, helper,
                                                MolerunTunnel::Timing{Seconds(10), Seconds(0.1), Seconds(1)},
                                                [](const std::string&) {});
  const NASConfig c = config("127.0.0.1", std::to_string(peer.port()));
  std::vector<Task<void>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(Task<void>::spawn(pool.get_executor(), [shared, c]() -> Async<void> { co_await shared->start(c); }));
  }
  // Two of the eight callers are cancelled; the other six must still succeed on the one shared
  // launch.
  callers[1].cancel();
  callers[5].cancel();
  const auto allDone = [&] {
    return std::all_of(callers.begin(), callers.end(), [](const Task<void>& t) { return t.isFinished(); });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!allDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(allDone());
  for (int i = 0; i < 8; ++i) {
    if (i == 1 || i == 5) continue;
    EXPECT_NO_THROW(callers[static_cast<std::size_t>(i)].get()) << "caller " << i;
  }
  int launches = 0;
  std::ifstream launched(count);
  for (std::string l; std::getline(launched, l);) ++launches;
  EXPECT_EQ(launches, 1);

  auto stop = Task<void>::spawn(pool.get_executor(), [shared]() -> Async<void> { co_await shared->stop(); });
  while (!stop.isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(pids);
  for (int pid = 0; in >> pid;) EXPECT_FALSE(processAlive(pid)) << "helper " << pid << " outlived the stop";
  // The last reference to the tunnel is dropped before join waits for the pool threads.
  shared.reset();
  pool.join();
}

TEST_F(TunnelTest, KillStraysEndsOnlyThisUsersHelpersWhoseOwnerIsGone) {
  // Our helper lives at a path of its own, so that nothing else on the
  // machine can match it.
  const fs::path helper = dir / "molerun";
  fs::copy_file(kMolerun, helper);
  fs::permissions(dir, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  test::EchoPeer peer;
  // Started with an owner's mark, as the application starts its helpers.
  auto launch = [](const fs::path& exe, std::vector<std::string> args, std::optional<std::string> owner = std::nullopt) {
    SpawnOptions o;
    o.executable = exe;
    o.arguments = std::move(args);
    if (owner) o.extraEnvironment.emplace_back(HelperProcesses::kOwnerVariable, *owner);
    return test::ScopedProcess(Subprocess::spawn(o));
  };
  // No process runs with this id and start time.
  const std::string goneOwner = "2147483646:1";
  auto forwardArgs = [&] {
    return std::vector<std::string>{"forward", "127.0.0.1", std::to_string(freePort()) + ":" + std::to_string(peer.port())};
  };
  struct Row {
    const char* name;
    test::ScopedProcess process;
    bool ended;
    bool isMolerun;  // then it has started once it has written its first line
  };
  std::vector<Row> rows;
  // Of all the rows, only this one has an owner mark naming a process that is gone, which is why
  // killStrays must return exactly 1.
  rows.push_back({"our helper whose owner has ended", launch(helper, forwardArgs(), goneOwner), true, true});
  rows.push_back({"our helper whose owner still runs", launch(helper, forwardArgs(), HelperProcesses::ownMark()),
                  false, true});
  rows.push_back({"our helper without a mark whose parent runs", launch(helper, forwardArgs()), false, true});
  rows.push_back({"a program that names the helper on its command line",
                  launch("/bin/sh", {"-c", "sleep 600; : molerun forward " + helper.string()}, goneOwner), false,
                  false});
  rows.push_back({"the same program at another path", launch(kMolerun, forwardArgs(), goneOwner), false, true});
  // Only root can start the helper under uid 65534, and only when setpriv is installed.
  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", helper.string()};
    for (auto& a : forwardArgs()) args.push_back(a);
    rows.push_back({"our helper run by another user", launch("/usr/bin/setpriv", args, goneOwner), false, true});
  }
  // Waits for each helper's first byte so every one is running before killStrays looks; the shell
  // row writes nothing and is skipped.
  for (auto& r : rows) {
    char c = 0;
    if (r.isMolerun) ASSERT_EQ(::read(r.process->outputFd(), &c, 1), 1) << r.name;
  }

  EXPECT_EQ(MolerunTunnel::killStrays(helper), 1u);
  for (auto& r : rows) {
    if (r.ended) {
      EXPECT_TRUE(r.process->waitFor(std::chrono::seconds(5)).has_value()) << r.name;
    } else {
      EXPECT_FALSE(r.process->poll().has_value()) << r.name << " was ended";
    }
  }
}

TEST(PortProbeTest, AnswersForListeningAndClosedPortsAndInvalidNumbers) {
  test::TestLoop loop;
  auto clock = std::make_shared<SystemClock>();
  asio::io_context io;
  // Binding port 0 lets the system choose a free port, which the rows then probe.
  asio::ip::tcp::acceptor open(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int openPort = open.local_endpoint().port();
  const int closedPort = freePort();
  struct Row {
    const char* name;
    std::string host;
    int port;
    bool expected;
  };
  // Zero, negative and above-65535 port numbers must answer false without being used, and the
  // .invalid name never resolves.
  const std::vector<Row> rows = {
      {"listening", "localhost", openPort, true},
      {"listening by address", "127.0.0.1", openPort, true},
      {"closed", "localhost", closedPort, false},
      {"zero", "localhost", 0, false},
      {"negative", "localhost", -1, false},
      {"too large", "localhost", 70000, false},
      {"unresolvable", "no-such-host.invalid", openPort, false},
  };
  for (const auto& r : rows) {
    const bool got = loop.run([clock, r]() -> Async<bool> {
      // Each probe gives up after one second.
      co_return co_await PortProbe::isListening(clock, r.host, r.port, Seconds(1));
    });
    EXPECT_EQ(got, r.expected) << r.name;
  }
}

}  // namespace
}  // namespace kv
