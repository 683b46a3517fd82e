// The browser sign-in: the callback URL arrives through the handler mode's
// socket, which only this user can reach and which nothing else can block;
// wrong schemes, foreign callbacks, failing browsers and cancellation end (or
// do not end) the wait as stated.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "identity/IdentityError.h"
#include "platform/linux/identity/BrowserWebAuthPresenter.h"
#include "tests/support/TestLoop.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Opener = BrowserWebAuthPresenter::Opener;

// The authorize URL the presenter is asked to open. Its state S1 is the only state a callback may
// carry to end the wait.
const std::string kAuthorize = "https://id.test/auth?client_id=app&state=S1";

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before setenv, since the pointer from getenv may not survive it. A
  // null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or removes the variable if it was unset before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct BrowserPresenterTest : ::testing::Test {
  TestLoop loop;
  fs::path root;
  fs::path socket;
  std::string opened;

  // The process id plus a per-process counter gives each test its own private root. The socket
  // sits in "run", which does not exist yet, so the presenter has to create that folder itself.
  void SetUp() override {
    static int n = 0;
    root = fs::temp_directory_path() / ("kelvane-auth-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    socket = root / "run" / "callback.sock";
  }
  void TearDown() override { fs::remove_all(root); }

  // A browser that takes the URL and reports success at once.
  Opener browser() {
    // Records the URL and reports exit status 0 synchronously. `opened` stays empty whenever the
    // presenter refuses to launch a browser.
    return [this](const std::string& url, std::function<void(int)> ended) {
      opened = url;
      ended(0);
    };
  }

  // connectionLimit bounds how long one connection may stay open without sending. The
  // silent-connection test lowers it to 300 ms.
  std::shared_ptr<BrowserWebAuthPresenter> presenter(Opener opener, std::chrono::milliseconds limit = 10s) {
    BrowserWebAuthPresenter::Options options;
    options.socketPath = socket;
    options.opener = std::move(opener);
    options.connectionLimit = limit;
    return std::make_shared<BrowserWebAuthPresenter>(options);
  }

  Task<std::string> start(std::shared_ptr<BrowserWebAuthPresenter> p, std::string url = kAuthorize) {
    // The presenter is copied into the coroutine, so it lives as long as the task.
    auto task = Task<std::string>::spawn(loop.executor(), [p, url]() -> Async<std::string> {
      co_return co_await p->present(url, "kelvane");
    });
    return task;
  }

  void waitUntilListening(const Task<std::string>& task) {
    // Also stops when the task has already ended, so a presenter that fails to start does not hang
    // the test.
    loop.runUntil([&] { return fs::exists(socket) || task.isFinished(); });
  }

  // The handler mode, run from another process's point of view (a thread),
  // while the loop keeps serving.
  int forward(const std::string& url) {
    // forwardCallbackURL waits for the presenter's answer, and the presenter answers only while
    // the loop runs. The call therefore runs on another thread while this thread drives the loop.
    // In these tests 0 means the callback was taken and 1 means it was refused or nobody was
    // waiting.
    auto result = std::async(std::launch::async, [url, path = socket] { return forwardCallbackURL(url, path); });
    loop.runUntil([&] { return result.wait_for(0s) == std::future_status::ready; });
    return result.get();
  }

  IdentityError failureOf(const Task<std::string>& task) {
    loop.runUntil([&] { return task.isFinished(); });
    try {
      task.get();
    } catch (const IdentityError& e) {
      return e;
    }
    ADD_FAILURE() << "expected an IdentityError";
    return IdentityError::notSignedIn();
  }

  // A client connection that sends nothing.
  int connectSilently() {
    // The address is zeroed, and strncpy leaves the final byte alone, so the path stays
    // terminated.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
};

TEST_F(BrowserPresenterTest, CallbackWithTheStateSentIsReturned) {
  auto task = start(presenter(browser()));
  waitUntilListening(task);
  // The uppercase scheme is accepted, and the URL is returned exactly as it arrived.
  EXPECT_EQ(forward("KELVANE://auth/callback?code=c&state=S1"), 0);
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), "KELVANE://auth/callback?code=c&state=S1");  // scheme compared without case
  EXPECT_EQ(opened, kAuthorize);
  EXPECT_FALSE(fs::exists(socket));  // the socket is gone once the wait ends
}

TEST_F(BrowserPresenterTest, OtherSchemeIsRejected) {
  auto task = start(presenter(browser()));
  waitUntilListening(task);
  // The state matches but the scheme does not. The callback is taken (0), yet it ends the wait
  // with an error, unlike a foreign state, which is refused and leaves the wait running.
  EXPECT_EQ(forward("https://evil.test/?code=c&state=S1"), 0);
  EXPECT_EQ(failureOf(task).detail(), "token exchange failed (HTTP 0): unexpected callback scheme");
}

