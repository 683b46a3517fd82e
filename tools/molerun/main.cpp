// molerun: a small TCP forwarder, the tunnel helper of Kelvane.
//
//   molerun forward [--token-stdin] <host> <localport>:<remote>
//
// <host> is the host that bare-port remotes are reached on; <remote> is
// "<host>:<port>" or a bare port on <host>. With --token-stdin, the access
// token of the session is the first line of standard input; without it, a
// fresh session token is issued. The token never travels on the command line
// (every local user can read a process's arguments): an <addr> of the form
// "<token>@<host>" is refused, without echoing it. No line molerun writes
// holds the token.
//
// A token is the tunnel token prefix followed by at least 20 characters of
// A-Z a-z 0-9 _ -, and nothing else: exactly what the redaction of the
// application's logs recognises. Any other token is refused (without
// echoing it).
//
// Reserves 127.0.0.1 (and ::1 where available) at <localport>, then waits
// until the remote side accepts a connection (trying again every half second)
// and only then listens: a client that can connect to the local port reaches
// a working forward. Every accepted connection is forwarded to <remote> with
// Nagle's algorithm off on both sockets, so that small requests and answers
// pass at once; the bytes pass from socket to socket inside the kernel
// (splice). Writes diagnostic lines (without a prefix of its own; the
// application adds one) to standard error. Exits with status 2 on bad
// arguments (a refused or missing token included), 3
// when the local port cannot be opened, and 0 on SIGTERM or SIGINT, or when
// the process that started it has ended (a killed application must not leave
// its forward open behind it).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/Redaction.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kRemoteRetry = 500ms;
constexpr auto kRemoteConnectLimit = 5s;

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

int usage(const std::string& why) {
  say(why);
  say("usage: molerun forward [--token-stdin] <host> <localport>:<remote>");
  return 2;
}

