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

// A slow link's socket: segments of an Ethernet link instead of loopback's
// 64 KiB (with those, a slow reader's small window makes the sender wait for
// its probe timer, up to seconds, which a real link does not), and a small
// receive buffer, so that what the sender sees acknowledged is little ahead
// of what the link has carried.
void slowLinkSocket(int fd) {
  int mss = 1448;
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  int buffer = 32 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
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
  struct Request {
    std::string command;
    bool writeThrough = false;  // a write with SMB2_WRITEFLAG_WRITE_THROUGH
  };

  // The requests of the frames that `data` completes, in order.
  std::vector<Request> feed(const char* data, std::size_t n) {
    std::vector<Request> done;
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
        commands(done);
        lengthBytes_ = 0, length_ = 0, seen_ = 0;
      }
    }
    return done;
  }

 private:
  static constexpr std::size_t kPrefix = 64 * 1024;

  void commands(std::vector<Request>& into) const {
    std::size_t at = 0;
    while (at + 24 <= prefix_.size() && static_cast<unsigned char>(prefix_[at]) == 0xFE && prefix_[at + 1] == 'S') {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(prefix_[at + i])); };
      const unsigned command = byte(12) | byte(13) << 8;
      // A write's flags follow its 64-byte header at offset 48 of its body.
      constexpr unsigned kWrite = 9;
      const bool writeThrough = command == kWrite && at + 112 <= prefix_.size() && (byte(108) & 0x1) != 0;
      into.push_back({smb2CommandName(command), writeThrough});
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

// What a slow link holds on its way in one direction.
constexpr std::size_t kSlowLinkWindow = 64 * 1024;

void waitWhile(const std::atomic<bool>& flag) {
  while (flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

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
    std::size_t queued = 0;  // bytes in `queue`
    bool ended = false;      // the reader is done
    bool closed = false;     // the writer is done
  };

  DelayProxy* proxy = nullptr;
  int client = -1;
  int server = -1;
  Direction up, down;  // client → server, server → client
  std::atomic<bool> answered{false};  // the server spoke since the client's last request
  RequestCounter requests;                // the client's direction, its reader only
  std::vector<std::thread> threads;

  void cut() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }

  // The client's requests completed by `data`: counted, and shown to the
  // hook. False when the hook cut the connection.
  bool look(const char* data, std::size_t n) {
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    RequestHook hook;
    {
      std::lock_guard lk(proxy->requestsMu_);
      for (auto& request : requests.feed(data, n)) {
        const std::uint64_t earlier = proxy->requests_[request.command]++;
        if (request.writeThrough) ++proxy->writesThrough_;
        seen.emplace_back(std::move(request.command), earlier);
      }
      hook = proxy->hook_;
    }
    if (!hook) return true;
    for (const auto& [command, earlier] : seen) {
      if (hook(command, earlier) == Verdict::cut) return false;
    }
    return true;
  }

  void read(int from, Direction& d, bool fromClient) {
    const std::uint64_t rate = proxy->bytesPerSecond_;
    std::vector<char> buf(rate > 0 ? kSlowLinkWindow : 256 * 1024);
    for (;;) {
      waitWhile(proxy->blackHole_);
      if (rate > 0) {
        std::unique_lock lk(d.mu);
        d.cv.wait(lk, [&] { return d.queued < kSlowLinkWindow || d.closed; });
      }
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (fromClient) {
        if (answered.exchange(false)) ++proxy->roundTrips_;
        if (!look(buf.data(), static_cast<std::size_t>(n))) {
          cut();
          break;
        }
      } else {
        answered = true;
      }
      std::lock_guard lk(d.mu);
      d.queue.push_back({Clock::now() + proxy->delay_, std::vector<char>(buf.begin(), buf.begin() + n)});
      d.queued += static_cast<std::size_t>(n);
      d.cv.notify_all();
    }
    std::lock_guard lk(d.mu);
    d.ended = true;
    d.cv.notify_all();
  }

  void write(int to, Direction& d) {
    const std::uint64_t rate = proxy->bytesPerSecond_;
    // Slices of 20 ms at the link's rate.
    const std::size_t slice = rate > 0 ? std::max<std::size_t>(static_cast<std::size_t>(rate / 50), 1) : 0;
    auto next = Clock::now();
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
        waitWhile(proxy->blackHole_);
        std::size_t want = piece.bytes.size() - done;
        if (rate > 0) {
          want = std::min(want, slice);
          next = std::max(next, Clock::now() - std::chrono::milliseconds(20));
          std::this_thread::sleep_until(next);
        }
        const ssize_t n = ::send(to, piece.bytes.data() + done, want, MSG_NOSIGNAL);
        if (n <= 0) {
          cut();
          std::lock_guard lk(d.mu);
          d.closed = true;
          d.cv.notify_all();
          return;
        }
        done += static_cast<std::size_t>(n);
        if (rate > 0) {
          next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) /
                                                                                              static_cast<double>(rate)));
        }
      }
      std::lock_guard lk(d.mu);
      d.queued -= piece.bytes.size();
      d.cv.notify_all();
    }
    ::shutdown(to, SHUT_WR);
  }
};

DelayProxy::DelayProxy(std::uint16_t targetPort, std::chrono::milliseconds delay, std::uint64_t bytesPerSecond)
    : targetPort_(targetPort), delay_(delay), bytesPerSecond_(bytesPerSecond) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bytesPerSecond_ > 0) slowLinkSocket(listener_);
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
  blackHole_ = false;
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

std::uint64_t DelayProxy::writesThrough() const {
  std::lock_guard lk(requestsMu_);
  return writesThrough_;
}

void DelayProxy::blackHole(bool on) { blackHole_ = on; }

void DelayProxy::onRequest(RequestHook hook) {
  std::lock_guard lk(requestsMu_);
  hook_ = std::move(hook);
}

void DelayProxy::accept() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bytesPerSecond_ > 0) slowLinkSocket(server);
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
    link->proxy = this;
    link->client = client;
    link->server = server;
    Link* l = link.get();
    link->threads.emplace_back([l] { l->read(l->client, l->up, true); });
    link->threads.emplace_back([l] { l->write(l->server, l->up); });
    link->threads.emplace_back([l] { l->read(l->server, l->down, false); });
    link->threads.emplace_back([l] { l->write(l->client, l->down); });
    std::lock_guard lk(mu_);
    links_.push_back(link);
  }
}

}  // namespace kv::test
