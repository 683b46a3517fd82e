#include "platform/linux/naslink/SMBSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/naslink/SMBLibrary.h"
#include "platform/linux/naslink/SMBName.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

std::system_error failure(int code, std::string_view call, std::string_view path, const std::string& why) {
  std::string text(call);
  text += ' ';
  text += path.empty() ? std::string_view(".") : path;
  text += ": ";
  text += why;
  return std::system_error(code, std::generic_category(), text);
}

std::string describe(int code) { return std::generic_category().message(code); }

bool isConnectionLoss(int code) {
  switch (code) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EPIPE:
    case ENOTCONN:
    case ENETRESET:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

// What a caller is told for a connection-level errno: unreachable networks keep
// their code, everything else that says "the connection is gone" is ENOTCONN.
int reportedLoss(int code) {
  switch (code) {
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return code;
    default:
      return ENOTCONN;
  }
}

}  // namespace

SMBLoginRejected::SMBLoginRejected(const std::string& what)
    : std::system_error(EACCES, std::generic_category(), what) {}

struct SMBSession::Connection {
  SMBCCTX* ctx = nullptr;
  std::uint64_t id = 0;
  unsigned long inode = 0;  // of the socket, 0 when unknown
};

std::shared_ptr<SMBSession> SMBSession::make(SMBURL url, std::string user, std::string password, Options options) {
  return std::shared_ptr<SMBSession>(new SMBSession(std::move(url), std::move(user), std::move(password), options));
}

SMBSession::SMBSession(SMBURL url, std::string user, std::string password, Options options)
    : url_(std::move(url)), user_(std::move(user)), password_(std::move(password)), options_(options) {
  if (options_.timeLimit < std::chrono::milliseconds(1000)) options_.timeLimit = std::chrono::milliseconds(1000);
}

SMBSession::~SMBSession() {
  close();
  std::fill(password_.begin(), password_.end(), '\0');
}

std::string SMBSession::description() const { return url_.text(); }

std::string SMBSession::urlOf(const std::vector<std::string>& components) const {
  return smbURL(url_.host, url_.share, components);
}

bool SMBSession::canCut() const {
  std::lock_guard lk(socketMu_);
  return socket_ >= 0;
}

void SMBSession::authenticate(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroupLength,
                              char* user, int userLength, char* password, int passwordLength) {
  const auto* self = static_cast<const SMBSession*>(smbc_getOptionUserData(ctx));
  if (self == nullptr) return;
  if (workgroupLength > 0) workgroup[0] = '\0';
  if (userLength > 0) {
    const auto n = std::min<std::size_t>(self->user_.size(), static_cast<std::size_t>(userLength) - 1);
    std::memcpy(user, self->user_.data(), n);
    user[n] = '\0';
  }
  if (passwordLength > 0) {
    const auto n = std::min<std::size_t>(self->password_.size(), static_cast<std::size_t>(passwordLength) - 1);
    std::memcpy(password, self->password_.data(), n);
    password[n] = '\0';
  }
}

void SMBSession::connect(Clock::time_point deadline) {
  auto& library = smb::Library::instance();
  SMBCCTX* ctx = smbc_new_context();
  if (ctx == nullptr) throw failure(ENOMEM, "connect", "", "libsmbclient cannot create a context");
  smbc_setDebug(ctx, 0);
  smbc_setOptionUserData(ctx, this);
  smbc_setFunctionAuthDataWithContext(ctx, &SMBSession::authenticate);
  smbc_setOptionNoAutoAnonymousLogin(ctx, true);
  smbc_setOptionUseKerberos(ctx, false);
  smbc_setOptionFallbackAfterKerberos(ctx, false);
  smbc_setOptionUseCCache(ctx, false);
  smbc_setOptionProtocols(ctx, "SMB2_02", "SMB3");
  smbc_setPort(ctx, url_.port);
  // Before the socket is known the watchdog cannot cut anything: the
  // library's own per-request limit bounds the connecting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto perRequest = std::clamp(std::min(options_.timeLimit / 2, left), std::chrono::milliseconds(1000),
                                     options_.timeLimit);
  smbc_setTimeout(ctx, static_cast<int>(perRequest.count()));
  if (smbc_init_context(ctx) == nullptr) {
    const int err = errno;
    smbc_free_context(ctx, 1);
    throw failure(err ? err : EINVAL, "connect", "", "libsmbclient cannot start a context");
  }
  // The first request connects, logs in and connects the tree.
  const std::string root = urlOf({});
  errno = 0;
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, root.c_str());
  int err = errno;
  auto [socket, inode] = smb::findConnectedSocket(url_.host, url_.port, library.ownedSockets());
  if (dir != nullptr) smbc_getFunctionClosedir(ctx)(ctx, dir);
  if (dir == nullptr) {
    if (socket >= 0) {
      ::shutdown(socket, SHUT_RDWR);
      ::close(socket);
    }
    smbc_free_context(ctx, 1);
    if (err == 0) err = EIO;
    const bool connected = socket >= 0;
    if (!connected && (err == EACCES || err == EPERM)) {
      throw SMBLoginRejected("connect: the server refused the login or the share");
    }
    if (err == ETIMEDOUT) lastStall_ = Clock::now();
    if (isConnectionLoss(err)) err = reportedLoss(err);
    throw failure(err, connected ? "list" : "connect", "", describe(err));
  }
  auto connection = std::make_unique<Connection>();
  connection->ctx = ctx;
  connection->id = ++connectionsMade_;
  connection->inode = socket >= 0 ? inode : 0;
  if (socket >= 0) library.ownedSockets().insert(inode);
  {
    std::lock_guard lk(socketMu_);
    socket_ = socket;
  }
  connection_ = std::move(connection);
}

