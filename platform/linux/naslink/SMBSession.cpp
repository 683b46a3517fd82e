#include "platform/linux/naslink/SMBSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/naslink/SMBLibrary.h"
#include "platform/linux/naslink/SMBLowLevel.h"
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
  SMBSession* session = nullptr;
  SMBCCTX* ctx = nullptr;
  std::uint64_t id = 0;
  unsigned long inode = 0;  // of the socket, 0 when unknown
  int socket = -1;          // our duplicate of the connection's socket, or -1
  // Whether the first connect is done; the library's own server check then
  // no longer lets it connect again (see checkServer).
  bool connected = false;
  // The library's server check found the connection dead during this call.
  bool lost = false;
  smbc_check_server_fn check = nullptr;
  // The library's record of this connection (noted by the cache hook), and
  // its client record once checked (SMBLowLevel.h). Touched by the thread
  // that has the connection.
  SMBCSRV* server = nullptr;
  void* cli = nullptr;
  bool busy = false;        // guarded by the session's mu_
  std::thread::id lastUser; // guarded by the session's mu_
};

std::shared_ptr<SMBSession> SMBSession::make(SMBURL url, std::string user, std::string password, Options options) {
  return std::shared_ptr<SMBSession>(new SMBSession(std::move(url), std::move(user), std::move(password), options));
}

SMBSession::SMBSession(SMBURL url, std::string user, std::string password, Options options)
    : url_(std::move(url)), user_(std::move(user)), password_(std::move(password)), options_(options) {
  if (options_.timeLimit < std::chrono::milliseconds(1000)) options_.timeLimit = std::chrono::milliseconds(1000);
  if (options_.connections == 0) options_.connections = 1;
}

SMBSession::~SMBSession() {
  close();
  std::fill(password_.begin(), password_.end(), '\0');
}

std::string SMBSession::description() const { return url_.text(); }

std::string SMBSession::urlOf(const std::vector<std::string>& components) const {
  return smbURL(url_.host, url_.share, components);
}

std::size_t SMBSession::liveConnections() const {
  std::lock_guard lk(mu_);
  return connections_.size();
}

bool SMBSession::canCut() const {
  std::lock_guard lk(mu_);
  if (connections_.empty()) return false;
  return std::all_of(connections_.begin(), connections_.end(), [](const auto& c) { return c->socket >= 0; });
}