// Any program of the user can connect: only the callback of this sign-in may
// end it, whatever it says.
TEST_F(BrowserPresenterTest, CallbacksWithoutTheStateSentAreRefusedAndTheWaitGoesOn) {
  auto task = start(presenter(browser()));
  waitUntilListening(task);
  // No state, another state, a prefix of S1, S1 with a suffix, and text that is not a URL. Each is
  // refused with 1, and the wait goes on.
  for (const char* foreign : {"kelvane://auth/callback?error=access_denied", "kelvane://auth/callback?error=x&state=S2",
                              "kelvane://auth/callback?code=c&state=S", "kelvane://auth/callback?code=c&state=S1x",
                              "not a url"}) {
    EXPECT_EQ(forward(foreign), 1) << foreign;
    loop.poll();
    EXPECT_FALSE(task.isFinished()) << foreign;
  }
  // Error callbacks carrying the right state are passed through unchanged, so interpreting them is
  // left to the caller.
  EXPECT_EQ(forward("kelvane://auth/callback?error=access_denied&state=S1"), 0);
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), "kelvane://auth/callback?error=access_denied&state=S1");
}

TEST_F(BrowserPresenterTest, SilentConnectionNeitherBlocksTheCallbackNorStaysOpen) {
  auto task = start(presenter(browser(), 300ms));
  waitUntilListening(task);
  // Opens a connection that never sends anything, to show that it does not hold up the callback
  // that follows.
  int silent = connectSilently();
  loop.poll();
  EXPECT_EQ(forward("kelvane://auth/callback?code=c&state=S1"), 0);
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), "kelvane://auth/callback?code=c&state=S1");
  // The silent one is closed once its time is up.
  loop.runUntil([&] {
    // The silent descriptor becomes readable once the presenter closes its end, and the read then
    // returns 0 (end of file).
    pollfd p{silent, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  });
  char byte;
  EXPECT_EQ(::read(silent, &byte, 1), 0);
  ::close(silent);
}

TEST_F(BrowserPresenterTest, ConnectionsOfOtherUsersAreClosedUnanswered) {
  BrowserWebAuthPresenter::Options options;
  options.socketPath = socket;
  options.opener = browser();
  // No peer can have this user id, so this process's own connection is closed without being
  // accepted and gets 1.
  options.acceptedUser = ::geteuid() + 1;
  auto task = start(std::make_shared<BrowserWebAuthPresenter>(options));
  waitUntilListening(task);
  EXPECT_EQ(forward("kelvane://auth/callback?code=c&state=S1"), 1);
  loop.poll();
  EXPECT_FALSE(task.isFinished());
  // The task can only end through cancellation, which is reported as userCancelled.
  task.cancel();
  EXPECT_EQ(failureOf(task).kind(), IdentityError::Case::userCancelled);
}

TEST_F(BrowserPresenterTest, SocketAndItsFolderArePrivateFromTheStart) {
  // With umask 0, the modes checked below come from what the presenter sets, not from the process
  // mask. The mask is restored once the socket exists.
  const mode_t oldMask = ::umask(0);
  auto task = start(presenter(browser()));
  waitUntilListening(task);
  ::umask(oldMask);
  struct stat st{};
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  // lstat is used so a link would be seen as a link. The folder must be 0700 and owned by this
  // user, and the socket 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Cancelling and draining the task also removes the socket before TearDown deletes the root.
  task.cancel();
  failureOf(task);
}

TEST_F(BrowserPresenterTest, OpenFolderOfOursIsTightened) {
  fs::create_directories(socket.parent_path());
  // A folder already there with every permission bit set is narrowed to owner-only rather than
  // refused.
  fs::permissions(socket.parent_path(), fs::perms::all, fs::perm_options::replace);
  auto task = start(presenter(browser()));
  waitUntilListening(task);
  EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::owner_all);
  task.cancel();
  failureOf(task);
}

TEST_F(BrowserPresenterTest, FolderThatIsNotPrivatelyOursIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& folder)> arrange;  // false: cannot be arranged here
  };
  const fs::path elsewhere = root / "elsewhere";
  // Each case prepares the socket folder in a way the presenter must refuse. Returning false skips
  // a case this process cannot set up.
  const Case cases[] = {
      {"symbolic link to a private folder",
       [&](const fs::path& folder) {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(elsewhere, folder);
         return true;
       }},
      {"folder of another user",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
         // Handing the folder to another owner needs root, so for other users the case is skipped.
         return ::geteuid() == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(socket.parent_path());
    if (!c.arrange(socket.parent_path())) continue;  // only root can give a folder away
    opened.clear();
    auto task = start(presenter(browser()));
    // Refusal of the folder fails before any browser is opened.
    EXPECT_EQ(failureOf(task).detail(), "token exchange failed (HTTP 0): could not start the sign-in sheet");
    EXPECT_TRUE(opened.empty());
  }
}

