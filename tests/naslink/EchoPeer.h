#pragma once
// A remote side for the tunnel tests: a TCP listener on 127.0.0.1 that sends
// back whatever each connection sends it, served on a thread of its own.
#include <asio.hpp>
#include <atomic>
#include <thread>

namespace kv::test {

class EchoPeer {
 public:
  // Listens at once on `port` (0: a free port).
  explicit EchoPeer(int port = 0);
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (at the time of the call).
int freePort();

}  // namespace kv::test