// The first line of standard input, without its line end; at most 4 KiB
// are read. Nothing when the input is empty or cannot be read.
std::optional<std::string> firstLineOfInput() {
  std::string text;
  char buf[512];
  while (text.size() < 4096 && text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

// True when the redaction replaces the whole of `token`: the prefix and at
// least the minimum number of token characters, and nothing after them.
bool redactionRecognises(const std::string& token) {
  return kv::redact(token) == std::string(kv::kTunnelTokenPrefix) + std::string(kv::kRedactedMark);
}

std::string issueToken() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string t(kv::kTunnelTokenPrefix);
  for (int i = 0; i < 32; ++i) t += alphabet[rd() % (sizeof alphabet - 1)];
  return t;
}

bool parsePort(const std::string& s, unsigned short& port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::stoul(s);
  if (v == 0 || v > 65535) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

void noDelay(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// What the forward holds of the client's bytes before they are on their way
// to the remote side. The client judges a stalled connection by how its bytes
// move; bytes parked here look moved to it while the remote side may be
// slow, so at the end of a large request it would wait for all of them to
// drain with nothing moving. Kept small on the local side (its round trips
// are short, so a small buffer costs no speed); on the remote side only the
// bytes not yet sent are bounded, so the window for a far link stays large.
constexpr int kHeld = 64 * 1024;

void holdLittleFromTheClient(tcp::socket& local) {
  asio::error_code ignored;
  local.set_option(asio::socket_base::receive_buffer_size(kHeld), ignored);
}

void sendLittleAhead(tcp::socket& remote) {
  const int lowat = kHeld;
  ::setsockopt(remote.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

// Passes on everything `from` receives to `to`, until `from` ends or either
// fails; then ends the direction on both sides. The bytes go through a pipe
// with splice(2), so the kernel hands the received pages on without copying
// them into this process and out again; where the kernel refuses that, they
// are copied through a buffer here.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  constexpr std::size_t kChunk = 64 * 1024;
  int pipe[2] = {-1, -1};
  bool spliced = ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0;
  try {
    asio::error_code ec;
    from->native_non_blocking(true, ec);
    if (!ec) to->native_non_blocking(true, ec);
    if (ec) spliced = false;
    const int in = from->native_handle();
    const int out = to->native_handle();
    std::size_t held = 0;  // bytes in the pipe
    std::array<char, kChunk> buf;
    for (;;) {
      if (spliced && held == 0) {
        const ssize_t n = ::splice(in, nullptr, pipe[1], nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            co_await from->async_wait(tcp::socket::wait_read, asio::use_awaitable);
            continue;
          }
          if (errno != EINVAL && errno != ENOSYS) break;
          spliced = false;  // no splice for these sockets: copy
          continue;
        }
        held = static_cast<std::size_t>(n);
      }
      if (spliced) {
        while (held > 0) {
          const ssize_t m = ::splice(pipe[0], nullptr, out, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (m < 0 && errno == EINTR) continue;
          if (m < 0 && errno == EAGAIN) {
            co_await to->async_wait(tcp::socket::wait_write, asio::use_awaitable);
            continue;
          }
          if (m <= 0) throw std::system_error(errno, std::generic_category());
          held -= static_cast<std::size_t>(m);
        }
        continue;
      }
      const std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::use_awaitable);
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
  if (pipe[0] >= 0) ::close(pipe[0]);
  if (pipe[1] >= 0) ::close(pipe[1]);
  asio::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->shutdown(tcp::socket::shutdown_receive, ignored);
}

// Connects `socket` to the remote side within kRemoteConnectLimit. Throws
// std::system_error (a time-out as `timed_out`).
asio::awaitable<void> connectRemote(std::shared_ptr<tcp::socket> socket, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex, kRemoteConnectLimit);
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([resolver, socket, expired](const asio::error_code& ec) {
    if (ec) return;
    *expired = true;
    resolver->cancel();
    asio::error_code ignored;
    socket->close(ignored);
  });
  try {
    auto endpoints = co_await resolver->async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(*socket, endpoints, asio::use_awaitable);
  } catch (const std::system_error& e) {
    timer->cancel();
    if (*expired) throw std::system_error(std::make_error_code(std::errc::timed_out));
    throw;
  }
  timer->cancel();
  if (*expired) throw std::system_error(std::make_error_code(std::errc::timed_out));
}

asio::awaitable<void> serve(tcp::socket client, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  auto in = std::make_shared<tcp::socket>(std::move(client));
  auto out = std::make_shared<tcp::socket>(ex);
  try {
    co_await connectRemote(out, host, port);
  } catch (const std::system_error& e) {
    // The remote side is not named: the tunnel address must not reach a log.
    say("cannot reach the remote side: " + e.code().message());
    co_return;
  }
  noDelay(*in);
  noDelay(*out);
  holdLittleFromTheClient(*in);
  sendLittleAhead(*out);
  asio::co_spawn(ex, pump(in, out), asio::detached);
  asio::co_spawn(ex, pump(out, in), asio::detached);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::string host, std::string port) {
  for (;;) {
    asio::error_code ec;
    tcp::socket client = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor->get_executor(), serve(std::move(client), host, port), asio::detached);
  }
}

// Waits until the remote side accepts a connection, then listens on the
// reserved local sockets. A bound socket that does not listen yet refuses
// connections, so nobody reaches a forward that cannot work.
asio::awaitable<void> forwardOnceReachable(std::vector<std::shared_ptr<tcp::acceptor>> acceptors,
                                           unsigned short localPort, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  std::string lastReason;
  for (;;) {
    auto probe = std::make_shared<tcp::socket>(ex);
    try {
      co_await connectRemote(probe, host, port);
      asio::error_code ignored;
      probe->close(ignored);
      break;
    } catch (const std::system_error& e) {
      const std::string reason = e.code().message();
      if (reason != lastReason) say("the remote side does not answer yet (" + reason + "); trying again");
      lastReason = reason;
    }
    asio::steady_timer pause(ex, kRemoteRetry);
    co_await pause.async_wait(asio::use_awaitable);
  }
  for (auto& a : acceptors) {
    asio::error_code ec;
    a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      say("cannot listen on localhost:" + std::to_string(localPort) + ": " + ec.message());
      std::exit(3);
    }
  }
  say("forwarding localhost:" + std::to_string(localPort) + " to the remote side");
  for (auto& a : acceptors) asio::co_spawn(ex, acceptLoop(a, host, port), asio::detached);
}

// Stops `io` once the process that started molerun has ended: through a
// pidfd of the parent where the kernel has them, else by looking every
// second whether molerun has been handed to another parent.
void stopWhenParentEnds(asio::io_context& io) {
  const pid_t parent = ::getppid();
  auto stop = [&io] {
    say("the process that started the forward has ended; stopping");
    io.stop();
  };
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (fd >= 0) {
    // Opened after the parent may already have ended: only a parent that is
    // still ours is watched.
    if (::getppid() != parent) {
      ::close(fd);
      asio::post(io, stop);
      return;
    }
    auto watch = std::make_shared<asio::posix::stream_descriptor>(io, fd);
    watch->async_wait(asio::posix::stream_descriptor::wait_read, [watch, stop](const asio::error_code& ec) {
      if (!ec) stop();
    });
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io);
  auto look = std::make_shared<std::function<void()>>();
  *look = [timer, look, parent, stop] {
    if (::getppid() != parent) {
      stop();
      return;
    }
    timer->expires_after(1s);
    timer->async_wait([look](const asio::error_code& ec) {
      if (!ec) (*look)();
    });
  };
  (*look)();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool tokenOnInput = args.size() >= 2 && args[1] == "--token-stdin";
  if (tokenOnInput) args.erase(args.begin() + 1);
  if (args.size() != 3 || args[0] != "forward") {
    return usage("expected: forward [--token-stdin] <host> <localport>:<remote>");
  }
  std::string addr = args[1];
  const std::string mapping = args[2];

  if (addr.find('@') != std::string::npos) {
    return usage("<host> holds an '@': an access token is never taken from the command line; give it on standard "
                 "input with --token-stdin");
  }
  std::string token;
  if (tokenOnInput) {
    const auto given = firstLineOfInput();
    if (!given) return usage("--token-stdin, but standard input holds no token");
    if (!redactionRecognises(*given)) {
      return usage("the access token on standard input is malformed: it must be \"" +
                   std::string(kv::kTunnelTokenPrefix) + "\" followed by at least " +
                   std::to_string(kv::kTunnelTokenMinimumLength) +
                   " characters of A-Z, a-z, 0-9, _ and - (and nothing else)");
    }
    token = *given;
  } else {
    token = issueToken();
  }
  if (addr.empty()) return usage("<host> is empty");

  const auto colon = mapping.find(':');
  if (colon == std::string::npos) return usage("expected <localport>:<remote>");
  unsigned short localPort = 0;
  if (!parsePort(mapping.substr(0, colon), localPort)) return usage("the local port is not a port number");
  const std::string remote = mapping.substr(colon + 1);
  std::string remoteHost = addr, remotePort = remote;
  if (auto rc = remote.rfind(':'); rc != std::string::npos) {
    remoteHost = remote.substr(0, rc);
    remotePort = remote.substr(rc + 1);
    if (remoteHost.size() > 2 && remoteHost.front() == '[' && remoteHost.back() == ']') {
      remoteHost = remoteHost.substr(1, remoteHost.size() - 2);
    }
  }
  unsigned short rp = 0;
  if (remoteHost.empty() || !parsePort(remotePort, rp)) return usage("the remote is not <host>:<port> or a port");

  asio::io_context io;
  // Reserve the local port at once (a port in use is reported now, not after
  // the remote side answers); listening comes later.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  for (const char* listen : {"127.0.0.1", "::1"}) {
    const bool required = std::string(listen) == "127.0.0.1";
    try {
      auto a = std::make_shared<tcp::acceptor>(io);
      tcp::endpoint ep(asio::ip::make_address(listen), localPort);
      a->open(ep.protocol());
      a->set_option(tcp::acceptor::reuse_address(true));
      if (ep.protocol() == tcp::v6()) a->set_option(asio::ip::v6_only(true));
      a->bind(ep);
      acceptors.push_back(a);
    } catch (const std::exception& e) {
      if (required) {
        say("cannot listen on localhost:" + std::to_string(localPort) + ": " + e.what());
        return 3;
      }
    }
  }

  say(tokenOnInput ? "session token accepted" : "no session token given; a fresh one was issued");

  stopWhenParentEnds(io);
  asio::co_spawn(io, forwardOnceReachable(acceptors, localPort, remoteHost, remotePort), asio::detached);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const asio::error_code& ec, int sig) {
    if (ec) return;
    say("stopping on signal " + std::to_string(sig));
    io.stop();
  });
  io.run();
  return 0;
}
