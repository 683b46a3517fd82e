#pragma once
// The platform's service that opens sessions to SMB shares: the share
// mounter (NetFSShareMounter) drives it. On Linux it is SMBMountService
// (platform/linux/naslink): an SMB session in the process through
// libsmbclient, no kernel or FUSE mount; tests use a fake with switches
// (tests/support/naslink).
//
// A session plays the part of a mount: it is opened with a login and checked
// by a tree connect and a listing of the share, it is listed among the open
// sessions until it is closed, and closing it ("forced unmount") ends the
// calls under way on it at once. Status values are POSIX error numbers (0 is
// success); the ones with a meaning of their own are in MountStatus.h. All
// operations are safe to call from any thread. `mountAsync`, `cancel`,
// `sessions` and `fileSystem` never block for long; `close` and `listRoot`
// may wait for the share (up to its time limit), so callers run them on a
// background thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/DestinationFileSystem.h"
#include "core/Date.h"

namespace kv {

// smb://<host>:<port>/<share>
struct SMBURL {
  std::string host;
  std::uint16_t port = 0;
  std::string share;

  // The URL text, with the share percent-encoded where needed. Holds no user
  // and no password.
  std::string text() const;
  bool operator==(const SMBURL&) const = default;
};

class MountService {
 public:
  using RequestID = std::uint64_t;
  using Completion = std::function<void(int status)>;

  virtual ~MountService() = default;

  // Starts opening a session to `url` with only the given login: no prompts,
  // no stored or guest credentials, loopback hosts allowed. Returns 0 and sets
  // `requestID`, after which `completion` is called exactly once, from any
  // thread, with the final status (kMountStatusAuthRejected for a rejected
  // login). A non-zero return means nothing was started and `completion` is
  // never called. A session already open to `url` is replaced.
  virtual int mountAsync(const SMBURL& url, const std::string& user, const std::string& password,
                         Completion completion, RequestID& requestID) = 0;
  // Abandons a request: the completion follows soon (kMountStatusCancelled
  // unless it had already been decided) and no session stays open by it.
  // Unknown or finished requests are ignored.
  virtual void cancel(RequestID requestID) = 0;
  // The open sessions.
  virtual std::vector<SMBURL> sessions() = 0;
  // The file system of the open session to `url`, rooted at the share; null
  // when none is open. It stays usable until the session is closed, then its
  // calls fail with ENOTCONN.
  virtual std::shared_ptr<DestinationFileSystem> fileSystem(const SMBURL& url) = 0;
  // Closes the session to `url` ("forced unmount"): calls under way on it end
  // at once. Returns 0, or ENOENT when none was open.
  virtual int close(const SMBURL& url) = 0;
  // Lists the root of the session's share; true when it answered within
  // `limit`.
  virtual bool listRoot(const SMBURL& url, Seconds limit) = 0;
};

}  // namespace kv
