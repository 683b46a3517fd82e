/*
 * Carries out a running instance's control commands against the application model and turns each
 * outcome into printed lines and an exit status. handleControl dispatches on the command. Most
 * handlers first refuse when the model has not started, then read a coordinator snapshot to choose
 * between a no-op answer and calling the model. After awaiting the model's operation they read the
 * model again to tell success, refusal and cancellation apart.
 */
#include "app/control/InstanceControl.h"

#include "app/control/ControlTexts.h"
#include "app/control/ModelWaits.h"
#include "app/control/StatusReport.h"
#include "ui/StatusCopy.h"

namespace kv {

namespace T = ControlTexts;

namespace {

using Command = ControlRequest::Command;

// A single-line answer, done unless a status is given.
ControlAnswer say(std::string_view line, int status = T::kExitDone) { return {{std::string(line)}, status}; }

// A mismatch count means the check finished: 0 answers done, any other count refuses. Otherwise
// cancellation is reported, then the failure.
ControlAnswer verificationAnswer(const VerificationEnd& end) {
  if (end.mismatches) {
    if (*end.mismatches == 0) return say(T::everyCopyMatches);
    return say(std::string(T::mismatchesPrefix) + std::to_string(*end.mismatches) + std::string(T::mismatchesSuffix),
               T::kExitRefused);
  }
  if (end.cancelled) return say(T::checkCancelled, T::kExitRefused);
  const std::string why = end.error ? situationMessage(end.error->situation(), end.error->quantity()) + " (" +
                                          end.error->detail() + ")"
                                    : end.detail;
  return say(std::string(T::checkFailedPrefix) + why, T::kExitRefused);
}

bool isRunning(const AppModel& m) { return m.coordinatorState().is<CoordinatorState::Running>(); }

Async<ControlAnswer> syncNow(std::shared_ptr<AppModel> model) {
  if (!model->hasStarted()) co_return say(T::notSetUp, T::kExitRefused);
  if (model->isVerifying()) co_return say(T::checking, T::kExitRefused);
  const auto coordinator = model->dependencies().coordinator;
  // The snapshot is taken before the request, so pause and a running trigger are answered without
  // starting anything.
  const auto before = co_await coordinator->snapshot();
  if (before.userPaused) co_return say(T::pausedByUser, T::kExitRefused);
  if (before.runningTrigger) co_return say(T::alreadySyncing);
  co_await model->requestSync();
  // The state after the request decides the wording: Running gives syncingNow, anything else gives
  // syncQueued.
  const auto after = co_await coordinator->state();
  co_return say(after.is<CoordinatorState::Running>() ? T::syncingNow : T::syncQueued);
}

Async<ControlAnswer> pause(std::shared_ptr<AppModel> model) {
  if (!model->hasStarted()) co_return say(T::notSetUp, T::kExitRefused);
  // Being paused already is answered with the done status, not refused.
  if ((co_await model->dependencies().coordinator->snapshot()).userPaused) co_return say(T::alreadyPaused);
  co_await model->pauseSyncing();
  co_return say(T::paused);
}

Async<ControlAnswer> resume(std::shared_ptr<AppModel> model) {
  if (!model->hasStarted()) co_return say(T::notSetUp, T::kExitRefused);
  if (!(co_await model->dependencies().coordinator->snapshot()).userPaused) co_return say(T::notPaused);
  co_await model->resumeSyncing();
  co_return say(T::resumed);
}

Async<ControlAnswer> signIn(std::shared_ptr<AppModel> model) {
  // The earlier error is kept so a stale one is not blamed on this sign-in; an unchanged error
  // counts as cancellation.
  const auto errorBefore = model->lastError();
  co_await model->signIn();
  if (model->isSignedIn()) co_return say(T::signedIn);
  const auto& error = model->lastError();
  if (error && error != errorBefore) {
    co_return say(std::string(T::signInFailedPrefix) + situationMessage(error->situation(), error->quantity()) + " (" +
                      error->detail() + ")",
                  T::kExitRefused);
  }
  co_return say(T::signInCancelled, T::kExitRefused);
}

Async<ControlAnswer> saveLogin(std::shared_ptr<AppModel> model, std::optional<NASCredentials> login) {
  // An empty username or password is refused before anything is saved.
  if (!login || login->username.empty() || login->password.empty()) co_return say(T::noLoginGiven, T::kExitRefused);
  co_await model->saveNASLogin(login->username, login->password);
  // Success is judged by a saved username being present after the save.
  if (!model->nasUsername()) co_return say(T::loginNotSaved, T::kExitRefused);
  co_return say(T::loginSaved);
}

}  // namespace

Async<ControlAnswer> checkEveryCopy(std::shared_ptr<AppModel> model) {
  // Nothing has been copied, and the scheduler that keeps runs apart is not
  // running yet.
  if (!model->hasStarted()) co_return say(T::noCopiesYet, T::kExitRefused);
  const auto clock = model->dependencies().clock;
  // Up to three tries, each waiting for no run and no check before asking. A try counts only if
  // the verificationsEnded counter moved; otherwise it sleeps one second and tries again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    co_await untilModel(model, [](const AppModel& m) { return !isRunning(m) && !m.isVerifying(); });
    const auto before = model->verificationsEnded();
    co_await model->verifyNow();
    if (model->verificationsEnded() != before && model->lastVerification()) {
      co_return verificationAnswer(*model->lastVerification());
    }
    // A run was starting as the check asked for its turn.
    co_await clock->sleep(Seconds(1));
  }
  co_return say(std::string(T::checkCouldNotStartPrefix) + model->notice().value_or(std::string(T::busy)),
                T::kExitRefused);
}

Async<ControlAnswer> handleControl(ControlContext context, ControlRequest request) {
  auto model = context.model;
  switch (request.command) {
    case Command::activate:
      context.lifecycle->reopen();
      co_return say(T::alreadyRunning);
    case Command::status:
      // The JSON form is dumped with no indentation as one line.
      if (request.json) co_return ControlAnswer{{statusJSON(*model).dump()}, T::kExitDone};
      co_return ControlAnswer{statusLines(*model), T::kExitDone};
    case Command::syncNow:
      co_return co_await syncNow(model);
    case Command::pause:
      co_return co_await pause(model);
    case Command::resume:
      co_return co_await resume(model);
    case Command::signIn:
      co_return co_await signIn(model);
    case Command::nasLogin:
      co_return co_await saveLogin(model, std::move(request.login));
    case Command::verify:
      co_return co_await checkEveryCopy(model);
    case Command::diagnostics:
      // Inputs are refreshed first so the text reflects current NAS status.
      co_await model->refreshDiagnosticInputs();
      co_return ControlAnswer{{model->diagnosticsText(model->now())}, T::kExitDone};
    case Command::quit:
      // The quit path is started before the answer is returned.
      context.quit(T::kExitDone);
      co_return say(T::quitting);
  }
  // Reached only for a command value outside the enumerators handled above.
  co_return say(T::notUnderstood, T::kExitRefused);
}

}  // namespace kv
