#pragma once
// A TCP proxy on 127.0.0.1 that holds every byte `delay` in each direction
// before passing it on (a NAS far away; this kernel has no netem), for the
// benchmarks. It counts round trips: the times a connection's traffic turns
// from the server's answer back to the client's next request. It also counts
// the client's SMB2 requests by command (compounds counted one by one).
//
// Started by the constructor on a free port, stopped by the destructor (which
// closes every connection). Thread-safe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::test {

class DelayProxy {
 public:
  DelayProxy(std::uint16_t targetPort, std::chrono::milliseconds delay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint64_t roundTrips() const { return roundTrips_.load(); }
  // SMB2 requests seen so far from every client, by command name.
  std::map<std::string, std::uint64_t> requests() const;

  struct Link;

 private:
  void accept();

  std::uint16_t targetPort_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> roundTrips_{0};
  mutable std::mutex requestsMu_;
  std::map<std::string, std::uint64_t> requests_;  // guarded by requestsMu_
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;  // guarded by mu_
};

}  // namespace kv::test
