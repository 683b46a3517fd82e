// The libcurl client against a small HTTP server on 127.0.0.1 in this
// process: the cap on response bodies, and plain http refused for every
// address but this computer's.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/linux/identity/CurlHttpClient.h"
#include "tests/support/TestLoop.h"

namespace kv::test {
namespace {

// Answers every connection with the same bytes, then closes it.
class CannedHttpServer {
 public:
  // The address is zeroed, so sin_port is 0 and the kernel picks a free loopback port, which
  // getsockname then reads back. The serving thread starts only after listen.
  explicit CannedHttpServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ and shutting the listening socket makes a blocked accept4 fail, so serve returns
  // and the join cannot hang.
  ~CannedHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Reads until the blank line that ends the headers, or until the peer closes, and ignores the
  // request. It then sends the whole canned response and closes; the close is what ends the body
  // when no Content-Length was sent. MSG_NOSIGNAL turns a client that hangs up early into a send
  // error rather than SIGPIPE.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < response_.size()) {
        ssize_t n = ::send(c, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// withLength announces the body size in advance; untilClose leaves the client to read until the
// connection closes.
std::string withLength(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
std::string untilClose(const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; }

TEST(CurlHttpClient, ResponseBodyIsCapped) {
  struct Case {
    const char* name;
    std::string response;
    bool fits;
  };
  // 64 KiB is 65536 bytes, the figure in the expected error text.
  const std::size_t limit = 64 * 1024;
  const std::string atLimit(limit, 'a'), overLimit(limit + 1, 'b');
  // The fitting cases are exactly at the limit. The over-limit read-to-close case sends 2 × 65537
  // = 131074 bytes, well past the cap.
  const Case cases[] = {
      {"announced length within the limit", withLength(atLimit), true},
      {"body read to the end within the limit", untilClose(atLimit), true},
      {"announced length over the limit", withLength(overLimit), false},
      {"body read to the end over the limit", untilClose(overLimit + overLimit), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttpServer server(c.response);
    TestLoop loop;
    CurlHttpClient::Options options;
    options.maxBodyBytes = limit;
    auto client = std::make_shared<CurlHttpClient>(options);
    HttpRequest request;
    request.url = server.url();
    if (c.fits) {
      auto response = loop.run([client, request]() -> Async<HttpResponse> { co_return co_await client->send(request); });
      EXPECT_EQ(response.status, 200);
      // A body exactly at the limit arrives whole.
      EXPECT_EQ(response.body.size(), limit);
      continue;
    }
    try {
      loop.run([client, request]() -> Async<HttpResponse> { co_return co_await client->send(request); });
      ADD_FAILURE() << "an over-long body must fail";
    } catch (const HttpTransportError& e) {
      // Both over-limit forms fail with the same transport error, whether the length was announced
      // or found while reading.
      EXPECT_STREQ(e.what(), "the response body is larger than the limit of 65536 bytes");
    }
  }
}

TEST(CurlHttpClient, PlainHttpGoesOnlyToThisComputer) {
  CannedHttpServer server(withLength("{}"));
  TestLoop loop;
  auto client = std::make_shared<CurlHttpClient>();
  auto send = [&](std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return loop.run([client, request]() -> Async<HttpResponse> { co_return co_await client->send(request); });
  };
  EXPECT_EQ(send(server.url()).body, "{}");
  std::string local = server.url();
  local.replace(local.find("127.0.0.1"), 9, "localhost");
  EXPECT_EQ(send(local).body, "{}");
  // Refused before any connection (these names need not even resolve).
  for (const char* url : {"http://id.example.test/token", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    try {
      send(url);
      ADD_FAILURE() << url;
    } catch (const HttpTransportError& e) {
      // Plain http to another host, ftp and file URLs all fail with the same refusal.
      EXPECT_NE(std::string(e.what()).find("plain http is allowed only to this computer"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace kv::test