void SMBSession::authenticate(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroupLength,
                              char* user, int userLength, char* password, int passwordLength) {
  const auto* connection = static_cast<const Connection*>(smbc_getOptionUserData(ctx));
  if (connection == nullptr || connection->session == nullptr) return;
  const SMBSession* self = connection->session;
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

int SMBSession::checkServer(SMBCCTX* ctx, SMBCSRV* server) {
  auto* connection = static_cast<Connection*>(smbc_getOptionUserData(ctx));
  if (connection == nullptr) return 1;  // a context being freed
  const int dead = connection->check(ctx, server);
  if (dead != 0 && connection->connected) {
    // The library would connect again inside this call, on this thread,
    // beside the other connections being made: instead the call fails on the
    // dead connection, which is dropped, and a later call makes a new one.
    connection->lost = true;
    return 0;
  }
  return dead;
}

int SMBSession::addServer(SMBCCTX* ctx, SMBCSRV* server, const char* host, const char* share, const char* workgroup,
                           const char* user) {
  const int added = smb::Library::instance().addCachedServer()(ctx, server, host, share, workgroup, user);
  auto* connection = static_cast<Connection*>(smbc_getOptionUserData(ctx));
  if (added == 0 && connection != nullptr) connection->server = server;
  return added;
}

int SMBSession::removeServer(SMBCCTX* ctx, SMBCSRV* server) {
  auto* connection = static_cast<Connection*>(smbc_getOptionUserData(ctx));
  if (connection != nullptr && connection->server == server) {
    connection->server = nullptr;
    connection->cli = nullptr;
  }
  return smb::Library::instance().removeCachedServer()(ctx, server);
}

std::optional<SMBSession::Client> SMBSession::client(SMBCCTX* ctx) {
  const auto* connection = static_cast<const Connection*>(smbc_getOptionUserData(ctx));
  if (connection == nullptr || connection->server == nullptr || connection->cli == nullptr) return std::nullopt;
  return Client{connection->server, connection->cli};
}

std::unique_ptr<SMBSession::Connection> SMBSession::connect(Clock::time_point deadline) {
  auto& library = smb::Library::instance();
  const auto& lowLevel = smb::LowLevel::instance();
  // Without them a guest login would be taken, or a rename could delete a
  // file that is not ours: nothing is sent, not even the login.
  if (!library.signingRequired() || !lowLevel.available()) {
    throw failure(ENOTSUP, "connect", "",
                  "the installed libsmbclient cannot require signing or rename without replacing");
  }
  std::unique_lock setup(library.setup(), std::defer_lock);
  if (!setup.try_lock_until(deadline)) {
    throw failure(ETIMEDOUT, "connect", "", "the share did not answer in time (another connection is still being made)");
  }
  library.freeRetired();
  smb::SigpipeGuard sigpipe;

  auto connection = std::make_unique<Connection>();
  connection->session = this;
  SMBCCTX* ctx = smbc_new_context();
  if (ctx == nullptr) throw failure(ENOMEM, "connect", "", "libsmbclient cannot create a context");
  smbc_setDebug(ctx, 0);
  smbc_setOptionUserData(ctx, connection.get());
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
  connection->check = smbc_getFunctionCheckServer(ctx);
  smbc_setFunctionCheckServer(ctx, &SMBSession::checkServer);
  smbc_setFunctionAddCachedServer(ctx, &SMBSession::addServer);
  smbc_setFunctionRemoveCachedServer(ctx, &SMBSession::removeServer);
  // The first request connects, logs in and connects the tree. Still one
  // at a time: on the way the library guesses a default login with
  // getpwuid(), whose result is one buffer for the whole process.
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
    if (err == ETIMEDOUT) {
      std::lock_guard lk(mu_);
      lastStall_ = Clock::now();
    }
    if (isConnectionLoss(err)) err = reportedLoss(err);
    throw failure(err, connected ? "list" : "connect", "", describe(err));
  }
  // The connection's client record, checked before it is used: it must
  // carry the per-request limit this context gave it. Where our watchdog can
  // cut the socket, the library's own limit goes (a large request on a slow
  // link takes as long as it takes while bytes move); otherwise it stays.
  const unsigned given = static_cast<unsigned>(perRequest.count());
  void* cli = smb::clientOf(connection->server);
  bool known = false;
  if (cli != nullptr) {
    const unsigned had = lowLevel.setTimeout(cli, socket >= 0 ? 0 : given);
    known = had == given;
    if (!known) lowLevel.setTimeout(cli, had);
  }
  if (!known) {
    if (socket >= 0) {
      ::shutdown(socket, SHUT_RDWR);
      ::close(socket);
    }
    smbc_setOptionUserData(ctx, nullptr);
    smbc_free_context(ctx, 1);
    throw failure(ENOTSUP, "connect", "", "the installed libsmbclient keeps its connections in an unknown form");
  }
  connection->cli = cli;
  connection->ctx = ctx;
  connection->id = ++connectionsMade_;
  connection->connected = true;
  if (socket >= 0) {
    connection->socket = socket;
    connection->inode = inode;
    library.ownedSockets().insert(inode);
  }
  return connection;
}

