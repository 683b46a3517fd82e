#pragma once
// A small HTTP server on 127.0.0.1 at a free port, on a thread of its own,
// for the updater's tests: every request gets the one response the test set
// (HTTP/1.1, Connection: close). `hold` keeps answers back until `release`.
#include <asio.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace kv::test {

class LocalHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
  };

  LocalHttpServer();
  ~LocalHttpServer();

  std::string url(const std::string& path) const;
  void respond(Response response);
  void hold() { held_ = true; }
  void release() { held_ = false; }
  int requests() const { return requests_; }

  // A loopback port where nothing listens (it was free a moment ago).
  static int unusedPort();

 private:
  asio::awaitable<void> accept();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  Response response_;  // guarded by mu_
  std::atomic<bool> held_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace kv::test
