#pragma once
// Opens the NAS's SMB share through the tunnel's local port.
//
// Implementations are safe to call from any task, concurrently.
#include <memory>
#include <string>

#include "archive/DestinationFileSystem.h"
#include "core/Date.h"
#include "core/NASConfig.h"
#include "core/NASCredentials.h"
#include "core/async/Async.h"

namespace kv {

// An open share: where it is (for the status and the logs; no user, no
// password) and its file system, rooted at the share.
struct MountedShare {
  std::string address;
  std::shared_ptr<DestinationFileSystem> root;
};

class ShareMounter {
 public:
  virtual ~ShareMounter() = default;
  // Opens a session to the configuration's share (or returns the one already
  // open). Throws NASLinkError.
  virtual Async<MountedShare> mount(NASConfig config, NASCredentials credentials) = 0;
  // Closes every session ("forced unmount"). Never fails.
  virtual Async<void> unmount() = 0;
  // True when an open session's share answers a listing within `timeout`.
  virtual Async<bool> isHealthy(Seconds timeout) = 0;
};

}  // namespace kv