void SMBSession::dispose(std::unique_ptr<Connection> connection, bool stalled) {
  auto& library = smb::Library::instance();
  // Cut first: freeing the context then says goodbye to a closed socket and
  // returns at once, however the server is doing.
  if (connection->socket >= 0) {
    ::shutdown(connection->socket, SHUT_RDWR);
  } else if (stalled) {
    // A stalled connection whose socket is unknown is left as it is: freeing
    // it would wait for the server once more. It is small, and rare.
    return;
  }
  // Freeing touches the library's count of contexts: one at a time with the
  // making of contexts. When a connection is being made right now, the
  // context is freed by the next one who gets there instead of waiting.
  smbc_setOptionUserData(connection->ctx, nullptr);
  std::unique_lock setup(library.setup(), std::try_to_lock);
  library.retire(connection->ctx, connection->socket, connection->inode);
  if (setup.owns_lock()) library.freeRetired();
}

void SMBSession::drop(Connection* connection, bool stalled) {
  std::unique_ptr<Connection> owned;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const auto& c) { return c.get() == connection; });
    if (it == connections_.end()) return;
    owned = std::move(*it);
    connections_.erase(it);
    cv_.notify_all();
  }
  dispose(std::move(owned), stalled);
}

void SMBSession::release(Connection* connection) {
  std::lock_guard lk(mu_);
  connection->busy = false;
  cv_.notify_all();
}

std::uint64_t SMBSession::busyBytes() const {
  std::uint64_t bytes = 0;
  for (const auto& c : connections_) {
    if (c->busy && c->socket >= 0) bytes += smb::socketBytes(c->socket);
  }
  return bytes;
}

SMBSession::Connection* SMBSession::acquire(std::string_view call, std::string_view path,
                                            std::optional<std::uint64_t> wanted, Clock::time_point start,
                                            Clock::duration limit) {
  const std::size_t most = smb::Library::instance().concurrent() ? options_.connections : 1;
  const auto me = std::this_thread::get_id();
  // Waiting for a busy connection lasts while the calls on the busy
  // connections move bytes: one limit after the last byte moved.
  const auto look = std::clamp<Clock::duration>(limit / 16, std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  auto deadline = start + limit;
  std::unique_lock lk(mu_);
  std::uint64_t moved = busyBytes();
  for (;;) {
    if (closed_) throw failure(ENOTCONN, call, path, "the session to the share is closed");
    if (lastStall_ && *lastStall_ > start) throw failure(ETIMEDOUT, call, path, "the share stopped answering");
    if (wanted) {
      auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c->id == *wanted; });
      if (it == connections_.end()) {
        throw failure(ENOTCONN, call, path, "the connection this file was opened on was lost");
      }
      if (!(*it)->busy) {
        (*it)->busy = true;
        (*it)->lastUser = me;
        return it->get();
      }
    } else {
      // This thread's own connection first (its open files are there), then
      // a new one while allowed, then any free one.
      Connection* idle = nullptr;
      for (auto& c : connections_) {
        if (c->busy) continue;
        if (c->lastUser == me) {
          idle = c.get();
          break;
        }
        if (idle == nullptr) idle = c.get();
      }
      if (idle != nullptr && (idle->lastUser == me || connections_.size() + connecting_ >= most)) {
        idle->busy = true;
        idle->lastUser = me;
        return idle;
      }
      if (connections_.size() + connecting_ < most) {
        ++connecting_;
        lk.unlock();
        std::unique_ptr<Connection> made;
        try {
          made = connect(deadline);
        } catch (...) {
          lk.lock();
          --connecting_;
          cv_.notify_all();
          throw;
        }
        lk.lock();
        --connecting_;
        cv_.notify_all();
        if (closed_) {
          lk.unlock();
          dispose(std::move(made), false);
          throw failure(ENOTCONN, call, path, "the session to the share is closed");
        }
        made->busy = true;
        made->lastUser = me;
        connections_.push_back(std::move(made));
        return connections_.back().get();
      }
    }
    const auto now = Clock::now();
    if (cv_.wait_until(lk, std::min(deadline, now + look)) == std::cv_status::no_timeout) continue;
    const std::uint64_t bytes = busyBytes();
    if (bytes != moved) {
      moved = bytes;
      deadline = std::max(deadline, Clock::now() + limit);
    } else if (Clock::now() >= deadline) {
      throw failure(ETIMEDOUT, call, path, "the share did not answer in time (another call is still waiting for it)");
    }
  }
}

