#include "tests/support/naslink/DelayProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <iterator>
#include <stdexcept>

namespace kv::test {
namespace {

using Clock = std::chrono::steady_clock;

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

const char* smb2CommandName(unsigned command) {
  static constexpr const char* names[] = {"negotiate", "session-setup", "logoff", "tree-connect", "tree-disconnect",
                                          "create",    "close",         "flush",  "read",         "write",
                                          "lock",      "ioctl",         "cancel", "echo",         "query-directory",
                                          "change-notify", "query-info", "set-info", "oplock-break"};
  return command < std::size(names) ? names[command] : "other";
}

// Splits the client's byte stream into SMB frames (a 4-byte length, then
// the message) and names the SMB2 commands in each; only the first bytes of
// a frame are kept, enough for the headers of a compound of small requests.
class RequestCounter {
 public:
  void feed(const char* data, std::size_t n, std::map<std::string, std::uint64_t>& into) {
    while (n > 0) {
      if (lengthBytes_ < 4) {
        length_ = (length_ << 8) | static_cast<unsigned char>(*data);
        ++lengthBytes_, ++data, --n;
        if (lengthBytes_ == 4) {
          length_ &= 0xFFFFFF;
          prefix_.clear();
          if (length_ == 0) lengthBytes_ = 0, length_ = 0;
        }
        continue;
      }
      const std::size_t take = std::min<std::size_t>(n, length_ - seen_);
      const std::size_t keep = std::min(take, kPrefix - std::min(kPrefix, prefix_.size()));
      prefix_.insert(prefix_.end(), data, data + keep);
      seen_ += take, data += take, n -= take;
      if (seen_ == length_) {
        count(into);
        lengthBytes_ = 0, length_ = 0, seen_ = 0;
      }
    }
  }

 private:
  static constexpr std::size_t kPrefix = 64 * 1024;

  void count(std::map<std::string, std::uint64_t>& into) const {
    std::size_t at = 0;
    while (at + 24 <= prefix_.size() && static_cast<unsigned char>(prefix_[at]) == 0xFE && prefix_[at + 1] == 'S') {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(prefix_[at + i])); };
      ++into[smb2CommandName(byte(12) | byte(13) << 8)];
      const std::size_t next = byte(20) | byte(21) << 8 | byte(22) << 16 | byte(23) << 24;
      if (next == 0) break;
      at += next;
    }
  }

  std::size_t lengthBytes_ = 0;
  std::size_t length_ = 0;
  std::size_t seen_ = 0;
  std::vector<char> prefix_;
};

}  // namespace

// One forwarded connection: per direction a reader that stamps what it reads
// and a writer that passes it on once its time has come.
struct DelayProxy::Link {
  struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;
  };
  struct Direction {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Piece> queue;
    bool ended = false;
  };

  int client = -1;
  int server = -1;
  Direction up, down;  // client → server, server → client
  std::atomic<bool> answered{false};  // the server spoke since the client's last request
  RequestCounter requests;                // the client's direction, its reader only
  std::vector<std::thread> threads;

  void read(int from, Direction& d, std::chrono::milliseconds delay, bool fromClient, std::atomic<std::uint64_t>& turns,
            std::mutex* countsMu = nullptr, std::map<std::string, std::uint64_t>* counts = nullptr) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (fromClient) {
        if (answered.exchange(false)) ++turns;
        if (counts) {
          std::lock_guard lk(*countsMu);
          requests.feed(buf.data(), static_cast<std::size_t>(n), *counts);
        }
      } else {
        answered = true;
      }
      std::lock_guard lk(d.mu);
      d.queue.push_back({Clock::now() + delay, std::vector<char>(buf.begin(), buf.begin() + n)});
      d.cv.notify_all();
    }
    std::lock_guard lk(d.mu);
    d.ended = true;
    d.cv.notify_all();
  }

  void write(int to, Direction& d) {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lk(d.mu);
        d.cv.wait(lk, [&] { return !d.queue.empty() || d.ended; });
        if (d.queue.empty()) break;
        piece = std::move(d.queue.front());
        d.queue.pop_front();
      }
      std::this_thread::sleep_until(piece.due);
      std::size_t done = 0;
      while (done < piece.bytes.size()) {
        const ssize_t n = ::send(to, piece.bytes.data() + done, piece.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(server, SHUT_RDWR);
          return;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(to, SHUT_WR);
  }
};

DelayProxy::DelayProxy(std::uint16_t targetPort, std::chrono::milliseconds delay)
    : targetPort_(targetPort), delay_(delay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("delay proxy: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept(); });
}

DelayProxy::~DelayProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lk(mu_);
    links.swap(links_);
  }
  for (auto& l : links) {
    ::shutdown(l->client, SHUT_RDWR);
    ::shutdown(l->server, SHUT_RDWR);
    for (auto& t : l->threads) t.join();
    ::close(l->client);
    ::close(l->server);
  }
}

std::map<std::string, std::uint64_t> DelayProxy::requests() const {
  std::lock_guard lk(requestsMu_);
  return requests_;
}

void DelayProxy::accept() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(targetPort_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    noDelay(client);
    noDelay(server);
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    Link* l = link.get();
    link->threads.emplace_back(
        [this, l] { l->read(l->client, l->up, delay_, true, roundTrips_, &requestsMu_, &requests_); });
    link->threads.emplace_back([l] { l->write(l->server, l->up); });
    link->threads.emplace_back([this, l] { l->read(l->server, l->down, delay_, false, roundTrips_); });
    link->threads.emplace_back([l] { l->write(l->client, l->down); });
    std::lock_guard lk(mu_);
    links_.push_back(link);
  }
}

}  // namespace kv::test
