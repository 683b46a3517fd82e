#pragma once
// RunPipeline: the one operation that turns a run trigger into a finished
// sync. It checks Photos access, makes sure the user is signed in and a NAS
// login is saved, takes the NAS configuration, connects the NAS link with two
// bounded second chances, and lets a fresh archive engine copy the library
// into the destination. The sync coordinator holds `run` as its runner; the
// same connection steps serve the archive verification.
//
// The pipeline is a record of operations supplied by the composition
// (`Operations`); it keeps no state between calls.
//
// run(trigger)
//   1. Photos access not granted → photosAccessDenied (no connection tried).
//   2. `warmUp`, which starts what the sync needs that does not need the NAS
//      and returns at once, so that it goes on while the link comes up; then
//      connectDestination().
//   3. "run started (<trigger>)", then `sync` with a progress callback that
//      sends `progress` events.
//   4. "run finished: <outcome>, <n> files verified, <n> file attempts
//      failed"; a `finished` event; the summary is returned. A run cancelled
//      while the engine works ends here too: the engine returns a summary
//      with outcome cancelled.
//   An error of any step takes the failure path with the context
//   "run <trigger> stopped". Every run, however it ends, then sends an
//   `ended` event with its RunEnd.
//
// connectDestination()
//   The saved login (a keychain read failure → nasLoginRejected "Keychain
//   read failed: …"), sign-in (→ notSignedIn), a saved login at all
//   (→ nasLoginRejected "No Synology login saved yet"), the configuration,
//   then `connect`. When the link fails:
//     - unreachable (every NASLinkError case but authenticationRejected and
//       disconnectedDuringConnect): fetch the configuration afresh and try
//       again, once per call;
//     - authenticationRejected: ask the user for the login once per call,
//       and try again with the answer; no answer → authenticationRejected;
//     - anything else, a second failure of a kind already retried, or a
//       cancelled task: the error as it is.
//   Both second chances can happen in one call, in either order.
//
// Failure path (context C, error E): the log line "C: <description of E>";
// then, unless the run's task was cancelled or E is a cancellation, E's
// user-facing form (fromError) is sent as a `failed` event and thrown in
// E's place. Errors without a user-facing form, cancellations, and every
// error of a cancelled run are thrown unchanged and send no event.
//
// Concurrency: `run` is called by one coordinator, one run at a time; the
// verification is kept apart from runs by the coordinator's external-run
// claim. Events may be sent from any thread. The pipeline must be held by a
// shared_ptr (`make`); its operations keep it alive while they run.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/pipeline/RunEvent.h"
#include "archive/ArchiveProgress.h"
#include "archive/DestinationFileSystem.h"
#include "core/NASConfig.h"
#include "core/NASCredentials.h"
#include "core/RunSummary.h"
#include "core/RunTrigger.h"
#include "core/async/Async.h"

namespace kv {

// The destination folder on the share: a file system rooted there.
using Destination = std::shared_ptr<DestinationFileSystem>;

class RunPipeline : public std::enable_shared_from_this<RunPipeline> {
  struct Passkey {};

 public:
  struct Operations {
    // Photos access granted (limited access counts).
    std::function<Async<bool>()> photosAuthorized;
    // Signed in to the identity provider.
    std::function<Async<bool>()> signedIn;
    // The saved NAS login, none when there is none; throws when the store
    // cannot be read.
    std::function<std::optional<NASCredentials>()> loadCredentials;
    // The NAS configuration (cached unless forced); throws when unavailable.
    std::function<Async<NASConfig>(bool forceRefresh)> config;
    // Brings up the NAS link; the destination folder's file system.
    std::function<Async<Destination>(NASConfig, NASCredentials)> connect;
    // Starts, without waiting for it, the work a sync can do before the NAS
    // is reached (the photo folder's scan, the catalog's opening); a sync
    // that comes before it is done shares it. May be empty.
    std::function<void()> warmUp;
    // One sync into the destination with a fresh engine.
    std::function<Async<RunSummary>(Destination, RunTrigger, ArchiveProgressHandler)> sync;
    // One verification of the destination with a fresh engine; the number
    // of copies put back to pending.
    std::function<Async<std::int64_t>(Destination, ArchiveProgressHandler)> verify;
    // Asks the user for the NAS login (NASLoginPrompter::presentForRun).
    std::function<Async<std::optional<NASCredentials>>()> promptForLogin;
    // One line in the rolling log.
    std::function<void(std::string)> log;
    // The producing end of the run events.
    RunEventStream events;
  };

  static std::shared_ptr<RunPipeline> make(Operations operations);
  RunPipeline(Passkey, Operations operations);

  Async<RunSummary> run(RunTrigger trigger);
  Async<Destination> connectDestination();

  // The verification operation: connectDestination(), then the engine's
  // verification with `progress` events; the number of mismatches. Errors
  // take the failure path with the context "verify archive stopped". No
  // start or finish line, no `finished` event.
  Async<std::int64_t> verifyArchive();

  const Operations& operations() const { return ops_; }

 private:
  // The steps of `run`, without the `ended` event.
  Async<RunSummary> runSteps(RunTrigger trigger);
  // Logs, converts and sends as described above; always throws.
  Async<void> fail(std::string context, std::exception_ptr error);
  ArchiveProgressHandler progressSender() const;

  Operations ops_;
};

// "run <trigger> stopped".
std::string runContext(RunTrigger trigger);

// How an error is written after a context: the detail of an error that has
// a situation, else its what(); redacted by the log that receives it.
std::string describeError(const std::exception_ptr& error);

}  // namespace kv
