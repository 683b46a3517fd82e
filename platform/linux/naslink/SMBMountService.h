#pragma once
// MountService on Linux: a session of SMBSession (libsmbclient in this
// process) per share, no kernel or FUSE mount.
//
// `mountAsync` opens the session on a thread of its own and checks it with a
// tree connect and a listing of the share's root (the login is refused:
// kMountStatusAuthRejected; no answer within the time limit: ETIMEDOUT;
// otherwise the POSIX code of the failure); a session that opens then makes
// its other connections in the background (SMBSession::warm). The password
// reaches libsmbclient
// only through the session's authentication callback. `cancel` decides the
// request at once (kMountStatusCancelled) and closes the session being
// opened, which then never joins the open sessions. `close` closes a session:
// calls under way on it end at once. `listRoot` lists the share's root within
// the given limit (never more than the session's). Thread-safe.
#include <map>
#include <memory>
#include <mutex>

#include "naslink/MountService.h"
#include "platform/linux/naslink/SMBSession.h"
#include "platform/linux/naslink/SMBShareFileSystem.h"

namespace kv {

class SMBMountService final : public MountService {
 public:
  struct Options {
    SMBSession::Options session;
    SMBShareFileSystem::Options files;
  };

  SMBMountService();
  explicit SMBMountService(Options options);
  ~SMBMountService() override;

  int mountAsync(const SMBURL& url, const std::string& user, const std::string& password, Completion completion,
                 RequestID& requestID) override;
  void cancel(RequestID requestID) override;
  std::vector<SMBURL> sessions() override;
  std::shared_ptr<DestinationFileSystem> fileSystem(const SMBURL& url) override;
  int close(const SMBURL& url) override;
  bool listRoot(const SMBURL& url, Seconds limit) override;

  // The session open to `url`, or null.
  std::shared_ptr<SMBSession> session(const SMBURL& url);

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace kv
