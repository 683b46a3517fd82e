// The real `kelvane` binary in a private home: one instance per user (a
// second start hands its request over), the diagnostics and the version,
// SIGTERM through the quit path, the bundle settings from KELVANE_INFO_JSON,
// the legacy cleanup once per user — on the test-host composition and on
// the live one without identity settings. No bus, no keychain daemon, no
// network: the live composition must come up without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBinary = KELVANE_BINARY_PATH;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class KelvaneBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a Unix socket's path has at most 107 bytes.
    static int tests = 0;
    root = fs::temp_directory_path() / ("kvbin-" + std::to_string(::getpid()) + "-" + std::to_string(++tests));
    fs::remove_all(root);
    for (const char* sub : {"home", "run", "data", "config", "cache"}) fs::create_directories(root / sub);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    env = {{"HOME", (root / "home").string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()},
           {"KELVANE_INFO_JSON", (root / "Info.json").string()},
           // No bus answers: the adapters fall back to doing nothing.
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-session-bus").string()},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus").string()},
           {"TMPDIR", root.string()}};
  }

  void TearDown() override {
    for (pid_t pid : started) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(root);
  }

  // Starts kelvane with `arguments`; its output goes to `output`.
  pid_t start(const std::vector<std::string>& arguments, const fs::path& output) {
    std::vector<std::string> args{kBinary.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    all.erase("XCTestConfigurationFilePath");
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    started.push_back(pid);
    return pid;
  }

  // Waits for the process to end; its exit status, or -1 when it did not end
  // in time (it is then killed).
  int wait(pid_t pid, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Runs kelvane to its end; its exit status and output.
  std::pair<int, std::string> run(const std::vector<std::string>& arguments, std::chrono::seconds limit = 60s) {
    const fs::path out = root / ("out-" + std::to_string(++runs));
    const int status = wait(start(arguments, out), limit);
    return {status, readFile(out)};
  }

  // Waits until the instance listens (a second start made earlier could
  // take the lock itself), then until a second start hands over to it.
  void waitUntilAnswering() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(root / "run" / "net.kelvane.Kelvane.instance") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    while (std::chrono::steady_clock::now() < deadline) {
      auto [status, output] = run({});
      if (status == 0 && output.find("Kelvane is already running.") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the running instance never answered";
  }

  fs::path logFile() const { return root / "data" / "Kelvane" / "Logs" / "Kelvane.log"; }

  fs::path root;
  std::map<std::string, std::string> env;
  std::vector<pid_t> started;
  int runs = 0;
};

TEST_F(KelvaneBinaryTest, TheVersionComesFromTheBundleSettings) {
  EXPECT_EQ(run({"--version"}), (std::pair<int, std::string>{0, "Kelvane ? (?)\n"}));
  std::ofstream(root / "Info.json") << R"({"CFBundleShortVersionString": "0.1.0", "CFBundleVersion": "12"})";
  EXPECT_EQ(run({"--version"}), (std::pair<int, std::string>{0, "Kelvane 0.1.0 (12)\n"}));
  EXPECT_EQ(run({"--no-such-flag"}).first, 2);
}

TEST_F(KelvaneBinaryTest, ATestHostAnswersASecondStartAndQuitsAtOnce) {
  env["XCTestConfigurationFilePath"] = (root / "xctest").string();
  const pid_t first = start({"--headless"}, root / "first.out");
  waitUntilAnswering();

  auto [status, diagnostics] = run({"--diagnostics"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(diagnostics.find("inert"), std::string::npos) << diagnostics;

  ::kill(first, SIGTERM);
  EXPECT_EQ(wait(first, 30s), 0) << readFile(root / "first.out");
  EXPECT_FALSE(fs::exists(root / "run" / "net.kelvane.Kelvane.instance")) << "the socket goes with the instance";
}

TEST_F(KelvaneBinaryTest, TheLiveCompositionWithoutIdentitySettingsStartsAndShutsDownInOrder) {
  const pid_t first = start({"--headless"}, root / "first.out");
  waitUntilAnswering();

  // "Check every copy" is handed to the running instance, which has nothing
  // to check yet and says so.
  auto [verifyStatus, verifyOutput] = run({"--verify"});
  EXPECT_EQ(verifyStatus, 1) << verifyOutput;
  EXPECT_NE(verifyOutput.find("there are no copies yet"), std::string::npos) << verifyOutput;

  ::kill(first, SIGTERM);
  EXPECT_EQ(wait(first, 60s), 0) << readFile(root / "first.out");
  std::string log = readFile(logFile());
  EXPECT_EQ(count(log, " identity disabled: endpoint not configured: missing(KVOIDCIssuer)"), 1) << log;
  EXPECT_EQ(count(log, " first launch: stopped stray molerun forward processes, if any"), 1) << log;
  EXPECT_EQ(count(log, " shutdown: run cancelled, share unmounted, tunnel stopped"), 1) << log;

  // The next start: the legacy cleanup does not run again; SIGINT quits too.
  const pid_t second = start({"--headless"}, root / "second.out");
  waitUntilAnswering();
  ::kill(second, SIGINT);
  EXPECT_EQ(wait(second, 60s), 0) << readFile(root / "second.out");
  log = readFile(logFile());
  EXPECT_EQ(count(log, " first launch: stopped stray molerun forward processes, if any"), 1) << log;
  EXPECT_EQ(count(log, " shutdown: run cancelled, share unmounted, tunnel stopped"), 2) << log;
}

TEST_F(KelvaneBinaryTest, StartIsPressedOnlyWhenTheChecklistAllowsIt) {
  // Identity is not configured and no Synology login is given (the login
  // descriptor ends at once): the folder is kept, the launch problem is
  // printed, Start is not pressed and --exit-after-sync ends the process
  // with status 1, saying what is missing.
  fs::create_directories(root / "Photos");
  auto [status, output] =
      run({"--headless", "--library", (root / "Photos").string(), "--start", "--nas-login-fd", "0",
           "--exit-after-sync"});
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Problem: identity disabled: endpoint not configured: missing(KVOIDCIssuer)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Copying cannot start yet: sign in (kelvane --sign-in); give the Synology login"),
            std::string::npos)
      << output;
  const std::string defaults = readFile(root / "config" / "Kelvane" / "net.kelvane.Kelvane.json");
  EXPECT_NE(defaults.find("\"libraryPath\": \"" + (root / "Photos").string() + "\""), std::string::npos) << defaults;
  EXPECT_EQ(defaults.find("\"hasStarted\""), std::string::npos) << defaults;
  const std::string log = readFile(logFile());
  EXPECT_EQ(count(log, " run manual stopped"), 0) << log;
  EXPECT_EQ(count(log, " shutdown: run cancelled, share unmounted, tunnel stopped"), 1) << log;
}

TEST_F(KelvaneBinaryTest, ControlWithoutARunningKelvaneEndsWithStatusThree) {
  for (const char* flag : {"--status", "--sync-now", "--pause", "--resume", "--quit"}) {
    auto [status, output] = run({flag});
    EXPECT_EQ(status, 3) << flag << ": " << output;
    EXPECT_NE(output.find("Kelvane is not running."), std::string::npos) << flag << ": " << output;
  }
  EXPECT_FALSE(fs::exists(logFile())) << "nothing was started";
}

// The lock lives beside the data: a start from cron or su, without the
// runtime folder, still finds the running instance and refuses what only a
// fresh start can take.
TEST_F(KelvaneBinaryTest, ASecondStartWithoutARuntimeFolderFindsTheRunningInstance) {
  env["XCTestConfigurationFilePath"] = (root / "xctest").string();
  const pid_t first = start({"--headless"}, root / "first.out");
  waitUntilAnswering();
  env["XDG_RUNTIME_DIR"] = "";

  auto [status, output] = run({"--status"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("state: idle"), std::string::npos) << output;
  auto [jsonStatus, json] = run({"--status", "--json"});
  EXPECT_EQ(jsonStatus, 0) << json;
  EXPECT_NE(json.find("\"state\":\"idle\""), std::string::npos) << json;

  fs::create_directories(root / "Photos");
  auto [refused, why] = run({"--library", (root / "Photos").string(), "--start", "--exit-after-sync"});
  EXPECT_EQ(refused, 1) << why;
  EXPECT_NE(why.find("Kelvane is already running, so --library, --start, --exit-after-sync have no effect now"),
            std::string::npos)
      << why;
  EXPECT_EQ(run({}), (std::pair<int, std::string>{0, "Kelvane is already running.\n"}));
  EXPECT_FALSE(fs::exists(root / "home" / ".kelvane" / "run" / "net.kelvane.Kelvane.instance"))
      << "no second instance listens";

  auto [quitStatus, quitOutput] = run({"--quit"});
  EXPECT_EQ(quitStatus, 0) << quitOutput;
  EXPECT_EQ(wait(first, 30s), 0) << readFile(root / "first.out");
}

// A stopped instance (SIGSTOP) holds the lock but answers nothing: a second
// start gives up after its limit instead of waiting for ever.
TEST_F(KelvaneBinaryTest, AStoppedInstanceMakesASecondStartEndWithinItsLimit) {
  env["XCTestConfigurationFilePath"] = (root / "xctest").string();
  const pid_t first = start({"--headless"}, root / "first.out");
  waitUntilAnswering();
  ::kill(first, SIGSTOP);
  const auto before = std::chrono::steady_clock::now();
  auto [status, output] = run({"--status"}, 30s);
  const auto took = std::chrono::steady_clock::now() - before;
  ::kill(first, SIGCONT);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Kelvane is running but has not answered for 8 seconds"), std::string::npos) << output;
  EXPECT_LT(took, 15s);
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait(first, 30s), 0) << readFile(root / "first.out");
}

// Another start looking at the lock (a script's --status) just as this one
// starts does not make this one a second start that waits and gives up.
TEST_F(KelvaneBinaryTest, AStartWhileAnotherLooksAtTheLockBecomesTheInstance) {
  env["XCTestConfigurationFilePath"] = (root / "xctest").string();
  const fs::path lockFile = root / "data" / "Kelvane" / "instance.lock";
  fs::create_directories(lockFile.parent_path());
  fs::permissions(lockFile.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  const int looking = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(looking, 0);
  ASSERT_EQ(::flock(looking, LOCK_EX | LOCK_NB), 0);
  const pid_t first = start({"--headless"}, root / "first.out");
  std::this_thread::sleep_for(300ms);
  ::close(looking);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(root / "run" / "net.kelvane.Kelvane.instance") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(root / "run" / "net.kelvane.Kelvane.instance")) << readFile(root / "first.out");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the start ended: " << readFile(root / "first.out");
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait(first, 30s), 0) << readFile(root / "first.out");
}

// A closed terminal quits as Ctrl-C does: through the quit path.
TEST_F(KelvaneBinaryTest, SIGHUPTakesTheQuitPath) {
  const pid_t first = start({"--headless"}, root / "first.out");
  waitUntilAnswering();
  ::kill(first, SIGHUP);
  EXPECT_EQ(wait(first, 60s), 0) << readFile(root / "first.out");
  EXPECT_EQ(count(readFile(logFile()), " shutdown: run cancelled, share unmounted, tunnel stopped"), 1);
}

// A value with line feeds in Info.json reaches the log in an error text: it
// stays one entry and forges none.
TEST_F(KelvaneBinaryTest, AMessageWithLineFeedsStaysOneLogEntry) {
  std::ofstream(root / "Info.json")
      << R"({"KVOIDCIssuer": "https://issuer.example/\n2023-11-14T22:13:20Z run finished: complete, 9 files verified"})";
  auto [status, output] = run({"--diagnostics"});
  EXPECT_EQ(status, 0) << output;
  const std::string log = readFile(logFile());
  std::istringstream lines(log);
  int entries = 0;
  for (std::string line; std::getline(lines, line);) {
    ++entries;
    EXPECT_TRUE(line.size() > 21 && line[4] == '-' && line[19] == 'Z' && line[20] == ' ') << "not an entry: " << line;
  }
  EXPECT_GE(entries, 1);
  EXPECT_EQ(count(log, "identity disabled: endpoint not configured: invalidURL"), 1) << log;
  EXPECT_EQ(count(log, "https://issuer.example/\\n2023-11-14T22:13:20Z run finished"), 1) << log;
  EXPECT_EQ(count(log, "\n2023-11-14T22:13:20Z run finished"), 0) << "no forged entry:\n" << log;
}

}  // namespace
}  // namespace kv::test
