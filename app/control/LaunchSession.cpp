/*
 * Runs a fresh launch's command-line steps against the model in a fixed order. verify answers on
 * its own and skips the rest; otherwise the folder choice, sign-in and Start come next, then the
 * optional wait for a sync run. The count of ended runs is read before any step, so a run started
 * by Start or by the launch itself satisfies exitAfterSync.
 */
#include "app/control/LaunchSession.h"

#include "app/control/ControlTexts.h"
#include "app/control/InstanceControl.h"
#include "app/control/ModelWaits.h"

namespace kv {

namespace T = ControlTexts;

std::vector<std::string> missingForStart(const AppModel& model) {
  std::vector<std::string> missing;
  // One text per unmet condition, always in the order folder, sign-in, login.
  if (model.authorization() != PhotoAuthorization::authorized) missing.emplace_back(T::needsFolder);
  if (!model.isSignedIn()) missing.emplace_back(T::needsSignIn);
  if (!model.nasUsername()) missing.emplace_back(T::needsLogin);
  return missing;
}

namespace {

bool isRunning(const AppModel& m) { return m.coordinatorState().is<CoordinatorState::Running>(); }

// The login sheet the sign-in may raise is answered by the front end.
Async<void> untilTheLoginSheetIsAnswered(std::shared_ptr<AppModel> model) {
  co_await untilModel(model, [](const AppModel& m) { return !m.showNASLoginSheet(); });
}

}  // namespace

Async<std::optional<int>> runLaunchRequest(std::shared_ptr<AppModel> model, LaunchRequest request,
                                           std::function<void(std::string_view)> say) {
  if (request.verify) {
    const auto answer = co_await checkEveryCopy(model);
    for (const auto& line : answer.lines) say(line);
    co_return answer.status;
  }
  // Read before Start so a run that Start begins still counts as new below.
  const auto runsBefore = model->runsEnded();

  if (request.chooseFolder) {
    co_await model->handleFirstRunAction(FirstRunStepID::photos);
    if (model->authorization() != PhotoAuthorization::authorized && model->photoFolder()) {
      say(std::string(T::folderUnreadablePrefix) + model->photoFolder()->string() + ".");
    }
  }
  if (request.signIn) {
    co_await model->signIn();
    co_await untilTheLoginSheetIsAnswered(model);
  } else if (request.start && (!model->isSignedIn() || !model->nasUsername())) {
    co_await model->handleFirstRunAction(FirstRunStepID::signIn);
    co_await untilTheLoginSheetIsAnswered(model);
  }
  if (request.start && !model->hasStarted()) {
    const auto missing = missingForStart(*model);
    if (missing.empty()) {
      co_await model->handleFirstRunAction(FirstRunStepID::start);
    } else {
      std::string text(T::cannotStartPrefix);
      // Two missing steps join as "A; B", and the final "." is added below.
      for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? "; " : "") + missing[i];
      say(text + ".");
    }
  }
  if (!request.exitAfterSync) co_return std::nullopt;
  if (!model->hasStarted()) {
    say(T::notStartedQuitting);
    co_return T::kExitRefused;
  }
  // The run that Start (or the launch) began, or one asked for now.
  if (model->runsEnded() == runsBefore && !isRunning(*model)) co_await model->requestSync();
  co_await untilModel(model, [runsBefore](const AppModel& m) { return m.runsEnded() > runsBefore; });
  // Completeness is read as soon as the run ends, before the later waits can change the model.
  const bool complete = model->lastRunEnd() && model->lastRunEnd()->isComplete();
  // What the user reads last is the state after the run, with its totals.
  co_await untilModel(model, [](const AppModel& m) { return !isRunning(m); });
  co_await model->refreshTotals();
  co_return complete ? T::kExitDone : T::kExitRefused;
}

}  // namespace kv
