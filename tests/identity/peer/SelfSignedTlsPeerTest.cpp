// The libcurl client against a real TLS server on 127.0.0.1 (`openssl
// s_server`) whose certificate is self-signed: certificate verification is
// on, so the request fails as a transport error and nothing is answered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/linux/identity/CurlHttpClient.h"
#include "tests/support/TestLoop.h"

// Passed to `posix_spawnp` so that children inherit the test's environment, including PATH, which
// is used to find openssl.
extern char** environ;

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose the port, which `getsockname` then reads back. The
// socket is closed before returning, so the port is only known to be free at the moment of the
// call.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True once something is listening on the port. The server start below polls it to know when the
// server is ready.
bool accepts(int port) {
  // `SOCK_CLOEXEC` keeps this descriptor out of children spawned while it is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a program to its end with standard output and error discarded; its exit status.
int runQuietly(std::vector<std::string> args) {
  // The argv pointers point into `args`, which outlives the spawn. The trailing nullptr is the
  // terminator that `posix_spawn` requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These redirections apply only in the child; the test's own output is untouched.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // A nonzero `rc` means the program could not be spawned, which is reported as -1.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal also yields -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `openssl s_server` with a fresh self-signed certificate for 127.0.0.1.
class SelfSignedServer {
 public:
  // Makes a key and certificate, picks a port, spawns the server and waits for it to listen. Each
  // failure sets `problem` and returns false.
  bool start(std::string& problem) {
    dir_ = fs::temp_directory_path() / ("kelvane-tls-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    if (runQuietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) != 0) {
      problem = "openssl could not make a certificate (is openssl installed?)";
      return false;
    }
    port_ = freePort();
    // `-www` makes `s_server` answer an HTTP GET with a status page, so a client that skipped
    // verification would receive a response.
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-www", "-accept",
                                  "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's standard input comes from /dev/null, and its output and errors are discarded.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // Reset so the destructor does not signal a pid that was never started.
      pid_ = 0;
      problem = "could not start openssl s_server";
      return false;
    }
    // Polls every 20 ms for up to 20 s. On timeout `pid_` stays set, so the destructor still stops
    // and reaps the server.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!accepts(port_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        problem = "openssl s_server did not listen";
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Stops and reaps the server, then removes the key and certificate. The error_code overload of
  // `remove_all` keeps the destructor from throwing.
  ~SelfSignedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST(SelfSignedTlsPeer, CertificateThatNobodyVouchesForFailsAsATransportError) {
  SelfSignedServer server;
  std::string problem;
  if (!server.start(problem)) {
    // CI must run it; elsewhere a machine without openssl skips it.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << problem;
    GTEST_SKIP() << problem;
  }
  TestLoop loop;
  auto client = std::make_shared<CurlHttpClient>();
  HttpRequest request;
  request.url = server.url();
  try {
    // The lambda copies the client and request into the coroutine.
    auto response = loop.run([client, request]() -> Async<HttpResponse> { co_return co_await client->send(request); });
    // Any HTTP response at all is a failure, because verification should have stopped the request
    // before one arrived.
    ADD_FAILURE() << "answered with HTTP " << response.status;
  } catch (const HttpTransportError& e) {
    // The transport error must name the certificate. Any other exception type is not caught here
    // and fails the test.
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kv::test
