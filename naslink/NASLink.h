#pragma once
// NASLink: brings up the tunnel, opens a session to the share through it,
// prepares the destination folder, and takes both down again.
//
// Its operations run one at a time on its own strand, but interleave where
// they wait: a `disconnect` that overlaps a `connect` always wins, because
// every disconnect bumps a generation counter that a connect compares after
// each of its waits (then it undoes a session it just opened, clears the
// recorded session and fails with `disconnectedDuringConnect`).
//
// - `connect` starts the tunnel, probes an open session (a stale one that
//   does not answer within `healthTimeout` is closed first), opens a session
//   (an open one is reused), creates the configuration's `destSubdir` below
//   the share's root and returns the destination file system rooted there.
//   Errors of the tunnel and the mounter pass through unchanged; a folder that
//   cannot be made (or a `destSubdir` that is not a folder path below the
//   share) is `destinationCreateFailed` (the session stays open). Also ends
//   with a cancellation.
// - `disconnect` never fails: close the sessions (calls under way on the
//   share end at once), then stop the tunnel that carried them.
// - `status` never fails and changes nothing; a hung share answers
//   `healthy == false` after the timeout.
// May be called from any executor; the caller is back on its own afterwards.
#include <cstdint>
#include <memory>
#include <optional>

#include "archive/DestinationFileSystem.h"
#include "core/Clock.h"
#include "core/NASConfig.h"
#include "core/NASCredentials.h"
#include "core/async/Async.h"
#include "naslink/NASStatus.h"
#include "naslink/ShareMounter.h"
#include "naslink/TunnelController.h"

namespace kv {

class NASLink {
 public:
  static constexpr Seconds kDefaultHealthTimeout{10};

  NASLink(Executor executor, std::shared_ptr<TunnelController> tunnel, std::shared_ptr<ShareMounter> mounter,
          std::shared_ptr<Clock> clock, Seconds healthTimeout = kDefaultHealthTimeout);

  Async<std::shared_ptr<DestinationFileSystem>> connect(NASConfig config, NASCredentials credentials);

  // The configuration's `destSubdir` as a destination path below the share's
  // root (slashes at either end and doubled ones dropped); nothing when it is
  // not one (a ".." component, say).
  static std::optional<std::string> destinationFolder(const std::string& destSubdir);
  Async<void> disconnect();
  Async<NASStatus> status(Seconds timeout);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kv
