// What a running instance does with a second start's requests, on the model
// over its doubles: what each command changes, and when it is refused.
#include <gtest/gtest.h>

#include "app/control/ControlTexts.h"
#include "app/control/InstanceControl.h"
#include "app/control/LaunchSession.h"
#include "app/control/StatusReport.h"
#include "archive/ZovarIviduvaError.h"
#include "identity/IdentityError.h"
#include "naslink/NASLinkError.h"
#include "tests/app/model/ModelRig.h"

namespace kv {
// Readable answers in the failures.
void PrintTo(const ControlAnswer& answer, std::ostream* out) {
  *out << "status " << answer.status << ":";
  // Google Test finds this PrintTo by argument lookup in namespace kv and prints a failed answer
  // as its status followed by each line in brackets.
  for (const auto& line : answer.lines) *out << " [" << line << "]";
}
}  // namespace kv

namespace kv::test {
namespace {

using Command = ControlRequest::Command;
using Model = std::shared_ptr<AppModel>;
namespace T = ControlTexts;

// Photos access, sign-in and a saved NAS login are all present, so the only difference between
// instances is whether hasStarted was stored before the build.
struct Controlled {
  explicit Controlled(bool started) {
    if (started) rig.defaults->set(DefaultsKey::hasStarted, true);
    rig.photos->setAuthorization(PhotoAuthorization::authorized);
    rig.auth->signedIn = true;
    rig.credentials->value = NASCredentials{"anna", "saved-pass"};
    rig.build();
    rig.launch();
    lifecycle = std::make_shared<AppLifecycle>(rig.model, false);
  }

  // handleControl runs as a task on the rig's main executor, and the loop runs until it finishes;
  // settle then lets the work the command set off run before the answer is returned, and a quit is
  // recorded in quits instead of ending the process.
  ControlAnswer ask(ControlRequest request) {
    ControlContext context{rig.model, lifecycle, [this](int status) { quits.push_back(status); }};
    auto task = Task<ControlAnswer>::spawn(rig.main, [context, request]() { return handleControl(context, request); });
    rig.loop.runUntil([&] { return task.isFinished(); });
    rig.settle();
    return task.get();
  }
  // The coordinator snapshot is taken on the loop, where the coordinator runs.
  SyncCoordinator::Snapshot coordinator() {
    return rig.loop.run([c = rig.coordinator]() { return c->snapshot(); });
  }

