#include "platform/linux/identity/BrowserWebAuthPresenter.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/experimental/as_tuple.hpp>

#include "core/Bundle.h"
#include "core/async/Task.h"
#include "identity/IdentityError.h"
#include "identity/IdentityTexts.h"
#include "identity/Url.h"

extern char** environ;

namespace kv {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

namespace {

constexpr std::size_t kLongestCallback = 16 * 1024;
constexpr std::string_view kTaken = "ok\n";
constexpr std::string_view kRefused = "no\n";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string socketName() { return std::string(kBundleIdentifier) + ".auth-callback"; }

// A real folder (not a link) of this user that nobody else can enter.
bool isPrivateFolder(const fs::path& folder) {
  struct stat st{};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Makes `folder` (and missing parents) with mode 0700 and makes sure that it is
// a folder of this user that nobody else can enter: tightened when it is ours,
// refused when it is a link or someone else's.
bool preparePrivateFolder(const fs::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return false;
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            ((st.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  return ok;
}

// A listening socket at `path`: mode 0600 from the moment it exists (on Linux
// the file that bind makes takes the mode of the socket's inode, less the
// umask, so there is no window before a chmod), non-blocking, closed on exec.
int listenAt(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());  // a socket left behind by an earlier run
  if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool isFromUser(int fd, uid_t user) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == user;
}

// Removes the socket file when the wait ends, unless another presentation has
// put its own there meanwhile.
class SocketFile {
 public:
  explicit SocketFile(fs::path path) : path_(std::move(path)) {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) identity_ = {st.st_dev, st.st_ino};
  }
  ~SocketFile() {
    struct stat st{};
    if (identity_ && ::lstat(path_.c_str(), &st) == 0 && std::pair{st.st_dev, st.st_ino} == *identity_) {
      ::unlink(path_.c_str());
    }
  }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

 private:
  fs::path path_;
  std::optional<std::pair<dev_t, ino_t>> identity_;
};

// One wait for a callback; touched only on the presentation's strand.
struct Presentation {
  explicit Presentation(const Executor& ex) : acceptor(ex) {}

  stream_protocol::acceptor acceptor;
  std::optional<std::string> expectedState;
  std::optional<std::string> callback;
  bool openerFailed = false;
  bool over = false;

  void wake() {
    asio::error_code ignored;
    acceptor.cancel(ignored);
  }

  // Takes `line` as the callback when it belongs to this presentation.
  bool take(std::string line) {
    if (over || callback || openerFailed) return false;
    if (expectedState) {
      auto items = queryItemsOf(line);
      if (!items || firstQueryItem(*items, "state") != *expectedState) return false;
    }
    callback = std::move(line);
    wake();
    return true;
  }
};

// The opener reports from its own thread, possibly after the wait is over and
// the executor gone: it reaches the presentation only while the wait lasts.
struct OpenerLink {
  std::mutex mu;
  std::function<void()> onFailure;

  void ended(int status) {
    std::lock_guard lk(mu);
    if (status != 0 && onFailure) onFailure();
  }
  void detach() {
    std::lock_guard lk(mu);
    onFailure = nullptr;
  }
};

Async<void> serveConnection(std::shared_ptr<Presentation> presentation, int fd, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto peer = std::make_shared<stream_protocol::socket>(ex);
  asio::error_code ec;
  peer->assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  asio::steady_timer timer(ex, limit);
  timer.async_wait([peer](asio::error_code e) {
    if (e) return;
    asio::error_code ignored;
    peer->close(ignored);  // ends the read below
  });
  std::string line;
  auto [readError, length] = co_await asio::async_read_until(
      *peer, asio::dynamic_buffer(line, kLongestCallback), '\n', asio::experimental::as_tuple(asio::use_awaitable));
  timer.cancel();
  // Silent until the limit, too long, or gone: nothing to answer.
  if (readError && readError != asio::error::eof) co_return;
  if (!readError) line.resize(length - 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  const bool taken = presentation->take(std::move(line));
  co_await asio::async_write(*peer, asio::buffer(taken ? kTaken : kRefused),
                             asio::experimental::as_tuple(asio::use_awaitable));
}

Async<std::string> waitForCallback(BrowserWebAuthPresenter::Options options, std::string url, std::string scheme) {
  const auto couldNotStart = [] { return IdentityError::tokenExchangeFailed(0, identitytext::couldNotStartSheet); };
  auto ex = co_await asio::this_coro::executor;
  if (!preparePrivateFolder(options.socketPath.parent_path())) throw couldNotStart();
  const int fd = listenAt(options.socketPath);
  if (fd < 0) throw couldNotStart();
  auto presentation = std::make_shared<Presentation>(ex);
  asio::error_code ec;
  presentation->acceptor.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(options.socketPath.c_str());
    throw couldNotStart();
  }
  presentation->expectedState = firstQueryItem(queryItemsOf(url).value_or(QueryItems{}), "state");

  auto link = std::make_shared<OpenerLink>();
  link->onFailure = [presentation, ex] {
    asio::post(ex, [presentation] {
      if (presentation->callback) return;
      presentation->openerFailed = true;
      presentation->wake();
    });
  };
  struct End {
    std::shared_ptr<Presentation> presentation;
    std::shared_ptr<OpenerLink> link;
    SocketFile file;
    ~End() {
      link->detach();
      presentation->over = true;
      asio::error_code ignored;
      presentation->acceptor.close(ignored);
    }
  } end{presentation, link, SocketFile(options.socketPath)};

  if (!options.opener) throw couldNotStart();
  options.opener(url, [link](int status) { link->ended(status); });

  for (;;) {
    if (presentation->callback) break;
    if (presentation->openerFailed) throw couldNotStart();
    if (co_await isCancelled()) throw IdentityError::userCancelled();
    auto [waitError] = co_await presentation->acceptor.async_wait(stream_protocol::acceptor::wait_read,
                                                                  asio::experimental::as_tuple(asio::use_awaitable));
    if (presentation->callback || presentation->openerFailed) continue;
    if (waitError == asio::error::operation_aborted) throw IdentityError::userCancelled();
    if (waitError) throw IdentityError::tokenExchangeFailed(0, identitytext::sheetFailed);
    const int connection = ::accept4(presentation->acceptor.native_handle(), nullptr, nullptr,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      throw IdentityError::tokenExchangeFailed(0, identitytext::sheetFailed);
    }
    if (!isFromUser(connection, options.acceptedUser)) {
      ::close(connection);
      continue;
    }
    asio::co_spawn(ex, serveConnection(presentation, connection, options.connectionLimit), asio::detached);
  }

  auto parsed = Url::parse(*presentation->callback);
  if (!parsed || lower(parsed->scheme()) != lower(scheme)) {
    throw IdentityError::tokenExchangeFailed(0, identitytext::unexpectedCallbackScheme);
  }
  co_return *presentation->callback;
}

}  // namespace

BrowserWebAuthPresenter::BrowserWebAuthPresenter() : BrowserWebAuthPresenter(Options{}) {}

BrowserWebAuthPresenter::BrowserWebAuthPresenter(Options options) : options_(std::move(options)) {}

fs::path BrowserWebAuthPresenter::defaultSocketPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/' && isPrivateFolder(runtime)) {
    return fs::path(runtime) / socketName();
  }
  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    home = pw->pw_dir;
  } else {
    return {};
  }
  return home / ".kelvane" / "run" / socketName();
}

