/*
 * Fills the run pipeline's operations with lambdas over the live services. Each lambda captures
 * the shared pointer it needs by value, so the services live as long as the operations.
 */
#include "app/pipeline/LivePipeline.h"

namespace kv {

KelvaneError identityUnavailableError() { return KelvaneError(Situation::configUnavailable, "identity unavailable"); }

RunPipeline::Operations livePipelineOperations(LivePipelineServices s) {
  RunPipeline::Operations o;
  o.photosAuthorized = [photos = s.photos]() -> Async<bool> {
    const auto status = co_await photos->authorizationStatus();
    // A limited grant counts as authorized, just as a full one does.
    co_return status == PhotoAuthorization::authorized || status == PhotoAuthorization::limited;
  };
  o.signedIn = [auth = s.auth]() -> Async<bool> {
    // With no session, sign-in passes and the run meets the identity error at the config step
    // instead.
    if (!auth) co_return true;
    co_return co_await auth->isSignedIn();
  };
  o.loadCredentials = [credentials = s.credentials]() { return credentials->load(); };
  o.config = [client = s.configClient,
              error = s.identityError.value_or(identityUnavailableError())](bool forceRefresh) -> Async<NASConfig> {
    if (!client) throw error;
    co_return co_await client->config(forceRefresh);
  };
  o.connect = [link = s.link](NASConfig config, NASCredentials credentials) -> Async<Destination> {
    co_return co_await link->connect(std::move(config), std::move(credentials));
  };
  // warmUp, sync and verify share one ArchiveRuns, so the scan and catalog a warm-up starts serve
  // the run that follows.
  o.warmUp = [archive = s.archive] { archive->warmUp(); };
  o.sync = [archive = s.archive](Destination destination, RunTrigger trigger,
                                 ArchiveProgressHandler progress) -> Async<RunSummary> {
    co_return co_await archive->sync(std::move(destination), trigger, std::move(progress));
  };
  o.verify = [archive = s.archive](Destination destination, ArchiveProgressHandler progress) -> Async<std::int64_t> {
    co_return co_await archive->verify(std::move(destination), std::move(progress));
  };
  o.promptForLogin = [prompter = s.prompter]() { return prompter->presentForRun(); };
  o.log = [log = s.log](std::string line) { log->append(line); };
  o.events = s.events;
  return o;
}

}  // namespace kv
