#pragma once
// SMBSession: one login to one SMB share through libsmbclient, in this
// process (no kernel or FUSE mount). The share's file system
// (SMBShareFileSystem) and the mounting service (SMBMountService) make every
// call through it.
//
// libsmbclient keeps process-wide state that is not safe to enter from two
// threads at once (its stack of temporary memory pools is one for the whole
// process, even with one context per thread), so every call into the library,
// of every session, holds one process-wide gate. A session has one
// connection, made on the first call and made again on the call after a drop;
// a file opened on a connection that has since been dropped answers ENOTCONN.
//
// Time limit. Every call ends within the session's time limit (or the shorter
// one it is given): waiting for the gate counts, a connection that does not
// answer in time is cut (its socket shut down, so that the library returns at
// once) and dropped, and the call fails with ETIMEDOUT. A call that waited for
// the gate while another call found the share not answering fails with
// ETIMEDOUT as well, without trying again. The library's own per-request
// timeout is half the limit, for the moments when no socket is known yet
// (while connecting).
//
// Errors are std::system_error of the generic category whose text names the
// call and the path it was given, never the URL, host, port, user or
// password. A lost connection (reset, aborted, broken pipe, refused) is
// ENOTCONN. A login the server refuses while connecting is SMBLoginRejected
// (EACCES).
//
// The password is kept in memory and handed to libsmbclient only through its
// authentication callback; libsmbclient's own log output is discarded, and the
// smb.conf settings it reads when it starts are replaced by its defaults.
//
// Thread-safe. `close` may be called from any thread at any time: a call
// under way ends at once, and every later call fails with ENOTCONN.
#include <libsmbclient.h>

#include <atomic>
#include <chrono>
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

  // Cuts and releases the connection. Idempotent; never fails.
  void close();
  bool isClosed() const { return closed_.load(); }

  const SMBURL& url() const { return url_; }
  std::chrono::milliseconds timeLimit() const { return options_.timeLimit; }
  // "smb://<host>:<port>/<share>", for logs (no user, no password).
  std::string description() const;

  // The URL of a path below the share, given as components.
  std::string urlOf(const std::vector<std::string>& components) const;

  // Runs `body` with the current connection's context, under the gate and
  // within the time limit. `body` returns false with errno set when the
  // library call failed. `call` and `path` name the call in error texts.
  // With `connection`, the call runs only on that connection (an open file's)
  // and fails with ENOTCONN once it has been dropped. Returns the id of the
  // connection the call ran on.
  std::uint64_t run(std::string_view call, std::string_view path, const std::function<bool(SMBCCTX*)>& body,
                    std::optional<std::uint64_t> connection = std::nullopt,
                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Test hooks: how many connections were made, and whether the current one
  // has a socket this session can cut.
  std::uint64_t connectionsMade() const { return connectionsMade_.load(); }
  bool canCut() const;

  struct Connection;

 private:
  SMBSession(SMBURL url, std::string user, std::string password, Options options);

  // Everything below is touched only while holding the gate.
  void connect(std::chrono::steady_clock::time_point deadline);
  void drop(bool stalled);
  static void authenticate(SMBCCTX* ctx, const char* server, const char* share, char* workgroup, int workgroupLength,
                           char* user, int userLength, char* password, int passwordLength);

  SMBURL url_;
  std::string user_;
  std::string password_;
  Options options_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> connectionsMade_{0};
  std::unique_ptr<Connection> connection_;                            // guarded by the gate
  std::optional<std::chrono::steady_clock::time_point> lastStall_;    // guarded by the gate
  mutable std::mutex socketMu_;                                       // guards socket_ (read without the gate to cut)
  int socket_ = -1;  // our duplicate of the connection's socket, or -1
};

}  // namespace kv