  ModelRig rig;
  std::shared_ptr<AppLifecycle> lifecycle;
  std::vector<int> quits;
};

// The expected answer has a single line; its status is done unless a refusal code is given.
ControlAnswer answer(std::string_view line, int status = T::kExitDone) { return {{std::string(line)}, status}; }

// Until the user has started, sync, pause and resume are refused as not set up and verify is
// refused for lack of copies; no run starts and no pause is recorded.
TEST(InstanceControl, BeforeStartNothingIsStartedOrPaused) {
  Controlled c(false);
  for (Command command : {Command::syncNow, Command::pause, Command::resume}) {
    EXPECT_EQ(c.ask({command}), answer(T::notSetUp, T::kExitRefused)) << static_cast<int>(command);
  }
  EXPECT_EQ(c.ask({Command::verify}), answer(T::noCopiesYet, T::kExitRefused));
  EXPECT_TRUE(c.rig.runs().empty());
  EXPECT_FALSE(c.coordinator().userPaused);
}

TEST(InstanceControl, PauseResumeAndSyncNowChangeTheState) {
  Controlled c(true);
  // Runs are held from finishing, so later commands find a run in progress.
  c.rig.holdSyncs();
  EXPECT_EQ(c.ask({Command::resume}), answer(T::notPaused));

  EXPECT_EQ(c.ask({Command::syncNow}), answer(T::syncingNow));
  EXPECT_EQ(c.rig.runs(), std::vector<RunTrigger>{RunTrigger::manual});
  EXPECT_EQ(c.ask({Command::syncNow}), answer(T::alreadySyncing));

  EXPECT_EQ(c.ask({Command::pause}), answer(T::paused));
  // The pause answer can come before the coordinator state changes, so the test waits for the user
  // pause to show.
  c.rig.until([&] { return c.rig.model->coordinatorState() == CoordinatorState::paused(PauseReason::user); });
  EXPECT_EQ(c.ask({Command::pause}), answer(T::alreadyPaused));
  EXPECT_EQ(c.ask({Command::syncNow}), answer(T::pausedByUser, T::kExitRefused));

  // The run the pause cut short (it recorded its end) goes on after the
  // resume.
  EXPECT_EQ(c.ask({Command::resume}), answer(T::resumed));
  // Resuming records a second run, the one the pause cut short.
  c.rig.until([&] { return c.rig.runs().size() == 2; });
  EXPECT_FALSE(c.coordinator().userPaused);
  EXPECT_EQ(c.ask({Command::syncNow}), answer(T::alreadySyncing));
  // Releasing the held sync lets the run end, and its summary must read complete.
  c.rig.releaseSync();
  c.rig.until([&] { return c.rig.model->coordinatorState().is<CoordinatorState::Idle>(); });
  EXPECT_EQ(c.rig.model->lastRunEnd()->summary->outcome, RunOutcome::complete);
}

// A full share waits for the user: schedules and library changes are
// ignored, and only the user's own request gets past it.
TEST(InstanceControl, SyncNowGetsPastAProblemThatWaitsForTheUser) {
  Controlled c(true);
  // The co_return makes the lambda a coroutine, so the share-full error is thrown when the step
  // runs, not when the lambda is called.
  c.rig.script->syncStep = [](RunTrigger, ArchiveProgressHandler) -> Async<RunSummary> {
    throw ZovarIviduvaError::shareFull(2'400'000'000);
    co_return RunSummary{};
  };
  c.ask({Command::syncNow});
  c.rig.until([&] { return c.rig.model->coordinatorState().is<CoordinatorState::Waiting>(); });
  // With the step cleared, later runs succeed; a scheduled request still starts no run while the
  // problem waits for the user.
  c.rig.script->syncStep = nullptr;
  c.rig.run([](Model m) { return m->dependencies().coordinator->request(RunTrigger::schedule); });
  EXPECT_EQ(c.rig.runs().size(), 1u) << "a schedule does not get past it";

  // A manual syncNow gets past the waiting problem and starts the second run.
  EXPECT_EQ(c.ask({Command::syncNow}), answer(T::syncingNow));
  c.rig.until([&] { return c.rig.model->coordinatorState().is<CoordinatorState::Idle>(); });
  EXPECT_EQ(c.rig.runs().size(), 2u);
}

TEST(InstanceControl, TheStatusAsLinesAndAsJSON) {
  Controlled c(true);
  // The first connect is rejected for its login, which leaves the coordinator waiting for the
  // person.
  c.rig.script->connectOutcomes = {std::make_exception_ptr(NASLinkError::authenticationRejected())};
  c.ask({Command::syncNow});
  c.rig.until([&] { return c.rig.model->coordinatorState().is<CoordinatorState::Waiting>(); });

  // As text, the first line is the menu status, the second the coordinator state, and the last
  // begins with the problem message; rfind at position 0 tests that prefix.
  const auto lines = c.ask({Command::status});
  EXPECT_EQ(lines.status, T::kExitDone);
  ASSERT_GE(lines.lines.size(), 5u);
  EXPECT_EQ(lines.lines[0], statusLine(c.rig.model->menuStatus()));
  EXPECT_EQ(lines.lines[1], "state: waiting(nasLoginRejected, for the person)");
  EXPECT_EQ(lines.lines.back().rfind("problem: The Synology didn't accept your login.", 0), 0u) << lines.lines.back();

  // With the JSON flag set, the whole status is one line holding a JSON object; retryAt is null
  // because no retry is planned while it waits for the person.
  const auto json = c.ask({Command::status, true});
  ASSERT_EQ(json.lines.size(), 1u);
  const auto j = nlohmann::json::parse(json.lines[0]);
  EXPECT_EQ(j["state"], "waiting");
  EXPECT_EQ(j["situation"], "nasLoginRejected");
  EXPECT_TRUE(j["retryAt"].is_null()) << "it waits for the person";
  EXPECT_EQ(j["lastError"]["situation"], "nasLoginRejected");
  EXPECT_EQ(j["hasStarted"], true);
  EXPECT_EQ(j["photosAccess"], "authorized");
  // For these keys only their presence is checked, not their values.
  for (const char* key : {"title", "detail", "percent", "trigger", "pauseReason", "nextRun", "schedule", "progress",
                          "totals", "lastRun", "signedIn", "nasLoginSaved", "verifying"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
}

TEST(InstanceControl, ANewSynologyLoginAndSigningIn) {
  Controlled c(true);
  // A login with an empty user name, or no login at all, is refused.
  EXPECT_EQ(c.ask({Command::nasLogin, false, NASCredentials{"", "pw"}}), answer(T::noLoginGiven, T::kExitRefused));
  EXPECT_EQ(c.ask({Command::nasLogin, false, std::nullopt}), answer(T::noLoginGiven, T::kExitRefused));
  // Spaces around the user name are trimmed before the login is saved, so " bob " is stored as
  // "bob".
  EXPECT_EQ(c.ask({Command::nasLogin, false, NASCredentials{" bob ", "new-pass"}}), answer(T::loginSaved));
  EXPECT_EQ(c.rig.credentials->value, (NASCredentials{"bob", "new-pass"}));
  c.rig.credentials->failSave = true;
  c.rig.credentials->value.reset();
  c.rig.run([](Model m) { return m->refreshState(); });
  // With saving made to fail, the answer is loginNotSaved and the command is refused.
  EXPECT_EQ(c.ask({Command::nasLogin, false, NASCredentials{"bob", "other"}}), answer(T::loginNotSaved, T::kExitRefused));

  // Signing in while already signed in answers signedIn; once signed out, a cancelled sign-in is
  // refused as signInCancelled.
  EXPECT_EQ(c.ask({Command::signIn}), answer(T::signedIn));
  c.rig.auth->signedIn = false;
  c.rig.auth->signInError = std::make_exception_ptr(IdentityError::userCancelled());
  EXPECT_EQ(c.ask({Command::signIn}), answer(T::signInCancelled, T::kExitRefused));
}

TEST(InstanceControl, QuitAndActivate) {
  Controlled c(true);
  EXPECT_EQ(c.ask({Command::activate}), answer(T::alreadyRunning));
  // activate answers that the instance is already running and asks the interface once for the main
  // window.
  EXPECT_EQ(c.rig.interface->mainWindowRequests, 1);
  auto quitting = c.ask({Command::quit});
  EXPECT_EQ(quitting, answer(T::quitting));
  EXPECT_TRUE(c.quits.empty()) << "the answer goes out before the quit";
  // The quit itself waits in afterAnswer, so the caller sends the answer first; calling
  // afterAnswer passes the done status to the quit callback.
  ASSERT_TRUE(quitting.afterAnswer);
  quitting.afterAnswer();
  EXPECT_EQ(c.quits, std::vector<int>{T::kExitDone});
}

// --start presses Start only when the checklist allows it.
TEST(LaunchSession, StartWaitsForTheChecklist) {
  // missing lists what --start still needs, in the order folder access, sign-in, NAS login.
  struct Case {
    const char* name;
    PhotoAuthorization access;
    bool signedIn;
    bool login;
    std::vector<std::string_view> missing;
  };
  const std::vector<Case> cases = {
      {"everything there", PhotoAuthorization::authorized, true, true, {}},
      {"a folder that cannot be read", PhotoAuthorization::denied, true, true, {T::needsFolder}},
      {"nothing yet", PhotoAuthorization::notDetermined, false, false, {T::needsFolder, T::needsSignIn, T::needsLogin}},
  };
  for (const auto& k : cases) {
    ModelRig rig;
    rig.photos->setAuthorization(k.access);
    rig.auth->signedIn = k.signedIn;
    // Any sign-in attempt is cancelled, so a sign-in that is missing stays missing.
    rig.auth->signInError = std::make_exception_ptr(IdentityError::userCancelled());
    if (k.login) rig.credentials->value = NASCredentials{"anna", "pw"};
    Model model = rig.build();
    rig.launch();
    std::vector<std::string> said;
    LaunchRequest request;
    request.start = true;
    request.exitAfterSync = true;
    // The request asks to start and to exit after the sync; said collects every line the launch
    // prints.
    auto task = Task<std::optional<int>>::spawn(rig.main, [model, request, &said]() {
      return runLaunchRequest(model, request, [&said](std::string_view line) { said.emplace_back(line); });
    });
    rig.until([&] { return task.isFinished(); });
    std::vector<std::string> expected(k.missing.begin(), k.missing.end());
    EXPECT_EQ(missingForStart(*model), expected) << k.name;
    // Start is pressed only when nothing is missing; otherwise the launch exits refused, and its
    // last line says so.
    EXPECT_EQ(model->hasStarted(), k.missing.empty()) << k.name;
    EXPECT_EQ(task.get(), k.missing.empty() ? T::kExitDone : T::kExitRefused) << k.name;
    if (!k.missing.empty()) EXPECT_EQ(said.back(), T::notStartedQuitting) << k.name;
  }
}

// With exitAfterSync alone on a started model, the exit status follows the outcome of the single
// run it waits for: done when complete, refused when the login is rejected.
TEST(LaunchSession, ExitAfterSyncEndsWithTheOutcomeOfTheRunItWaitedFor) {
  struct Case {
    const char* name;
    std::deque<std::exception_ptr> connects;
    int status;
  };
  const std::vector<Case> cases = {
      {"a complete run", {}, T::kExitDone},
      {"a rejected login", {std::make_exception_ptr(NASLinkError::authenticationRejected())}, T::kExitRefused},
  };
  for (const auto& k : cases) {
    ModelRig rig;
    rig.defaults->set(DefaultsKey::hasStarted, true);
    rig.photos->setAuthorization(PhotoAuthorization::authorized);
    rig.auth->signedIn = true;
    rig.credentials->value = NASCredentials{"anna", "pw"};
    rig.script->connectOutcomes = k.connects;
    Model model = rig.build();
    rig.launch();
    LaunchRequest request;
    request.exitAfterSync = true;
    auto task = Task<std::optional<int>>::spawn(
        rig.main, [model, request]() { return runLaunchRequest(model, request, [](std::string_view) {}); });
    rig.until([&] { return task.isFinished(); });
    EXPECT_EQ(task.get(), k.status) << k.name;
    // Exactly one run occurs in each case, so a rejected login is not retried before the exit.
    EXPECT_EQ(rig.runs().size(), 1u) << k.name;
  }
}

}  // namespace
}  // namespace kv::test