TEST_F(BrowserPresenterTest, BrowserThatCannotOpenTheURLEndsTheWait) {
  struct Case {
    const char* name;
    std::string url;
    Opener opener;
  };
  std::thread late;
  // Failure can come from a nonzero status reported at once, from a status reported later while
  // the wait is already running, or from a URL that is not https, which is never opened.
  const Case cases[] = {
      {"opener cannot start", kAuthorize, [](const std::string&, std::function<void(int)> ended) { ended(127); }},
      {"opener fails while the wait runs", kAuthorize,
       [&late](const std::string&, std::function<void(int)> ended) {
         // Reports status 3 from another thread, 50 ms after the opener is called, so the failure
         // arrives during the wait. The thread is joined at the end of the case.
         late = std::thread([ended] {
           std::this_thread::sleep_for(50ms);
           ended(3);
         });
       }},
      {"plain http page", "http://id.test/auth?state=S1", browser()},
      {"not a web page", "file:///etc/passwd", browser()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    auto task = start(presenter(c.opener), c.url);
    EXPECT_EQ(failureOf(task).detail(), "token exchange failed (HTTP 0): could not start the sign-in sheet");
    EXPECT_TRUE(opened.empty());
    // Every failed start removes the socket it may have created.
    EXPECT_FALSE(fs::exists(socket));
    if (late.joinable()) late.join();
  }
}

// The real opener, with a stand-in xdg-open first on the PATH that records the
// descriptors it inherited.
TEST_F(BrowserPresenterTest, XdgOpenStatusCountsAndTheSocketDoesNotLeakIntoIt) {
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  const fs::path inherited = root / "inherited";
  // Puts the test's bin folder first on PATH, falling back to a default search path when PATH is
  // unset. The variable is restored when the test ends.
  ScopedEnv path("PATH", (bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str());
  auto writeOpener = [&](int status) {
    // The script writes the target of each descriptor it inherited to `inherited`, then exits with
    // the given status.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                    << "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" << inherited.string()
                                    << "'\nexit " << status << "\n";
    // owner_all includes the execute bit, so the script can be run.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  };

  writeOpener(3);  // xdg-open's "no method available"
  auto failing = start(presenter(BrowserWebAuthPresenter::openWithXdgOpen));
  EXPECT_EQ(failureOf(failing).detail(), "token exchange failed (HTTP 0): could not start the sign-in sheet");

  writeOpener(0);
  fs::remove(inherited);
  auto task = start(presenter(BrowserWebAuthPresenter::openWithXdgOpen));
  waitUntilListening(task);
  // The file has content once the script has run, showing the opener was actually launched.
  loop.runUntil([&] { return fs::exists(inherited) && fs::file_size(inherited) > 0; });
  // Give xdg-open's exit status time to arrive; it must not end the wait.
  for (auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
    loop.poll();
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(inherited);
  std::string line, sockets;
  while (std::getline(in, line)) {
    // On Linux an inherited socket reads back as "socket:[...]". No such entry means the listening
    // socket was not passed to the opener.
    if (line.rfind("socket:", 0) == 0) sockets += line + " ";
  }
  EXPECT_EQ(sockets, "");
  EXPECT_FALSE(task.isFinished());  // a successful opener leaves the wait running
  EXPECT_EQ(forward("kelvane://auth/callback?code=c&state=S1"), 0);
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), "kelvane://auth/callback?code=c&state=S1");
}

TEST_F(BrowserPresenterTest, CancellingTheCallerEndsTheWaitAsUserCancelled) {
  auto task = start(presenter(browser()));
  waitUntilListening(task);
  task.cancel();
  EXPECT_EQ(failureOf(task).kind(), IdentityError::Case::userCancelled);
  // After cancellation nothing is listening, so a direct forward returns 1 without the loop having
  // to run.
  EXPECT_EQ(forwardCallbackURL("kelvane://auth/callback?state=S1", socket), 1);  // nobody waits any more
}

TEST_F(BrowserPresenterTest, DefaultSocketIsInAPrivateRuntimeFolderOrInTheHomeFolder) {
  const fs::path runtime = root / "runtime";
  fs::create_directories(runtime);
  const fs::path home = root / "home";
  const std::string name = "net.kelvane.Kelvane.auth-callback";
  // HOME points into the test root, so the fallback path is predictable and harmless to create.
  ScopedEnv homeEnv("HOME", home.c_str());
  struct Case {
    const char* name;
    std::optional<std::string> runtimeDir;
    fs::perms runtimeMode;
    fs::path expected;
  };
  // The runtime folder is used only when it is an absolute path that only its owner can enter.
  // Execute permission for others, a relative path or an unset variable all fall back to the run
  // folder under HOME.
  const Case cases[] = {
      {"private runtime folder", runtime.string(), fs::perms::owner_all, runtime / name},
      {"runtime folder others can enter", runtime.string(), fs::perms::owner_all | fs::perms::others_exec,
       home / ".kelvane" / "run" / name},
      {"relative runtime folder", "run", fs::perms::owner_all, home / ".kelvane" / "run" / name},
      {"no runtime folder", std::nullopt, fs::perms::owner_all, home / ".kelvane" / "run" / name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set before each case, so the runtime folder is private again after the case that
    // opened it.
    fs::permissions(runtime, c.runtimeMode, fs::perm_options::replace);
    ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", c.runtimeDir ? c.runtimeDir->c_str() : nullptr);
    EXPECT_EQ(BrowserWebAuthPresenter::defaultSocketPath(), c.expected);
  }
}

}  // namespace
}  // namespace kv::test
