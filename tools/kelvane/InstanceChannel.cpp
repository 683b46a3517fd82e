#include "tools/kelvane/InstanceChannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/async/Task.h"
#include "platform/linux/identity/BrowserWebAuthPresenter.h"

namespace kv {

namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::size_t kMaxRequest = 64 * 1024;     // a request line (a login fits many times)
constexpr std::size_t kMaxAnswerLine = 1 << 20;    // one line of an answer
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr std::string_view kSocketRecord = "socket ";

bool sameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// The answer as lines on the wire. Every text line is marked, so that no
// text can pass for the end; a line break inside a text starts a new line.
std::string wireForm(const InstanceAnswer& answer) {
  std::string text;
  for (const auto& l : answer.lines) {
    std::size_t at = 0;
    for (;;) {
      const auto end = l.find('\n', at);
      text += "= " + l.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  text += "exit " + std::to_string(answer.status) + "\n";
  return text;
}

// Runs `io` until `done` or `limit` passes; false when the limit passed (the
// pending operation is then cancelled by closing `s`, and its handler run).
bool runFor(asio::io_context& io, Local::socket& s, const bool& done, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
  if (done) return true;
  std::error_code ignored;
  s.close(ignored);
  io.restart();
  io.run();
  return false;
}

}  // namespace

fs::path instanceFolder(std::string* problem) {
  const fs::path folder = BrowserWebAuthPresenter::defaultSocketPath().parent_path();
  if (folder.empty()) {
    if (problem) *problem = "there is neither a runtime folder nor a home folder";
    return {};
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    if (problem) *problem = folder.string() + " is not a folder of this user";
    return {};
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    if (problem) *problem = folder.string() + " is open to other users";
    return {};
  }
  return folder;
}

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& file, std::string* problem) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (problem) *problem = "cannot open " + file.string() + ": " + std::generic_category().message(errno);
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // Nothing listens any more once the lock is let go.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

void InstanceLock::recordSocket(const fs::path& socket) {
  if (fd_ < 0) return;
  const std::string record = std::string(kSocketRecord) + socket.string() + "\n";
  if (::ftruncate(fd_, 0) == 0) (void)::pwrite(fd_, record.data(), record.size(), 0);
}

std::optional<fs::path> recordedSocket(const fs::path& lockFile) {
  std::ifstream in(lockFile);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kSocketRecord) && line.size() > kSocketRecord.size()) {
      return fs::path(line.substr(kSocketRecord.size()));
    }
  }
  return std::nullopt;
}

