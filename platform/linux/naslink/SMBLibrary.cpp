#include "platform/linux/naslink/SMBLibrary.h"

#include <libsmbclient.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/linux/naslink/SMBLowLevel.h"

namespace kv::smb {
namespace {

void discardLog(void*, int, const char*) {}

void noLogin(SMBCCTX*, const char*, const char*, char*, int, char*, int, char*, int) {}

}  // namespace

Library& Library::instance() {
  // Deliberately never destroyed: the watchdog thread and the anchor context
  // live as long as the process.
  static Library* library = new Library();
  return *library;
}

Library::Library() {
  // Before the first context: the library sets up its stack of temporary
  // memory the first time it is used, per thread only if it already knows how.
  concurrent_ = installThreadFunctions();
  std::lock_guard setup(setup_);
  SigpipeGuard sigpipe;
  anchor_ = smbc_new_context();
  SMBCCTX* anchor = anchor_;
  if (anchor == nullptr) throw std::runtime_error("libsmbclient: cannot create a context");
  // Its log goes nowhere (it can name servers, shares and users).
  smbc_setLogCallback(anchor, nullptr, discardLog);
  // The smb.conf the library loaded when it started (the user's or the
  // system's) is replaced by the library's defaults.
  smbc_setConfiguration(anchor, "/dev/null");
  smbc_setDebug(anchor, 0);
  smbc_setFunctionAuthDataWithContext(anchor, noLogin);
  if (smbc_init_context(anchor) == nullptr) throw std::runtime_error("libsmbclient: cannot start");
  // After the configuration is loaded (a setting made here outlives later
  // loads), before the first connection.
  signingRequired_ = requireSigning();
  addCachedServer_ = smbc_getFunctionAddCachedServer(anchor);
  removeCachedServer_ = smbc_getFunctionRemoveCachedServer(anchor);
  std::thread([this] { watch(); }).detach();
}

std::uint64_t Library::arm(std::chrono::steady_clock::duration limit, int socket) {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t bytes = socket >= 0 ? socketBytes(socket) : 0;
  std::lock_guard lk(mu_);
  const auto ticket = ++ticket_;
  armed_.emplace(ticket, Armed{limit, socket, now, bytes, false});
  cv_.notify_all();
  return ticket;
}

bool Library::disarm(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  auto it = armed_.find(ticket);
  if (it == armed_.end()) return false;
  const bool fired = it->second.fired;
  armed_.erase(it);
  cv_.notify_all();
  return fired;
}

namespace {

// How often an armed call's socket is looked at: often enough that a stall
// is noticed within a sixteenth of its limit, never later than half a
// second after (a look is one system call).
std::chrono::steady_clock::duration lookEvery(std::chrono::steady_clock::duration limit) {
  using namespace std::chrono;
  return std::clamp<steady_clock::duration>(limit / 16, milliseconds(20), milliseconds(500));
}

}  // namespace

void Library::watch() {
  std::unique_lock lk(mu_);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> next;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [ticket, armed] : armed_) {
      if (armed.fired) continue;
      if (armed.socket >= 0) {
        const std::uint64_t bytes = socketBytes(armed.socket);
        if (bytes != armed.bytes) {
          armed.bytes = bytes;
          armed.lastProgress = now;
        }
      }
      const auto due = armed.lastProgress + armed.limit;
      if (due <= now) {
        // This call has moved nothing for its limit: cut its connection so
        // that the library gives up at once. The others keep going.
        if (armed.socket >= 0) ::shutdown(armed.socket, SHUT_RDWR);
        armed.fired = true;
        continue;
      }
      const auto wake = armed.socket >= 0 ? std::min(due, now + lookEvery(armed.limit)) : due;
      if (!next || wake < *next) next = wake;
    }
    if (next) {
      cv_.wait_until(lk, *next);
    } else {
      cv_.wait(lk);
    }
  }
}

void Library::retire(SMBCCTX* ctx, int socket, unsigned long inode) {
  std::lock_guard lk(retiredMu_);
  retired_.push_back({ctx, socket, inode});
}

void Library::freeRetired() {
  std::vector<Retired> retired;
  {
    std::lock_guard lk(retiredMu_);
    retired.swap(retired_);
  }
  SigpipeGuard sigpipe;
  for (const auto& r : retired) {
    smbc_free_context(r.ctx, 1);
    if (r.socket >= 0) {
      ::close(r.socket);
      owned_.erase(r.inode);
    }
  }
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  if (wasBlocked_) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

}  // namespace kv::smb