void SMBSession::drop(bool stalled) {
  if (!connection_) return;
  auto& library = smb::Library::instance();
  int socket;
  {
    std::lock_guard lk(socketMu_);
    socket = socket_;
    socket_ = -1;
  }
  if (socket >= 0) {
    // Cut first: freeing the context then says goodbye to a closed socket
    // and returns at once, however the server is doing.
    ::shutdown(socket, SHUT_RDWR);
    smbc_free_context(connection_->ctx, 1);
    ::close(socket);
    library.ownedSockets().erase(connection_->inode);
  } else if (!stalled) {
    smbc_free_context(connection_->ctx, 1);
  }
  // A stalled connection whose socket is unknown is left as it is: freeing
  // it would wait for the server once more. It is small, and rare.
  connection_.reset();
}

std::uint64_t SMBSession::run(std::string_view call, std::string_view path, const std::function<bool(SMBCCTX*)>& body,
                              std::optional<std::uint64_t> connection, std::optional<std::chrono::milliseconds> limit) {
  const auto start = Clock::now();
  const auto deadline = start + std::min(limit.value_or(options_.timeLimit), options_.timeLimit);
  auto& library = smb::Library::instance();

  std::unique_lock gate(library.gate(), std::defer_lock);
  if (!gate.try_lock_until(deadline)) {
    throw failure(ETIMEDOUT, call, path, "the share did not answer in time (another call is still waiting for it)");
  }
  smb::SigpipeGuard sigpipe;
  if (closed_) throw failure(ENOTCONN, call, path, "the session to the share is closed");
  if (lastStall_ && *lastStall_ > start) {
    throw failure(ETIMEDOUT, call, path, "the share stopped answering");
  }
  if (connection && (!connection_ || connection_->id != *connection)) {
    throw failure(ENOTCONN, call, path, "the connection this file was opened on was lost");
  }
  if (!connection_) connect(deadline);

  int socket;
  {
    std::lock_guard lk(socketMu_);
    socket = socket_;
  }
  const auto ticket = library.arm(deadline, socket);
  errno = 0;
  const bool ok = body(connection_->ctx);
  int err = errno;
  const bool cut = library.disarm(ticket);
  const std::uint64_t ranOn = connection_->id;
  if (ok && !cut) return ranOn;

  if (cut || err == ETIMEDOUT) {
    lastStall_ = Clock::now();
    drop(true);
    throw failure(ETIMEDOUT, call, path, "the share did not answer in time");
  }
  if (closed_) {
    drop(false);
    throw failure(ENOTCONN, call, path, "the session to the share is closed");
  }
  if (err == 0) err = EIO;
  if (isConnectionLoss(err)) {
    drop(false);
    err = reportedLoss(err);
  }
  throw failure(err, call, path, describe(err));
}

void SMBSession::check(std::optional<std::chrono::milliseconds> limit) {
  const std::string root = urlOf({});
  run(
      "list", "",
      [&](SMBCCTX* ctx) {
        SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, root.c_str());
        if (dir == nullptr) return false;
        while (smbc_getFunctionReaddir(ctx)(ctx, dir) != nullptr) {
        }
        smbc_getFunctionClosedir(ctx)(ctx, dir);
        return true;
      },
      std::nullopt, limit);
}

void SMBSession::close() {
  if (closed_.exchange(true)) return;
  // Cut at once, without the gate: a call under way returns now.
  {
    std::lock_guard lk(socketMu_);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }
  auto& library = smb::Library::instance();
  std::unique_lock gate(library.gate(), std::defer_lock);
  // A call whose socket could not be cut finishes within the time limit.
  if (!gate.try_lock_for(options_.timeLimit + std::chrono::seconds(5))) return;
  smb::SigpipeGuard sigpipe;
  drop(lastStall_.has_value());
}

}  // namespace kv
