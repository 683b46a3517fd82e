#pragma once
// NetFSShareMounter: the production ShareMounter, over the platform's
// MountService (an SMB session in the process on Linux).
//
// - `mount` reuses the session already open to
//   smb://127.0.0.1:<localPort>/<share> (the service is not asked), else asks
//   the service to open one with the given login, through the tunnel's local
//   port on the loopback address. The first status among the service's
//   completion, a watchdog after `kMountTimeout` (ETIMEDOUT) and the caller's
//   cancellation (ECANCELED) wins; a watchdog or cancellation also cancels the
//   service's request. A rejected login is `authenticationRejected`; any other
//   failure `mountFailed` with the status and its strerror text.
// - `unmount` closes every open session ("forced unmount": calls under way end
//   at once), ignoring errors.
// - `isHealthy` lists the share of the first open session, bounded by the
//   timeout; false without a session.
// Keeps no state besides its fields: the service's open sessions are the
// state. Safe to call from any task; blocking calls run on background
// threads.
#include <memory>
#include <vector>

#include "core/Clock.h"
#include "naslink/MountService.h"
#include "naslink/ShareMounter.h"

namespace kv {

class NetFSShareMounter final : public ShareMounter {
 public:
  static constexpr Seconds kMountTimeout{60};

  NetFSShareMounter(std::shared_ptr<MountService> service, std::shared_ptr<Clock> clock);

  Async<MountedShare> mount(NASConfig config, NASCredentials credentials) override;
  Async<void> unmount() override;
  Async<bool> isHealthy(Seconds timeout) override;

  // The open sessions.
  std::vector<SMBURL> openSessions() const;

  // The share's URL for a configuration: the tunnel's local port on the
  // loopback address.
  static SMBURL urlFor(const NASConfig& config);

 private:
  std::shared_ptr<MountService> service_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace kv
