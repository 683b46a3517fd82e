#include "platform/linux/naslink/SMBLibrary.h"

#include <libsmbclient.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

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
  std::lock_guard gate(gate_);
  SigpipeGuard sigpipe;
  SMBCCTX* anchor = smbc_new_context();
  if (anchor == nullptr) throw std::runtime_error("libsmbclient: cannot create a context");
  // Its log goes nowhere (it can name servers, shares and users).
  smbc_setLogCallback(anchor, nullptr, discardLog);
  // The smb.conf the library loaded when it started (the user's or the
  // system's) is replaced by the library's defaults.
  smbc_setConfiguration(anchor, "/dev/null");
  smbc_setDebug(anchor, 0);
  smbc_setFunctionAuthDataWithContext(anchor, noLogin);
  if (smbc_init_context(anchor) == nullptr) throw std::runtime_error("libsmbclient: cannot start");
  std::thread([this] { watch(); }).detach();
}

std::uint64_t Library::arm(std::chrono::steady_clock::time_point deadline, int socket) {
  std::lock_guard lk(mu_);
  ++ticket_;
  deadline_ = deadline;
  socket_ = socket;
  fired_ = false;
  cv_.notify_all();
  return ticket_;
}

bool Library::disarm(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  if (ticket != ticket_) return false;
  deadline_.reset();
  socket_ = -1;
  cv_.notify_all();
  return fired_;
}

void Library::watch() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!deadline_) {
      cv_.wait(lk);
      continue;
    }
    const auto deadline = *deadline_;
    if (std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lk, deadline);
      continue;
    }
    // The call under way has run out of time: cut its connection so that the
    // library gives up at once.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    fired_ = true;
    deadline_.reset();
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