std::uint64_t SMBSession::run(std::string_view call, std::string_view path, const std::function<bool(SMBCCTX*)>& body,
                              std::optional<std::uint64_t> connection, std::optional<std::chrono::milliseconds> limit) {
  const auto start = Clock::now();
  const Clock::duration callLimit = std::min(limit.value_or(options_.timeLimit), options_.timeLimit);
  const auto deadline = start + callLimit;
  auto& library = smb::Library::instance();

  // Without per-thread state in the library, one call at a time in the
  // whole process.
  std::unique_lock gate(library.gate(), std::defer_lock);
  if (!library.concurrent() && !gate.try_lock_until(deadline)) {
    throw failure(ETIMEDOUT, call, path, "the share did not answer in time (another call is still waiting for it)");
  }
  smb::SigpipeGuard sigpipe;
  Connection* on = acquire(call, path, connection, start, callLimit);

  on->lost = false;
  const auto ticket = library.arm(callLimit, on->socket);
  errno = 0;
  const bool ok = body(on->ctx);
  int err = errno;
  const bool cut = library.disarm(ticket);
  const std::uint64_t ranOn = on->id;
  if (ok && !cut) {
    if (on->lost) {
      drop(on, false);
    } else {
      release(on);
    }
    return ranOn;
  }

  if (cut || err == ETIMEDOUT) {
    {
      std::lock_guard lk(mu_);
      lastStall_ = Clock::now();
    }
    drop(on, true);
    throw failure(ETIMEDOUT, call, path, "the share did not answer in time");
  }
  if (closed_) {
    drop(on, false);
    throw failure(ENOTCONN, call, path, "the session to the share is closed");
  }
  if (on->lost) {
    drop(on, false);
    throw failure(ENOTCONN, call, path, describe(ENOTCONN));
  }
  if (err == 0) err = EIO;
  if (isConnectionLoss(err)) {
    drop(on, false);
    err = reportedLoss(err);
  } else {
    release(on);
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

void SMBSession::warm() {
  const std::size_t most = smb::Library::instance().concurrent() ? options_.connections : 1;
  std::size_t missing = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    missing = most - std::min(most, connections_.size() + connecting_);
  }
  // Each thread is new to the session, so its call makes a connection while
  // the session has fewer than it may keep, and then leaves it free.
  for (std::size_t i = 0; i < missing; ++i) {
    std::thread([self = shared_from_this()] {
      try {
        self->run("connect", "", [](SMBCCTX*) { return true; });
      } catch (...) {
        // Made again by the call that needs it, which reports what stops it.
      }
    }).detach();
  }
}

void SMBSession::close() {
  if (closed_.exchange(true)) return;
  // Cut every connection at once: the calls under way return now and release
  // their connections themselves. Those not in use are freed here.
  std::vector<std::unique_ptr<Connection>> idle;
  bool stalled;
  {
    std::lock_guard lk(mu_);
    for (auto& c : connections_) {
      if (c->socket >= 0) ::shutdown(c->socket, SHUT_RDWR);
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->busy) {
        ++it;
      } else {
        idle.push_back(std::move(*it));
        it = connections_.erase(it);
      }
    }
    stalled = lastStall_.has_value();
    cv_.notify_all();
  }
  if (idle.empty()) return;
  auto& library = smb::Library::instance();
  std::unique_lock gate(library.gate(), std::defer_lock);
  // Without per-thread state in the library, freeing waits for the call in
  // the library to end (within its time limit).
  if (!library.concurrent() && !gate.try_lock_for(options_.timeLimit + std::chrono::seconds(5))) {
    for (auto& c : idle) {
      if (c->socket < 0 && stalled) continue;
      smbc_setOptionUserData(c->ctx, nullptr);
      library.retire(c->ctx, c->socket, c->inode);
    }
    return;
  }
  for (auto& c : idle) dispose(std::move(c), stalled);
}

}  // namespace kv
