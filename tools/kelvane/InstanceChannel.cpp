#include "tools/kelvane/InstanceChannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <system_error>

#include "core/async/Task.h"
#include "platform/linux/identity/BrowserWebAuthPresenter.h"

namespace kv {

namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::size_t kMaxLine = 4096;

bool sameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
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

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<InstanceAnswer> askRunningInstance(const fs::path& socket, const std::string& request) {
  try {
    asio::io_context io;
    Local::socket s(io);
    s.connect(Local::endpoint(socket.string()));
    asio::write(s, asio::buffer(request + "\n"));
    std::string received;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(received), ec);
    if (ec && ec != asio::error::eof) return std::nullopt;
    InstanceAnswer answer;
    std::size_t start = 0;
    bool ended = false;
    while (start < received.size()) {
      auto end = received.find('\n', start);
      if (end == std::string::npos) end = received.size();
      std::string line = received.substr(start, end - start);
      start = end + 1;
      if (line.starts_with("exit ")) {
        answer.status = std::atoi(line.c_str() + 5);
        ended = true;
        break;
      }
      if (line.starts_with("= ")) answer.lines.push_back(line.substr(2));
    }
    if (!ended) return std::nullopt;
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct InstanceServer::State {
  State(Executor ex, fs::path path) : acceptor(ex), path(std::move(path)) {}
  Local::acceptor acceptor;
  fs::path path;
  Task<void> loop;
};

InstanceServer::InstanceServer(Executor executor, fs::path socket, Handler handle)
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
  state_->loop = Task<void>::spawn(state_->acceptor.get_executor(), [state = state_, executor, handle]() -> Async<void> {
    for (;;) {
      Local::socket connection = co_await state->acceptor.async_accept(asio::use_awaitable);
      if (!sameUser(connection.native_handle())) continue;
      Task<void>::spawn(executor, [c = std::make_shared<Local::socket>(std::move(connection)), handle]() -> Async<void> {
        try {
          std::string line;
          co_await asio::async_read_until(*c, asio::dynamic_buffer(line, kMaxLine), '\n', asio::use_awaitable);
          line = line.substr(0, line.find('\n'));
          InstanceAnswer answer = co_await handle(line);
          std::string text;
          for (const auto& l : answer.lines) {
            // Every text line is marked, so that no text can pass for the end.
            std::size_t at = 0;
            for (;;) {
              const auto end = l.find('\n', at);
              text += "= " + l.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
              if (end == std::string::npos) break;
              at = end + 1;
            }
          }
          text += "exit " + std::to_string(answer.status) + "\n";
          co_await asio::async_write(*c, asio::buffer(text), asio::use_awaitable);
        } catch (...) {
          // A client that went away or sent no line gets nothing.
        }
        std::error_code ignored;
        c->close(ignored);
      });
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
