#include "tests/naslink/EchoPeer.h"

#include <array>
#include <memory>

namespace kv::test {
namespace {

using asio::ip::tcp;

// Reads up to 16 KiB at a time and writes back exactly the n bytes read. The loop ends when a read
// or write throws, for example when the other side closes. That exception is swallowed, so a
// closed connection ends quietly.
asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 16 * 1024> buf;
  try {
    for (;;) {
      const std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

EchoPeer::EchoPeer(int port) : acceptor_(io_) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol());
  // Lets a fixed port be bound again soon after an earlier peer on it has closed.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  // Read back so that a requested port of 0 reports the port the kernel actually chose.
  port_ = acceptor_.local_endpoint().port();
  // The accept loop is queued before the thread starts, so `io_.run()` has work to do and does not
  // return at once.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
          // Incremented on the io thread; the atomic lets the test thread read it through
          // `accepted()`.
          ++accepted_;
          asio::co_spawn(io_, echo(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

EchoPeer::~EchoPeer() {
  // `stop` makes `run` return. The join completes before any member is destroyed, so the thread
  // never uses a destroyed acceptor.
  io_.stop();
  thread_.join();
}

// The acceptor closes when the function returns, so the port is only free at the time of the call.
int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace kv::test
