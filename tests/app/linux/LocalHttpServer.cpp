/*
 * Serves one configurable HTTP answer on loopback. The constructor binds to port 0, starts the
 * accept coroutine and runs the io_context on its own thread. Each connection gets a coroutine
 * that reads the headers, counts the request, waits while held, then writes the current response
 * and shuts down. respond swaps the response under mu_, and hold/release flip an atomic flag
 * polled by waiting requests.
 */
#include "tests/app/linux/LocalHttpServer.h"

namespace kv::test {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, which url reads back.
LocalHttpServer::LocalHttpServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  asio::co_spawn(io_, accept(), asio::detached);
  // The thread starts last, once the acceptor and the accept coroutine exist.
  thread_ = std::thread([this] { io_.run(); });
}

LocalHttpServer::~LocalHttpServer() {
  // stop makes run return without resuming pending coroutines; joining before members are
  // destroyed keeps the thread off them.
  io_.stop();
  thread_.join();
}

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
}

void LocalHttpServer::respond(Response response) {
  std::lock_guard lk(mu_);
  response_ = std::move(response);
}

int LocalHttpServer::unusedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, so another process may take the port later.
  return a.local_endpoint().port();
}

asio::awaitable<void> LocalHttpServer::accept() {
  for (;;) {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LocalHttpServer::serve(tcp::socket socket) {
  std::string request;
  // Only the headers are read; any body is left unread.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
  // Counted before the hold, so requests() includes held requests.
  ++requests_;
  asio::steady_timer timer(io_);
  while (held_) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  Response r;
  {
    // Copied under the lock, so the test thread calling respond does not race with this read.
    std::lock_guard lk(mu_);
    r = response_;
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Answer\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace kv::test
