/*
 * Turns a run trigger into a sync, and the same connection steps into a verification. run wraps
 * runSteps so that every run sends exactly one Ended event and still rethrows the error it met.
 * runSteps and verifyArchive route each stage's error through fail, which logs it and swaps in its
 * user-facing form. connectDestination gives a failed connect at most two extra attempts: one
 * config refetch and one login prompt.
 */
#include "app/pipeline/RunPipeline.h"

#include <exception>

#include "app/pipeline/PipelineTexts.h"
#include "archive/ZovarIviduvaError.h"
#include "core/Redaction.h"
#include "identity/IdentityError.h"
#include "naslink/NASLinkError.h"
#include "ui/KelvaneError.h"
#include "ui/StatusCopy.h"

namespace kv {

namespace {

// The link failures that a fresh configuration may mend: every unreachable
// case except a disconnect that overtook the connect (the user or the
// application asked for it; trying again would undo that).
bool refetchMayHelp(NASLinkError::Case kind) {
  // Every case is listed. The trailing return false only covers a value outside the enumerators.
  switch (kind) {
    case NASLinkError::Case::molerunMissing:
    case NASLinkError::Case::tunnelTimeout:
    case NASLinkError::Case::tunnelExited:
    case NASLinkError::Case::mountFailed:
    case NASLinkError::Case::destinationCreateFailed:
    case NASLinkError::Case::mountUnhealthy:
      return true;
    case NASLinkError::Case::authenticationRejected:
    case NASLinkError::Case::disconnectedDuringConnect:
      return false;
  }
  return false;
}

// Rethrows to inspect the type and returns a copy of a NASLinkError, or nullopt for anything else.
// Callers pass only pointers caught in a catch block, so the pointer is never null.
std::optional<NASLinkError> linkErrorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NASLinkError& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string runContext(RunTrigger trigger) {
  return std::string(PipelineTexts::runContextPrefix) + std::string(storedString(trigger)) +
         std::string(PipelineTexts::runContextSuffix);
}

// If detail() itself throws, the what() text is used instead. A non-std exception becomes "unknown
// error". Nothing is redacted here.
std::string describeError(const std::exception_ptr& error) {
  if (const auto* convertible = situationOf(error)) {
    try {
      return convertible->detail();
    } catch (...) {
    }
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Passkey is private, so outside code can only build the pipeline through make. That keeps it
// shared-owned, which the shared_from_this calls in the coroutines require.
std::shared_ptr<RunPipeline> RunPipeline::make(Operations operations) {
  return std::make_shared<RunPipeline>(Passkey{}, std::move(operations));
}

RunPipeline::RunPipeline(Passkey, Operations operations) : ops_(std::move(operations)) {}

// Captures a copy of ops_.events rather than this, so the handler does not depend on the pipeline.
ArchiveProgressHandler RunPipeline::progressSender() const {
  return [events = ops_.events](const ArchiveProgress& progress) { events.yield(RunEvent::progress(progress)); };
}

Async<void> RunPipeline::fail(std::string context, std::exception_ptr error) {
  // self keeps the pipeline alive across every suspension in this coroutine.
  auto self = shared_from_this();
  // Logged for every error, cancellations included, before the error is classified.
  ops_.log(context + std::string(PipelineTexts::contextSeparator) + describeError(error));
  // A cancelled run is no failure the user should hear about, whatever the
  // step it interrupted made of it.
  if (isCancellation(error) || co_await isCancelled()) std::rethrow_exception(error);
  auto userFacing = fromError(error);
  if (!userFacing) std::rethrow_exception(error);
  // Failed is sent before the throw, so the model sees it before run's Ended.
  ops_.events.yield(RunEvent::failed(*userFacing));
  throw *userFacing;
}

Async<RunSummary> RunPipeline::run(RunTrigger trigger) {
  auto self = shared_from_this();
  RunEnd end;
  end.trigger = trigger;
  std::exception_ptr error;
  try {
    end.summary = co_await runSteps(trigger);
  } catch (...) {
    error = std::current_exception();
  }
  // Cancellation is tested first, so even a user-facing error from a cancelled run counts as
  // cancelled.
  if (error) {
    // What fail() let through: the user-facing form, a cancellation, or an
    // error that has none.
    if (isCancellation(error) || co_await isCancelled()) {
      end.cancelled = true;
    } else if (auto userFacing = fromError(error)) {
      end.error = std::move(userFacing);
    } else {
      // Redacted here because this text reaches the model, not the log.
      end.detail = redact(describeError(error));
    }
  }
  // Sent before the rethrow, so the model hears of every run.
  ops_.events.yield(RunEvent::ended(end));
  if (error) std::rethrow_exception(error);
  co_return *end.summary;
}

Async<RunSummary> RunPipeline::runSteps(RunTrigger trigger) {
  auto self = shared_from_this();
  const std::string context = runContext(trigger);
  const std::string name(storedString(trigger));

  std::exception_ptr error;
  Destination destination;
  try {
    // Checked before warmUp and connect, so no connection is tried without Photos access.
    if (!co_await ops_.photosAuthorized()) throw ZovarIviduvaError::photosAccessDenied();
    if (ops_.warmUp) ops_.warmUp();
    destination = co_await connectDestination();
  } catch (...) {
    error = std::current_exception();
  }
  // fail always throws, so past this line error is still null.
  if (error) co_await fail(context, error);

  ops_.log(std::string(PipelineTexts::runStartedPrefix) + name + std::string(PipelineTexts::runStartedSuffix));
  RunSummary summary;
  try {
    // A cancellation during the sync comes back as a summary with outcome cancelled, not an error,
    // so it still gets the finished line.
    summary = co_await ops_.sync(destination, trigger, progressSender());
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_await fail(context, error);

  // For example, 10 verified, 2 failed and 3 still being written gives "run finished: <outcome>,
  // 10 files verified, 2 file attempts failed, 3 files still being written, left for the next
  // sync".
  ops_.log(std::string(PipelineTexts::runFinishedPrefix) + std::string(storedString(summary.outcome)) + ", " +
           std::to_string(summary.resourcesVerified) + std::string(PipelineTexts::runFinishedVerified) +
           std::to_string(summary.resourcesFailed) + std::string(PipelineTexts::runFinishedFailed) +
           (summary.filesStillBeingWritten > 0 ? ", " + std::to_string(summary.filesStillBeingWritten) +
                                                     std::string(PipelineTexts::runFinishedStillBeingWritten)
                                               : std::string()));
  ops_.events.yield(RunEvent::finished(summary));
  co_return summary;
}

Async<Destination> RunPipeline::connectDestination() {
  auto self = shared_from_this();

  std::optional<NASCredentials> login;
  try {
    login = ops_.loadCredentials();
  } catch (...) {
    const std::string why = describeError(std::current_exception());
    ops_.log(std::string(PipelineTexts::keychainReadFailedLog) + why);
    throw KelvaneError(Situation::nasLoginRejected, std::string(PipelineTexts::keychainReadFailedDetail) + why);
  }
  // Checked before requiring a login, so a signed-out user gets notSignedIn even when no login is
  // saved.
  if (!co_await ops_.signedIn()) throw IdentityError::notSignedIn();
  if (!login) throw KelvaneError(Situation::nasLoginRejected, std::string(PipelineTexts::noLoginSaved));

  NASConfig config = co_await ops_.config(false);
  bool refetched = false;
  bool asked = false;
  // At most three connects: the first, one after a forced refetch, and one after a prompt.
  for (;;) {
    std::exception_ptr error;
    try {
      co_return co_await ops_.connect(config, *login);
    } catch (...) {
      error = std::current_exception();
    }
    const auto link = linkErrorOf(error);
    if (!link) std::rethrow_exception(error);
    // Checked before any retry, so a cancelled task neither refetches nor prompts.
    if (co_await isCancelled()) std::rethrow_exception(error);

    // For example, tunnelTimeout refetches; if the retry then gets authenticationRejected, the
    // user is prompted; a second tunnelTimeout is rethrown.
    if (refetchMayHelp(link->kind()) && !refetched) {
      ops_.log(std::string(PipelineTexts::connectFailedPrefix) + link->detail() +
               std::string(PipelineTexts::connectFailedSuffix));
      config = co_await ops_.config(true);
      refetched = true;
      continue;
    }
    if (link->kind() == NASLinkError::Case::authenticationRejected && !asked) {
      ops_.log(std::string(PipelineTexts::loginRejectedAsking));
      auto answer = co_await ops_.promptForLogin();
      // A prompt withdrawn because the run was cancelled is the
      // cancellation, not a rejected login.
      co_await checkCancellation();
      // A fresh authenticationRejected is thrown, not the original error.
      if (!answer) throw NASLinkError::authenticationRejected();
      asked = true;
      login = std::move(answer);
      continue;
    }
    std::rethrow_exception(error);
  }
}

Async<std::int64_t> RunPipeline::verifyArchive() {
  auto self = shared_from_this();
  const std::string context(PipelineTexts::verifyContext);
  std::exception_ptr error;
  std::int64_t mismatches = 0;
  try {
    Destination destination = co_await connectDestination();
    mismatches = co_await ops_.verify(std::move(destination), progressSender());
  } catch (...) {
    error = std::current_exception();
  }
  // A verification sends no Ended event. mismatches is returned only when nothing failed.
  if (error) co_await fail(context, error);
  co_return mismatches;
}

}  // namespace kv
