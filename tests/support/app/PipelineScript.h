#pragma once
// A run pipeline over scripted operations, for tests of the pipeline's own
// logic: every answer of Photos, sign-in, the keychain, the configuration,
// the NAS link, the engine and the login prompt is set by the test, and every
// call is recorded.
//
// Connect attempts take their outcomes from `connectOutcomes` in order (an
// empty queue connects); `connectHangs` makes them wait until the run is
// cancelled. The sync and verify steps are `syncStep` and `verifyStep`
// (default: a complete summary with `verified` files, no mismatches).
// Single-threaded use on a test loop.
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/RunPipeline.h"
#include "core/async/Task.h"

namespace kv::test {

struct PipelineScript {
  bool photosAuthorized = true;
  bool signedIn = true;
  std::optional<NASCredentials> savedLogin = NASCredentials{"anna", "saved-pass"};
  std::exception_ptr keychainFailure;
  NASConfig config;
  std::exception_ptr configFailure;         // every fetch
  std::exception_ptr forcedConfigFailure;   // forced fetches only
  std::deque<std::exception_ptr> connectOutcomes;  // nullptr: connected
  bool connectHangs = false;
  std::deque<std::optional<NASCredentials>> promptAnswers;  // empty: no answer
  bool promptHangs = false;
  std::function<Async<RunSummary>(RunTrigger, ArchiveProgressHandler)> syncStep;
  std::function<Async<std::int64_t>(ArchiveProgressHandler)> verifyStep;
  std::int64_t verified = 12;
  Destination destination;

  // What happened.
  int photosChecks = 0;
  int warmUps = 0;
  std::vector<int> warmUpsAtConnect;  // how many warm-ups had started at each connect
  std::vector<bool> configCalls;  // forceRefresh of each
  std::vector<std::pair<NASConfig, NASCredentials>> connects;
  int prompts = 0;
  int syncs = 0;
  int verifies = 0;
  std::vector<std::string> log;
  RunEventStream events = makeRunEventStream();

  PipelineScript();

  // The pipeline over this script (which it keeps alive).
  static std::shared_ptr<RunPipeline> pipeline(std::shared_ptr<PipelineScript> script);

  // Moves every event into `received` as it comes (the ends of runs into
  // `ended`), until `events` is finished (finish it before the loop goes
  // away).
  static Task<void> receiveEvents(std::shared_ptr<PipelineScript> script, Executor executor);
  std::vector<RunEvent> received;
  std::vector<RunEnd> ended;
};

}  // namespace kv::test