void BrowserWebAuthPresenter::openWithXdgOpen(const std::string& url, std::function<void(int status)> ended) {
  openWithProgram("xdg-open", url, std::move(ended));
}

BrowserWebAuthPresenter::Opener BrowserWebAuthPresenter::opener(std::string program) {
  return [program = std::move(program)](const std::string& url, std::function<void(int status)> ended) {
    openWithProgram(program, url, std::move(ended));
  };
}

void BrowserWebAuthPresenter::openWithProgram(const std::string& program, const std::string& url,
                                              std::function<void(int status)> ended) {
  pid_t pid = 0;
  std::string name = program;
  char* argv[] = {name.data(), const_cast<char*>(url.c_str()), nullptr};
  // The opener (and the browser it may start, which lives on) gets the
  // standard descriptors only: a connection to the NAS that a library opened
  // without close-on-exec must not live on in it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ended(127);
    return;
  }
  // The opener may run as long as the browser it starts; wait for it aside.
  std::thread([pid, ended = std::move(ended)] {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      ended(0);  // reaped elsewhere: nothing known against it
    } else if (WIFEXITED(status)) {
      ended(WEXITSTATUS(status));
    } else {
      ended(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
  }).detach();
}

Async<std::string> BrowserWebAuthPresenter::present(std::string url, std::string callbackScheme) {
  if (co_await isCancelled()) throw IdentityError::userCancelled();
  // Only a web page goes to the browser opener: it would open a file or start
  // another scheme's handler just as readily.
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->isSecureTransport()) {
    throw IdentityError::tokenExchangeFailed(0, identitytext::couldNotStartSheet);
  }
  // Everything of one presentation runs on one strand, also on a thread pool.
  auto strand = makeStrand(co_await asio::this_coro::executor);
  co_return co_await onStrand(strand, [options = options_, url = std::move(url),
                                       scheme = std::move(callbackScheme)]() -> Async<std::string> {
    co_return co_await waitForCallback(options, url, scheme);
  });
}

int forwardCallbackURL(const std::string& url, const fs::path& socketPath) {
  auto refuse = [] {
    std::fprintf(stderr, "Kelvane: no sign-in is waiting for this link.\n");
    return 1;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.native().size() >= sizeof addr.sun_path) return refuse();
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refuse();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return refuse();
  const std::string line = url + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refuse();
    sent += static_cast<std::size_t>(n);
  }
  // Wait for the answer, so that the browser's handler does not end before
  // the URL has been taken; but not for ever on an instance that is stuck.
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reply.size() < 16 && reply.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply == kTaken ? 0 : refuse();
}

}  // namespace kv
