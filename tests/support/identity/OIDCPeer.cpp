/*
 * Starts the test OpenID provider under node on a free loopback port and reads its standard output
 * through a pipe until it reports "ready ". stop() terminates that single process, and the
 * destructor calls it. Browser wraps one curl easy handle with an in-memory cookie jar and no
 * automatic redirects. present() uses it to walk the provider's redirects and forms until a
 * redirect reaches the callback scheme.
 */
#include "tests/support/identity/OIDCPeer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kv::test {

namespace {

using namespace std::chrono_literals;

// Binds port 0 on loopback, reads back the port the kernel assigned, closes the socket and returns
// that port for node to use.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One blocking HTTP exchange with an in-memory cookie jar.
struct Browser {
  CURL* curl = curl_easy_init();
  ~Browser() { curl_easy_cleanup(curl); }

  struct Page {
    long status = 0;
    std::string location;
    std::string body;
  };

  static std::size_t collect(char* d, std::size_t s, std::size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  }

  Page request(const std::string& url, const std::string* form) {
    Page page;
    // An empty cookie file turns on curl's in-memory cookie engine; the same handle is reused, so
    // session cookies carry from one page to the next.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Redirects are not followed, so present() sees every Location, including the final callback
    // URL, which curl could not fetch.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page.body);
    if (form) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      // The handle is reused after a POST, so GET has to be set back explicitly.
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("browser request failed: " + url);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &page.status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) page.location = location;
    return page;
  }
};

}  // namespace

bool OIDCPeerProcess::start(const std::filesystem::path& peerFolder, std::string& problem,
                            const std::optional<std::filesystem::path>& configDocument) {
  if (!std::filesystem::exists(peerFolder / "node_modules" / "oidc-provider")) {
    problem = "tests/peers/oidc has no node_modules (run scripts/install-deps)";
    return false;
  }
  port_ = freePort();
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child except as fd 1, which dup2 sets up. Closing
  // the write end in the parent below lets read() return 0 once the child exits.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    problem = "no pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string node = "node", script = (peerFolder / "server.mjs").string(), port = std::to_string(port_);
  std::string config = configDocument ? configDocument->string() : std::string();
  // Without a configuration document, the nullptr ends argv early, so node gets only the script
  // and the port.
  char* argv[] = {node.data(), script.data(), port.data(), configDocument ? config.data() : nullptr, nullptr};
  // posix_spawnp searches PATH for node, so any failure here is reported as node missing.
  const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    problem = "node is not installed";
    pid_ = 0;
    return false;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Reads until the text holds "ready " and ends in a newline, or until the deadline, a poll
  // timeout or end of file. On empty text, find fails first, so back() is never reached.
  while (text.find("ready ") == std::string::npos || text.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Only "ready " is checked here, so a partial last line after a timeout still counts as started.
  if (text.find("ready ") == std::string::npos) {
    problem = "the provider did not start: " + text;
    stop();
    return false;
  }
  return true;
}

void OIDCPeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = 0;
}

OIDCPeerProcess::~OIDCPeerProcess() { stop(); }

Async<std::string> OIDCPeerLoginPresenter::present(std::string url, std::string callbackScheme) {
  Browser browser;
  std::optional<std::string> form;
  std::string next = url;
  const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
  // Twelve requests at most, enough for a login page, a consent page and the redirects between
  // them.
  for (int step = 0; step < 12; ++step) {
    auto page = browser.request(next, form ? &*form : nullptr);
    form.reset();
    if (page.status >= 300 && page.status < 400) {
      // A redirect starting with "<callbackScheme>:" is the result; any other redirect is fetched
      // next as a GET, because form was reset.
      if (page.location.rfind(callbackScheme + ":", 0) == 0) co_return page.location;
      next = page.location;
      continue;
    }
    if (page.status != 200) throw std::runtime_error("provider page answered " + std::to_string(page.status));
    std::smatch action;
    // The first action attribute on the page is taken as the form's target.
    if (!std::regex_search(page.body, action, std::regex("action=\"([^\"]+)\""))) {
      throw std::runtime_error("provider page without a form");
    }
    std::string target = action[1];
    if (target.rfind("/", 0) == 0) target = origin + target;
    // A hidden prompt=login field marks the login page; any other page is treated as the consent
    // page.
    form = page.body.find("name=\"prompt\" value=\"login\"") != std::string::npos
               ? "prompt=login&login=peer-user&password=any"
               : "prompt=consent";
    next = target;
  }
  throw std::runtime_error("the provider never redirected to the callback");
}

}  // namespace kv::test
