/*
 * Builds a RunPipeline whose operations are lambdas that read the script's answers and append to
 * its counters. Each lambda holds the shared script, so the script lives as long as the pipeline.
 * `receiveEvents` drains the same event stream into `received` and `ended`.
 */
#include "tests/support/app/PipelineScript.h"

#include "core/async/OneShot.h"
#include "tests/support/naslink/MemoryFileSystem.h"

namespace kv::test {

namespace {

// Waits until the calling task is cancelled, then throws CancelledError.
Async<void> untilCancelled() {
  // Only the callback given to valueCallingOnCancel resolves the shot, and once the waiter
  // returns, the function throws whatever the value was.
  auto shot = std::make_shared<OneShot<bool>>();
  auto waiter = Task<bool>::spawn(co_await asio::this_coro::executor,
                                  [shot]() -> Async<bool> { co_return co_await shot->wait(); });
  co_await waiter.valueCallingOnCancel([shot] { shot->resume(true); });
  throw CancelledError();
}

}  // namespace

// Config is copied at every fetch, so a test may change these fields before or between calls.
PipelineScript::PipelineScript() : destination(std::make_shared<MemoryFileSystem>()) {
  config.molerunAddr = std::string("mrQm4vT9xLp2Ws7Ke1Ry6Bn3Hd@nas.example");
  config.smbShare = "photo";
  config.destSubdir = "Kelvane";
  config.localPort = 14450;
  config.remoteSMB = "445";
}

std::shared_ptr<RunPipeline> PipelineScript::pipeline(std::shared_ptr<PipelineScript> s) {
  RunPipeline::Operations ops;
  ops.photosAuthorized = [s]() -> Async<bool> {
    ++s->photosChecks;
    co_return s->photosAuthorized;
  };
  ops.signedIn = [s]() -> Async<bool> { co_return s->signedIn; };
  ops.loadCredentials = [s]() -> std::optional<NASCredentials> {
    // A keychain failure wins even when a login is saved.
    if (s->keychainFailure) std::rethrow_exception(s->keychainFailure);
    return s->savedLogin;
  };
  ops.config = [s](bool forceRefresh) -> Async<NASConfig> {
    // Recorded before any failure, so failed fetches also appear in configCalls.
    s->configCalls.push_back(forceRefresh);
    if (s->configFailure) std::rethrow_exception(s->configFailure);
    if (forceRefresh && s->forcedConfigFailure) std::rethrow_exception(s->forcedConfigFailure);
    NASConfig c = s->config;
    // A fresh fetch is told apart by its port.
    if (forceRefresh) c.localPort = static_cast<std::uint16_t>(c.localPort + 1);
    co_return c;
  };
  ops.warmUp = [s] { ++s->warmUps; };
  ops.connect = [s](NASConfig config, NASCredentials login) -> Async<Destination> {
    s->connects.emplace_back(config, login);
    s->warmUpsAtConnect.push_back(s->warmUps);
    // While hanging, the attempt ends in CancelledError and consumes no outcome.
    if (s->connectHangs) co_await untilCancelled();
    // Each attempt takes one queued outcome; a null entry or an empty queue returns the
    // destination.
    if (!s->connectOutcomes.empty()) {
      auto outcome = s->connectOutcomes.front();
      s->connectOutcomes.pop_front();
      if (outcome) std::rethrow_exception(outcome);
    }
    co_return s->destination;
  };
  ops.sync = [s](Destination, RunTrigger trigger, ArchiveProgressHandler progress) -> Async<RunSummary> {
    ++s->syncs;
    // A set syncStep replaces the default summary entirely.
    if (s->syncStep) co_return co_await s->syncStep(trigger, progress);
    RunSummary summary;
    summary.trigger = trigger;
    summary.resourcesVerified = s->verified;
    summary.outcome = RunOutcome::complete;
    co_return summary;
  };
  ops.verify = [s](Destination, ArchiveProgressHandler progress) -> Async<std::int64_t> {
    ++s->verifies;
    if (s->verifyStep) co_return co_await s->verifyStep(progress);
    co_return 0;
  };
  ops.promptForLogin = [s]() -> Async<std::optional<NASCredentials>> {
    ++s->prompts;
    if (s->promptHangs) co_await untilCancelled();
    // An empty queue and a queued nullopt both give no answer.
    if (s->promptAnswers.empty()) co_return std::nullopt;
    auto answer = s->promptAnswers.front();
    s->promptAnswers.pop_front();
    co_return answer;
  };
  ops.log = [s](std::string line) { s->log.push_back(std::move(line)); };
  ops.events = s->events;
  return RunPipeline::make(std::move(ops));
}

Task<void> PipelineScript::receiveEvents(std::shared_ptr<PipelineScript> s, Executor executor) {
  // The loop ends when the stream yields nothing, that is, once it is finished.
  return Task<void>::spawn(executor, [s, events = s->events]() -> Async<void> {
    while (auto event = co_await events.next()) {
      if (auto* ended = event->as<RunEvent::Ended>()) {
        s->ended.push_back(ended->end);
      } else {
        s->received.push_back(std::move(*event));
      }
    }
  });
}

}  // namespace kv::test
