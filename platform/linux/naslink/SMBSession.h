#pragma once
// SMBSession: one login to one SMB share through libsmbclient, in this
// process (no kernel or FUSE mount). The share's file system
// (SMBShareFileSystem) and the mounting service (SMBMountService) make every
// call through it.
//
// Connections. A session keeps up to `Options::connections` connections to
// the share, each its own libsmbclient context, used by one call at a time
// (libsmbclient contexts are not shared between threads). A call takes the
// free connection this thread used last (its open files are there), else
// makes a new one while there are fewer than the limit, else takes any free
// one, else waits for one to be free. A call for an open file runs on the
// connection the file was opened on: it waits for that connection, and fails
// with ENOTCONN once the connection has been dropped. A connection is dropped
// when it is lost or stops answering, and made again by a later call. Making
// a connection (its context and its first connect) is one at a time in the
// whole process; the calls on made connections run side by side. Where the
// installed libsmbclient cannot be told how to keep per-thread state, every
// call of every session takes turns on one process-wide gate instead, on one
// connection per session.
//
// Time limit. A call ends once its connection has moved no bytes for the
// session's time limit (or the shorter one it is given): a large request on a
// slow link takes as long as its bytes keep moving, a server that stops
// answering is cut one limit after the last byte. A connection that ran out of
// time is cut (its socket shut down, so that the library returns at once) and
// dropped, and the call fails with ETIMEDOUT; only that connection is cut.
// Waiting for a busy connection lasts while the busy connections move bytes
// (the gate, where there is one, and the making of a connection count against
// a fixed limit). A call that waited while another call found the share not
// answering fails with ETIMEDOUT as well, without trying again. While a
// connection is being made no socket is known yet: the library's own
// per-request timeout (half the limit) bounds it then, and is lifted once the
// socket is known.
//
// Safety. Every connection requires signing, so a server that would take a
// wrong login as a guest refuses it (SMBLoginRejected), and nobody on the way
// can change an answer. The calls that libsmbclient cannot make safely (a
// rename that must not replace, one that replaces in one step, a write the
// server must have on its disk before it answers) run below it on the
// connection's client record (SMBLowLevel.h, reached through `client`).
// Where the installed library offers neither, no connection is made
// (ENOTSUP), so nothing is ever done the unsafe way.
//
// Errors are std::system_error of the generic category whose text names the
// call and the path it was given, never the URL, host, port, user or
// password. A lost connection (reset, aborted, broken pipe, refused) is
// ENOTCONN. A login the server refuses while connecting, or would only take
// as a guest, is SMBLoginRejected (EACCES).
//
// Descriptors. A connection's socket is marked close-on-exec as soon as it is
// found (libsmbclient makes it without the flag); helpers started with
// Subprocess inherit no descriptor beyond their standard ones in any case.
//
// The password is kept in memory and handed to libsmbclient only through its
// authentication callback; libsmbclient's own log output is discarded, and the
// smb.conf settings it reads when it starts are replaced by its defaults.
//
// Thread-safe. `close` may be called from any thread at any time: every call
// under way ends at once (every connection's socket is shut down), and every
// later call fails with ENOTCONN.
#include <libsmbclient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "naslink/MountService.h"

namespace kv {

// The server refused the login (or the share to this user) while connecting.
class SMBLoginRejected : public std::system_error {
 public:
  explicit SMBLoginRejected(const std::string& what);
};

class SMBSession : public std::enable_shared_from_this<SMBSession> {
 public:
  struct Options {
    std::chrono::milliseconds timeLimit{60000};
    // Connections kept at most (at least 1): as many calls run side by side.
    std::size_t connections = 6;
  };

  // `url.host` must be an address the library can reach (127.0.0.1 for the
  // tunnel); nothing is connected before the first call.
  static std::shared_ptr<SMBSession> make(SMBURL url, std::string user, std::string password, Options options);
  ~SMBSession();
  SMBSession(const SMBSession&) = delete;
  SMBSession& operator=(const SMBSession&) = delete;

  // Connects when needed and lists the share's root folder, within `limit`
  // (never more than the session's own). Throws as above.
  void check(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Makes the connections the session may still make, on threads of their
  // own (one connection at a time, as always), and returns at once: the
  // calls that come next (several copies at a time) find them made instead
  // of each waiting for its own login behind the others'. One that cannot
  // be made now is left for a later call.
  void warm();

  // Cuts every connection and releases those not in use (a call under way
  // releases its own as it ends). Idempotent; never fails.
  void close();
  bool isClosed() const { return closed_.load(); }

  const SMBURL& url() const { return url_; }
  std::chrono::milliseconds timeLimit() const { return options_.timeLimit; }
  // "smb://<host>:<port>/<share>", for logs (no user, no password).
  std::string description() const;

  // The URL of a path below the share, given as components.
  std::string urlOf(const std::vector<std::string>& components) const;

  // Runs `body` with a connection's context, on this thread alone, within the
  // time limit. `body` returns false with errno set when the
  // library call failed. `call` and `path` name the call in error texts.
  // With `connection`, the call runs only on that connection (an open file's)
  // and fails with ENOTCONN once it has been dropped. Returns the id of the
  // connection the call ran on.
  std::uint64_t run(std::string_view call, std::string_view path, const std::function<bool(SMBCCTX*)>& body,
                    std::optional<std::uint64_t> connection = std::nullopt,
                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Within a call's body: the connection's libsmbclient record and its
  // checked client record, for the calls of SMBLowLevel.h. Every connection a
  // session makes has them; nothing only for a context that is not one.
  struct Client {
    SMBCSRV* server = nullptr;
    void* cli = nullptr;
  };
  static std::optional<Client> client(SMBCCTX* ctx);

  // Test hooks: how many connections were made, how many are live, and
  // whether there is a live connection and this session can cut each one's
  // socket.
  std::uint64_t connectionsMade() const { return connectionsMade_.load(); }
  std::size_t liveConnections() const;
  bool canCut() const;

  struct Connection;

 private:
  SMBSession(SMBURL url, std::string user, std::string password, Options options);

  // Takes a connection for one call (see "Connections"), waiting as the time
  // limit says; makes one when allowed.
  Connection* acquire(std::string_view call, std::string_view path, std::optional<std::uint64_t> connection,
                      std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration limit);
  // The bytes moved so far by the sockets of the busy connections; with mu_.
  std::uint64_t busyBytes() const;
  void release(Connection* connection);
  std::unique_ptr<Connection> connect(std::chrono::steady_clock::time_point deadline);
  // Takes the connection out of the session and frees it.
  void drop(Connection* connection, bool stalled);
  void dispose(std::unique_ptr<Connection> connection, bool stalled);
  static void authenticate(SMBCCTX* ctx, const char* server, const char* share, char* workgroup, int workgroupLength,
                           char* user, int userLength, char* password, int passwordLength);
  static int checkServer(SMBCCTX* ctx, SMBCSRV* server);
  static int addServer(SMBCCTX* ctx, SMBCSRV* server, const char* host, const char* share, const char* workgroup,
                       const char* user);
  static int removeServer(SMBCCTX* ctx, SMBCSRV* server);

  SMBURL url_;
  std::string user_;
  std::string password_;
  Options options_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> connectionsMade_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;                                        // a connection was freed or dropped
  std::vector<std::unique_ptr<Connection>> connections_;              // guarded by mu_
  std::size_t connecting_ = 0;                                        // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> lastStall_;    // guarded by mu_
};

}  // namespace kv
