#pragma once
// The run pipeline's operations over the application's real services.
//
//   photosAuthorized  the photo source's status is authorized (or limited)
//   signedIn          the sign-in session's check; always true when identity
//                     is disabled (no session): the configuration step then
//                     fails with the stored identity error instead
//   loadCredentials   the NAS login from the credential store
//   config            the configuration client (cached unless forced); with
//                     no client, the stored identity error
//   connect           the NAS link
//   warmUp            the archive's warm-up (ArchiveRuns)
//   sync, verify      a fresh engine per run (ArchiveRuns)
//   promptForLogin    the shared login prompter
//   log               the rolling log
#include <memory>
#include <optional>

#include "app/pipeline/ArchiveRuns.h"
#include "app/pipeline/NASLoginPrompter.h"
#include "app/log/RollingLog.h"
#include "app/pipeline/RunPipeline.h"
#include "identity/AuthProviding.h"
#include "identity/ConfigClient.h"
#include "identity/CredentialStore.h"
#include "naslink/NASLink.h"
#include "ui/KelvaneError.h"

namespace kv {

struct LivePipelineServices {
  std::shared_ptr<PhotoSource> photos;
  std::shared_ptr<AuthProviding> auth;           // none when identity is disabled
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<ConfigClient> configClient;    // none when identity is disabled
  std::optional<KelvaneError> identityError;     // what `config` fails with without a client
  std::shared_ptr<NASLink> link;
  std::shared_ptr<ArchiveRuns> archive;
  std::shared_ptr<NASLoginPrompter> prompter;
  std::shared_ptr<RollingLog> log;
  RunEventStream events;
};

// The error a run fails with when there is neither a configuration client
// nor a recorded reason: configUnavailable "identity unavailable".
KelvaneError identityUnavailableError();

RunPipeline::Operations livePipelineOperations(LivePipelineServices services);

}  // namespace kv