bool instanceListens(const fs::path& socket) {
  if (socket.empty() || socket.native().size() >= sizeof(sockaddr_un::sun_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  // Non-blocking: a listener whose queue is full still counts (EAGAIN).
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool listens = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return listens;
}

std::variant<InstanceAnswer, NoAnswer> askRunningInstance(const fs::path& socket, const std::string& request,
                                                          std::chrono::milliseconds idleLimit) {
  try {
    asio::io_context io;
    Local::socket s(io);
    // A connection is taken at once or refused; a listener whose queue is
    // full makes it wait, so the wait is bounded too.
    bool connected = false;
    std::error_code error;
    s.async_connect(Local::endpoint(socket.string()), [&](const std::error_code& ec) {
      error = ec;
      connected = true;
    });
    if (!runFor(io, s, connected, idleLimit)) return NoAnswer::silent;
    if (error) return NoAnswer::notListening;

    bool written = false;
    const std::string line = request + "\n";
    asio::async_write(s, asio::buffer(line), [&](const std::error_code& ec, std::size_t) {
      error = ec;
      written = true;
    });
    if (!runFor(io, s, written, idleLimit) || error) return NoAnswer::silent;

    InstanceAnswer answer;
    std::string received;
    for (;;) {
      bool read = false;
      std::size_t length = 0;
      asio::async_read_until(s, asio::dynamic_buffer(received, kMaxAnswerLine), '\n',
                             [&](const std::error_code& ec, std::size_t n) {
                               error = ec;
                               length = n;
                               read = true;
                             });
      if (!runFor(io, s, read, idleLimit)) return NoAnswer::silent;
      if (error) return NoAnswer::cutShort;
      std::string text = received.substr(0, length - 1);
      received.erase(0, length);
      if (text == "~") continue;
      if (text.starts_with("= ")) {
        answer.lines.push_back(text.substr(2));
      } else if (text.starts_with("exit ")) {
        answer.status = std::atoi(text.c_str() + 5);
        return answer;
      }
    }
  } catch (const std::exception&) {
    return NoAnswer::notListening;
  }
}

struct InstanceServer::State {
  State(Executor ex, fs::path path) : acceptor(ex), path(std::move(path)) {}
  Local::acceptor acceptor;
  fs::path path;
  Task<void> loop;
};

namespace {

// The beat of one connection: its timer, and whether the answer is ready.
struct KeepAlive {
  explicit KeepAlive(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
};

// One connection, on its own strand: the request line within its limit, the
// handler's answer, "~" every `keepAlive` until the answer is ready.
Async<void> serve(std::shared_ptr<Local::socket> c, InstanceServer::Handler handle, InstanceServerTiming timing) {
  try {
    std::string line;
    {
      asio::steady_timer limit(c->get_executor(), timing.requestLimit);
      limit.async_wait([c](const std::error_code& ec) {
        std::error_code ignored;
        if (!ec) c->cancel(ignored);  // the read ends with operation_aborted
      });
      co_await asio::async_read_until(*c, asio::dynamic_buffer(line, kMaxRequest), '\n', asio::use_awaitable);
      limit.cancel();
    }
    line = line.substr(0, line.find('\n'));

    auto keepAlive = std::make_shared<KeepAlive>(c->get_executor());
    const std::chrono::milliseconds interval = timing.keepAlive;
    auto beating = Task<void>::spawn(c->get_executor(), [c, keepAlive, interval]() -> Async<void> {
      static const std::string beat = "~\n";
      while (!keepAlive->done) {
        keepAlive->timer.expires_after(interval);
        std::error_code ec;
        co_await keepAlive->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (keepAlive->done) break;
        co_await asio::async_write(*c, asio::buffer(beat), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    });
    InstanceAnswer answer = co_await handle(line);
    // The beat stops between two of its writes, never in one.
    keepAlive->done = true;
    keepAlive->timer.cancel();
    co_await beating.value();
    const std::string text = wireForm(answer);
    std::error_code ec;
    co_await asio::async_write(*c, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    std::error_code ignored;
    c->close(ignored);
    if (answer.afterAnswer) answer.afterAnswer();
  } catch (...) {
    // A client that went away or sent no line in time gets nothing.
  }
  std::error_code ignored;
  c->close(ignored);
}

}  // namespace

InstanceServer::InstanceServer(Executor executor, fs::path socket, Handler handle, Timing timing)
    : state_(std::make_shared<State>(makeStrand(executor), socket)) {
  // Only an instance holding the lock gets here: a socket file left there
  // belongs to an instance that ended.
  ::unlink(socket.c_str());
  const mode_t old = ::umask(077);
  std::error_code ec;
  if (socket.string().size() >= sizeof(sockaddr_un::sun_path)) ec = std::make_error_code(std::errc::filename_too_long);
  if (!ec) state_->acceptor.open(Local(), ec);
  if (!ec) state_->acceptor.bind(Local::endpoint(socket.string()), ec);
  ::umask(old);
  if (!ec) ::chmod(socket.c_str(), 0600);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(ec, "cannot listen on " + socket.string());
  ::fcntl(state_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);

  // The loop holds the state until the acceptor is closed (which ends it).
  state_->loop = Task<void>::spawn(state_->acceptor.get_executor(), [state = state_, executor, handle,
                                                                       timing]() -> Async<void> {
    asio::steady_timer pause(state->acceptor.get_executor());
    for (;;) {
      std::error_code ec;
      Local::socket connection = co_await state->acceptor.async_accept(
          Executor(makeStrand(executor)), asio::redirect_error(asio::use_awaitable, ec));
      if (!state->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, a connection reset before it was taken: the
        // next one may well succeed.
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!state->acceptor.is_open()) co_return;
        continue;
      }
      if (!sameUser(connection.native_handle())) continue;
      auto c = std::make_shared<Local::socket>(std::move(connection));
      Task<void>::spawn(c->get_executor(), [c, handle, timing]() { return serve(c, handle, timing); });
    }
  });
}

InstanceServer::~InstanceServer() {
  ::unlink(state_->path.c_str());
  // The acceptor is closed on its own executor, where the loop waits on it.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    std::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace kv
