#pragma once
// A TCP proxy on 127.0.0.1 that holds every byte `delay` in each direction
// before passing it on (a NAS far away; this kernel has no netem), for the
// benchmarks and the peer tests. It counts round trips: the times a
// connection's traffic turns from the server's answer back to the client's
// next request. It also counts the client's SMB2 requests by command
// (compounds counted one by one).
//
// Faults of the link, for the peer tests:
//   - `bytesPerSecond` (> 0): each direction of each connection passes at
//     most that many bytes a second, and holds at most 64 KiB on its way, so
//     that the sender feels the slow link (a thin line to the NAS);
//   - `blackHole(true)`: nothing is read or passed on any more, and nothing
//     is closed (a network that swallows everything); `false` ends it;
//   - `onRequest`: called for every SMB2 request of a client, once the proxy
//     has all of it and before the server gets it, with the command's name
//     and how many requests of that command came before it (from every
//     client). It may act on the server (make a file) before the request
//     arrives there, or answer `cut`: that connection is closed at once and
//     the request never reaches the server.
// Started by the constructor on a free port, stopped by the destructor (which
// closes every connection). Thread-safe; the hook runs on the proxy's
// threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::test {

class DelayProxy {
 public:
  enum class Verdict { pass, cut };
  using RequestHook = std::function<Verdict(const std::string& command, std::uint64_t earlier)>;

  DelayProxy(std::uint16_t targetPort, std::chrono::milliseconds delay, std::uint64_t bytesPerSecond = 0);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint64_t roundTrips() const { return roundTrips_.load(); }
  // SMB2 requests seen so far from every client, by command name.
  std::map<std::string, std::uint64_t> requests() const;
  // Writes among them that asked the server to write through to its disk.
  std::uint64_t writesThrough() const;

  void blackHole(bool on);
  bool blackHoled() const { return blackHole_.load(); }
  void onRequest(RequestHook hook);

  struct Link;

 private:
  void accept();

  std::uint16_t targetPort_;
  std::chrono::milliseconds delay_;
  std::uint64_t bytesPerSecond_;
  std::atomic<bool> blackHole_{false};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> roundTrips_{0};
  mutable std::mutex requestsMu_;
  std::map<std::string, std::uint64_t> requests_;  // guarded by requestsMu_
  std::uint64_t writesThrough_ = 0;                // guarded by requestsMu_
  RequestHook hook_;                               // guarded by requestsMu_
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;  // guarded by mu_
};

}  // namespace kv::test
