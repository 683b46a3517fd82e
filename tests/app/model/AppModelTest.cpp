// The application model on a composition of doubles with the manual clock:
// the first-run flow end to end, the login prompt of a waiting run and how
// it is resolved, verification as an external run, notices, Photos access
// coming back, sign-in outcomes, run events, window tracking and the
// activation policy, the idle disconnect, launch and shutdown.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/model/AppModel.h"
#include "app/loginitem/LoginItemError.h"
#include "app/model/ModelTexts.h"
#include "archive/ZovarIviduvaError.h"
#include "identity/IdentityError.h"
#include "naslink/NASLinkError.h"
#include "tests/app/model/ModelRig.h"

namespace kv::test {
namespace {

using Model = std::shared_ptr<AppModel>;
using S = CoordinatorState;

// Builds a cached configuration with a fixed share and subfolder, the given default NAS user and
// the given fetch time. The default user is what the login sheet suggests when no saved user comes
// first.
CachedConfig cachedConfig(std::string defaultUser, Date fetchedAt) {
  CachedConfig cached;
  cached.config.molerunAddr = std::string("mrQm4vT9xLp2Ws7Ke1Ry6Bn3Hd@nas.example");
  cached.config.smbShare = "photo";
  cached.config.destSubdir = "Kelvane";
  cached.config.nasUserDefault = std::move(defaultUser);
  cached.fetchedAt = fetchedAt;
  return cached;
}

// A summary of a 60-second run ending at endedAt, so catch-up and finish logic see a realistic
// start and end.
RunSummary summaryOf(RunOutcome outcome, Date endedAt, RunTrigger trigger = RunTrigger::manual) {
  RunSummary summary;
  summary.trigger = trigger;
  summary.outcome = outcome;
  summary.startedAt = addSeconds(endedAt, Seconds(-60));
  summary.endedAt = endedAt;
  return summary;
}

bool contains(const std::vector<ModelField>& fields, ModelField field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// A user who went through the first run before: Photos allowed, signed in,
// NAS login saved, Start pressed.
void returningUser(ModelRig& rig) {
  // Marks the first run as done and stores a configuration fetched an hour ago, so launch starts
  // the coordinator without any first-run step.
  rig.defaults->set(DefaultsKey::hasStarted, true);
  rig.photos->setAuthorization(PhotoAuthorization::authorized);
  rig.auth->signedIn = true;
  rig.credentials->value = NASCredentials{"anna", "saved-pass"};
  rig.configCache->value = cachedConfig("anna.nas", addSeconds(rig.clock->now(), Seconds(-3600)));
}

TEST(AppModel, FirstRunFromAFreshInstallToTheFirstManualRun) {
  ModelRig rig;
  rig.configCache->value = cachedConfig("anna.nas", rig.clock->now());
  for (int i = 0; i < 3; ++i) {
    rig.photos->addAsset(makeAsset("asset-" + std::to_string(i), rig.clock->now(), "IMG_000" + std::to_string(i) + ".JPG"));
  }
  rig.interface->folderAnswer = "/home/anna/Pictures";
  rig.photos->setRequestAuthorizationAnswer(PhotoAuthorization::authorized);
  Model model = rig.build();
  std::vector<ModelField> changes;
  auto subscription = model->observe([&](ModelField f) { changes.push_back(f); });

  // Launch kills stray processes, cleans up and reads the archive totals, each exactly once.
  rig.launch();
  EXPECT_EQ(rig.answers->strayKills, 1);
  EXPECT_EQ(rig.answers->cleanups, 1);
  EXPECT_EQ(rig.answers->totalsReads, 1);
  EXPECT_FALSE(model->hasStarted());
  auto steps = model->firstRunSteps();
  EXPECT_EQ(steps[0].status, StepStatus::current);
  EXPECT_EQ(steps[0].actionTitle, std::optional<std::string>("Choose folder\u2026"));
  // Before Start the coordinator never runs, whatever the time.
  rig.advance(6 * 3600);
  EXPECT_TRUE(rig.runs().empty());

  // The photo folder.
  rig.run([](Model m) { return m->handleFirstRunAction(FirstRunStepID::photos); });
  EXPECT_EQ(rig.defaults->string("libraryPath"), std::optional<std::string>("/home/anna/Pictures"));
  EXPECT_EQ(model->authorization(), PhotoAuthorization::authorized);
  EXPECT_EQ(model->libraryCount(), std::optional<std::int64_t>(3));
  EXPECT_EQ(rig.answers->observationStarts, 1);
  EXPECT_EQ(model->firstRunSteps()[0].status, StepStatus::done);
  EXPECT_EQ(model->firstRunSteps()[1].actionTitle, std::optional<std::string>("Sign in"));

  // Sign-in with no NAS login saved yet asks for it, with the
  // configuration's default user filled in.
  rig.run([](Model m) { return m->handleFirstRunAction(FirstRunStepID::signIn); });
  EXPECT_EQ(rig.auth->signIns, 1);
  EXPECT_TRUE(model->isSignedIn());
  EXPECT_TRUE(model->showNASLoginSheet());
  EXPECT_EQ(model->suggestedUsername(), std::optional<std::string>("anna.nas"));

  // The username is trimmed of surrounding space and line feed; the password is kept.
  rig.run([](Model m) { return m->saveNASLogin(" anna.nas\n", "secret"); });
  EXPECT_EQ(rig.credentials->value, (NASCredentials{"anna.nas", "secret"}));
  EXPECT_EQ(model->nasUsername(), std::optional<std::string>("anna.nas"));
  EXPECT_FALSE(model->showNASLoginSheet());
  EXPECT_EQ(model->firstRunSteps()[1].status, StepStatus::done);
  EXPECT_EQ(model->firstRunSteps()[2].actionTitle, std::optional<std::string>("Start"));
  // Saving the login alone starts no run; only Start does.
  EXPECT_TRUE(rig.runs().empty());

  rig.run([](Model m) { return m->handleFirstRunAction(FirstRunStepID::start); });
  // Waits for the first sync to finish and the coordinator to return to idle. The settle then lets
  // the follow-up totals read complete.
  rig.until([&] { return rig.script->syncs == 1 && model->coordinatorState().is<S::Idle>(); });
  rig.settle();
  EXPECT_TRUE(model->hasStarted());
  EXPECT_EQ(rig.defaults->boolean(DefaultsKey::hasStarted), std::optional<bool>(true));
  // Start turns on launch at login once and triggers one authorization request to rig.center.
  EXPECT_EQ(rig.loginItem->requests, std::vector<bool>{true});
  EXPECT_TRUE(model->launchAtLogin());
  EXPECT_EQ(rig.center->authorizationRequests().size(), 1u);
  // Start awaits the cleanup launch already began instead of running it again, so the count stays
  // at 1.
  EXPECT_EQ(rig.answers->strayKills, 1);  // the launch's cleanup, awaited again
  EXPECT_EQ(rig.runs(), std::vector<RunTrigger>{RunTrigger::manual});
  ASSERT_EQ(rig.script->connects.size(), 1u);
  EXPECT_EQ(rig.script->connects[0].second, (NASCredentials{"anna.nas", "secret"}));
  EXPECT_FALSE(model->lastError());
  // The second totals read comes from the finished run, after the one at launch.
  EXPECT_EQ(rig.answers->totalsReads, 2);  // the finished run's totals
  EXPECT_EQ(model->firstRunSteps()[2].status, StepStatus::done);

  // Every field the flow changed reached the observer at least once.
  for (auto field : {ModelField::authorization, ModelField::photoFolder, ModelField::libraryCount,
                     ModelField::isSignedIn, ModelField::showNASLoginSheet, ModelField::nasUsername,
                     ModelField::hasStarted, ModelField::coordinatorState}) {
    EXPECT_TRUE(contains(changes, field)) << storedString(field);
  }
}

TEST(AppModel, CopyWorkersAcceptOnlyTheOfferedCounts) {
  struct Row {
    int count;
    int expected;
    bool logs;
  };
  // Accepted counts (8, 12, 2 here) are stored and logged. Others (5, 0, -2) leave the default of
  // 6 with no write and no log line.
  const Row rows[] = {{5, 6, false}, {0, 6, false}, {-2, 6, false}, {8, 8, true}, {12, 12, true}, {2, 2, true}};
  for (const auto& r : rows) {
    ModelRig rig;
    Model model = rig.build();
    // Taken before the setter, so only the setter's own writes are counted.
    const int writes = rig.defaults->writeCount();
    rig.run([&](std::shared_ptr<AppModel> m) { return m->setCopyWorkers(r.count); });
    EXPECT_EQ(model->copyWorkers(), r.expected) << r.count;
    EXPECT_EQ(rig.defaults->integer(DefaultsKey::copyWorkers),
              r.logs ? std::optional<std::int64_t>(r.count) : std::nullopt)
        << r.count;
    EXPECT_EQ(rig.defaults->writeCount() - writes, r.logs ? 1 : 0) << r.count;
    const std::string line = "copy at once: " + std::to_string(r.count) + " (applies to the next sync)";
    EXPECT_EQ(rig.logged(line), r.logs) << r.count;
    // A rejected count writes no log line at all.
    if (!r.logs) EXPECT_TRUE(rig.logLines().empty()) << r.count;
  }
}

TEST(AppModel, StoredCopyWorkersOutsideTheChoicesReadAsSix) {
  EXPECT_EQ(copyWorkersFromStored(std::nullopt), 6);
  EXPECT_EQ(copyWorkersFromStored(5), 6);
  EXPECT_EQ(copyWorkersFromStored(8), 8);
  // A stored value far outside the choices, beyond int range, also reads as six rather than being
  // narrowed into some other number.
  EXPECT_EQ(copyWorkersFromStored(std::int64_t(1) << 40), 6);
}

TEST(AppModel, VerifyDuringASyncShowsTheWaitNoticeForSixSecondsAndStartsNothing) {
  ModelRig rig;
  returningUser(rig);
  rig.holdSyncs();
  Model model = rig.build();
  rig.launch();
  rig.run([](Model m) { return m->performPrimaryAction(); });
  rig.until([&] { return model->coordinatorState() == S::running(RunTrigger::manual); });

  rig.run([](Model m) { return m->verifyNow(); });
  // A verify request during a sync shows a notice and starts no verification.
  EXPECT_EQ(model->notice(), std::optional<std::string>("Wait for the current sync to finish"));
  EXPECT_FALSE(model->isVerifying());
  EXPECT_EQ(rig.script->verifies, 0);
  // The notice lasts six seconds: still present at 5.9, gone at 6.0. No verification starts after
  // it either.
  rig.advance(5.9);
  EXPECT_TRUE(model->notice());
  rig.advance(0.1);
  EXPECT_FALSE(model->notice());
  EXPECT_EQ(rig.script->verifies, 0);
  rig.releaseSync();
}

TEST(AppModel, VerificationRunsAsAnExternalRun) {
  struct Row {
    const char* name;
    std::function<Async<std::int64_t>(ArchiveProgressHandler)> step;
    std::optional<std::int64_t> mismatches;
    std::optional<Situation> error;
    std::optional<std::string> message;
    const char* logLine;
  };
  // Row one reports progress in the verifying phase and returns 2 mismatches. Row two's
  // destinationUnavailable maps to nasUnreachable. Row three's plain runtime_error maps to
  // configUnavailable with a generic override message and a log line naming the cause.
  const Row rows[] = {
      {"two copies did not match",
       [](ArchiveProgressHandler progress) -> Async<std::int64_t> {
         ArchiveProgress p;
         p.phase = ArchivePhase::verifying;
         progress(p);
         co_return 2;
       },
       2, std::nullopt, std::nullopt, nullptr},
      {"the share is out of reach",
       [](ArchiveProgressHandler) -> Async<std::int64_t> {
         throw ZovarIviduvaError::destinationUnavailable("share gone");
         co_return 0;
       },
       std::nullopt, Situation::nasUnreachable, std::nullopt, nullptr},
      {"an error that names no situation",
       [](ArchiveProgressHandler) -> Async<std::int64_t> {
         throw std::runtime_error("disk on fire");
         co_return 0;
       },
       std::nullopt, Situation::configUnavailable, std::string("Something went wrong — I'll keep trying."),
       "verify archive failed: disk on fire"},
  };
  for (const auto& r : rows) {
    ModelRig rig;
    returningUser(rig);
    rig.script->verifyStep = r.step;
    Model model = rig.build();
    rig.launch();
    std::vector<CoordinatorState> seen;
    // Records every coordinator state, so the short-lived running(verify) state is caught even
    // though the test only waits for idle.
    auto subscription = model->observe([&](ModelField f) {
      if (f == ModelField::coordinatorState) seen.push_back(model->coordinatorState());
    });
    const int reads = rig.answers->totalsReads;

    rig.run([](Model m) { return m->verifyNow(); });
    rig.until([&] { return model->coordinatorState().is<S::Idle>(); });
    EXPECT_EQ(rig.script->verifies, 1) << r.name;
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), S::running(RunTrigger::verify)) != seen.end()) << r.name;
    EXPECT_FALSE(model->isVerifying()) << r.name;
    EXPECT_FALSE(model->progress()) << r.name;
    EXPECT_EQ(model->lastVerifyMismatches(), r.mismatches) << r.name;
    EXPECT_EQ(model->lastError() ? std::optional<Situation>(model->lastError()->situation()) : std::nullopt, r.error)
        << r.name;
    if (r.message) EXPECT_EQ(model->lastError()->messageOverride(), r.message) << r.name;
    if (r.logLine) EXPECT_TRUE(rig.logged(r.logLine)) << r.name;
    // Each verification ends with one more totals read.
    EXPECT_EQ(rig.answers->totalsReads, reads + 1) << r.name;
    // A verification does not appear among the coordinator's runs.
    EXPECT_TRUE(rig.runs().empty()) << r.name;
    // The front ends report the check they asked for from the model.
    EXPECT_EQ(model->verificationsEnded(), 1u) << r.name;
    ASSERT_TRUE(model->lastVerification()) << r.name;
    EXPECT_EQ(model->lastVerification()->mismatches, r.mismatches) << r.name;
    // The verification record carries an error only in the nasUnreachable row. A success has none,
    // and the unmapped runtime_error sets lastError but leaves the record's error empty.
    EXPECT_EQ(model->lastVerification()->error.has_value(), r.mismatches == std::nullopt && r.error != Situation::configUnavailable)
        << r.name;
  }
}

// A run whose saved login the NAS rejects asks for a new one through the
// login sheet; every way the prompt ends answers the run exactly once.
TEST(AppModel, TheLoginPromptOfAWaitingRun) {
  struct Row {
    const char* name;
    bool windowOpen;
    std::function<Async<void>(Model)> answer;
    std::size_t connects;
    std::optional<Situation> error;
    bool paused;
  };
  const Row rows[] = {
      {"saving a login continues the run with it", true,
       [](Model m) { return m->saveNASLogin("anna", "new-pass"); }, 2, std::nullopt, false},
      {"closing the main window fails the run as login-rejected", true,
       [](Model m) -> Async<void> {
         m->windowWillClose("main");
         co_return;
       },
       1, Situation::nasLoginRejected, false},
      {"dismissing the sheet fails the run as login-rejected", true,
       [](Model m) -> Async<void> {
         m->setShowNASLoginSheet(false);
         co_return;
       },
       1, Situation::nasLoginRejected, false},
      {"pausing withdraws the prompt without an error", true, [](Model m) { return m->performPrimaryAction(); }, 1,
       std::nullopt, true},
      {"without a main window no sheet is shown", false, nullptr, 1, Situation::nasLoginRejected, false},
  };
  for (const auto& r : rows) {
    ModelRig rig;
    returningUser(rig);
    // The first connect is given the rejection, which makes the run ask for a new login.
    rig.script->connectOutcomes = {std::make_exception_ptr(NASLinkError::authenticationRejected())};
    Model model = rig.build();
    rig.launch();
    // The sheet can only appear while a main window is key. The last row leaves it closed, so the
    // run fails without asking.
    if (r.windowOpen) rig.call([](AppModel& m) { m.windowBecameKey("main"); });
    int sheetShown = 0;
    // Counts each time the sheet appears, so a second prompt for the same run would show up.
    auto subscription = model->observe([&](ModelField f) {
      if (f == ModelField::showNASLoginSheet && model->showNASLoginSheet()) ++sheetShown;
    });

    rig.run([](Model m) { return m->performPrimaryAction(); });
    rig.settle();
    if (r.windowOpen) {
      ASSERT_TRUE(model->showNASLoginSheet()) << r.name;
      // The saved user comes before the configuration's default.
      EXPECT_EQ(model->suggestedUsername(), std::optional<std::string>("anna")) << r.name;
      // Ends the prompt in this row's way while the run waits for it.
      rig.run(r.answer);
    }
    // Waits for the run to end, whichever way the prompt was answered.
    rig.until([&] { return !model->coordinatorState().is<S::Running>(); });
    rig.settle();

    // The sheet was shown at most once, and only with a window open.
    EXPECT_EQ(sheetShown, r.windowOpen ? 1 : 0) << r.name;
    EXPECT_EQ(rig.script->connects.size(), r.connects) << r.name;
    if (r.connects == 2) EXPECT_EQ(rig.script->connects[1].second, (NASCredentials{"anna", "new-pass"})) << r.name;
    EXPECT_EQ(model->lastError() ? std::optional<Situation>(model->lastError()->situation()) : std::nullopt, r.error)
        << r.name;
    if (r.error) {
      // A run that got no new login ends waiting for the user on nasLoginRejected. Its attention
      // action is to update the login.
      EXPECT_EQ(model->coordinatorState(), S::waiting(Situation::nasLoginRejected, awaitingUserDate)) << r.name;
      EXPECT_EQ(model->attentionAction()->kind, UserAction::Kind::updateLogin) << r.name;
    }
    EXPECT_EQ(model->coordinatorState().is<S::Paused>(), r.paused) << r.name;
    if (r.paused) EXPECT_FALSE(model->showNASLoginSheet()) << r.name;
    EXPECT_TRUE(rig.logged("the Synology rejected the saved login; asking for it once")) << r.name;
    // Each way of ending the prompt answers the one run; none starts a second.
    EXPECT_EQ(rig.runs().size(), 1u) << r.name;
  }
}

TEST(AppModel, ALoginSavedAfterTheRunGaveUpStartsANewRun) {
  ModelRig rig;
  returningUser(rig);
  rig.script->connectOutcomes = {std::make_exception_ptr(NASLinkError::authenticationRejected())};
  Model model = rig.build();
  rig.launch();
  rig.call([](AppModel& m) { m.windowBecameKey("main"); });
  rig.run([](Model m) { return m->performPrimaryAction(); });
  rig.settle();
  rig.call([](AppModel& m) { m.windowWillClose("main"); });
  // The run has given up on its prompt and waits, so the later save can't be delivered to it.
  rig.until([&] { return model->coordinatorState().is<S::Waiting>(); });

  // The attention button asks again; the old run has had its answer.
  rig.call([](AppModel& m) { m.windowBecameKey("main"); });
  rig.run([](Model m) { return m->handleUserAction(UserAction::Kind::updateLogin); });
  EXPECT_TRUE(model->showNASLoginSheet());
  // With no run waiting, the suggestion is the configuration's default user rather than the saved
  // one.
  EXPECT_EQ(model->suggestedUsername(), std::optional<std::string>("anna.nas"));
  rig.run([](Model m) { return m->saveNASLogin("anna", "new-pass"); });
  rig.until([&] { return model->coordinatorState().is<S::Idle>(); });
  // Saving the new login starts a second manual run, which connects with the new credentials.
  EXPECT_EQ(rig.runs(), (std::vector<RunTrigger>{RunTrigger::manual, RunTrigger::manual}));
  EXPECT_EQ(rig.script->connects.back().second, (NASCredentials{"anna", "new-pass"}));
  EXPECT_FALSE(model->lastError());
}

TEST(AppModel, TheSecondOfTwoNoticesStaysItsFullSixSeconds) {
  ModelRig rig;
  Model model = rig.build();
  // A second notice replaces the first and restarts the six-second timer. Three seconds later the
  // first would have been halfway; the second still shows until 6.0 seconds after it appeared.
  rig.call([](AppModel& m) { m.showNotice("first"); });
  rig.advance(3);
  rig.call([](AppModel& m) { m.showNotice("second"); });
  rig.advance(3);
  EXPECT_EQ(model->notice(), std::optional<std::string>("second"));
  rig.advance(2.9);
  EXPECT_EQ(model->notice(), std::optional<std::string>("second"));
  rig.advance(0.1);
  EXPECT_FALSE(model->notice());
}

// With access to the photo folder missing the coordinator waits for the
// user; access that comes back starts a manual run.
TEST(AppModel, PhotosAccessGrantedWhileWaitingForItSyncsAgain) {
  struct Row {
    const char* name;
    std::function<void(ModelRig&)> grant;
  };
  // Access can come back in two ways: the folder becomes readable and is noticed when a main
  // window opens, or a new folder is chosen and authorized through the attention action.
  const Row rows[] = {
      {"the folder became readable and the main window opens",
       [](ModelRig& rig) {
         rig.photos->setAuthorization(PhotoAuthorization::authorized);
         rig.call([](AppModel& m) { m.windowBecameKey("main-1"); });
       }},
      {"another folder is chosen from the attention button",
       [](ModelRig& rig) {
         rig.interface->folderAnswer = "/srv/photos";
         rig.photos->setRequestAuthorizationAnswer(PhotoAuthorization::authorized);
         rig.run([](Model m) { return m->handleUserAction(UserAction::Kind::openSystemSettings); });
       }},
  };
  for (const auto& r : rows) {
    ModelRig rig;
    returningUser(rig);
    // Denied access makes the first run wait on photosAccessMissing with the open-settings action.
    rig.photos->setAuthorization(PhotoAuthorization::denied);
    Model model = rig.build();
    rig.launch();
    rig.run([](Model m) { return m->performPrimaryAction(); });
    rig.until([&] { return model->coordinatorState().is<S::Waiting>(); });
    ASSERT_EQ(model->coordinatorState(), S::waiting(Situation::photosAccessMissing, awaitingUserDate)) << r.name;
    EXPECT_EQ(model->attention(), std::optional<Situation>(Situation::photosAccessMissing)) << r.name;
    EXPECT_EQ(model->attentionAction()->kind, UserAction::Kind::openSystemSettings) << r.name;
    // Nothing has been granted yet, so the resync line must not have been logged.
    EXPECT_FALSE(rig.logged("Photos access granted; syncing again")) << r.name;

    r.grant(rig);
    // Regaining access starts a second manual run, which ends idle with no error or attention
    // left.
    rig.until([&] { return rig.script->syncs == 1 && model->coordinatorState().is<S::Idle>(); });
    rig.settle();
    EXPECT_EQ(model->authorization(), PhotoAuthorization::authorized) << r.name;
    EXPECT_TRUE(rig.logged("Photos access granted; syncing again")) << r.name;
    EXPECT_EQ(rig.runs(), (std::vector<RunTrigger>{RunTrigger::manual, RunTrigger::manual})) << r.name;
    EXPECT_FALSE(model->lastError()) << r.name;
    EXPECT_FALSE(model->attention()) << r.name;
  }
}

TEST(AppModel, SignInOutcomes) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    bool loginSaved;
    std::optional<Situation> lastError;
    bool sheet;
    const char* logLine;
  };
  // A user cancel counts as no error and logs nothing. A refused token exchange maps to
  // notSignedIn. An error with no situation maps to configUnavailable with generic user text and
  // the raw message as detail.
  const Row rows[] = {
      {"signed in without a saved login: the sheet, prefilled", nullptr, false, std::nullopt, true, nullptr},
      {"signed in with a saved login: nothing to ask", nullptr, true, std::nullopt, false, nullptr},
      {"the user closed the browser", std::make_exception_ptr(IdentityError::userCancelled()), false, std::nullopt,
       false, nullptr},
      {"the provider refused the code",
       std::make_exception_ptr(IdentityError::tokenExchangeFailed(400, "invalid_grant")), false,
       Situation::notSignedIn, false, "sign-in failed: token exchange failed (HTTP 400): invalid_grant"},
      {"an error without a situation", std::make_exception_ptr(std::runtime_error("socket closed")), false,
       Situation::configUnavailable, false, "sign-in failed: socket closed"},
  };
  for (const auto& r : rows) {
    ModelRig rig;
    rig.configCache->value = cachedConfig("anna.nas", rig.clock->now());
    // A saved login means a successful sign-in has nothing to ask, so the sheet stays closed.
    if (r.loginSaved) rig.credentials->value = NASCredentials{"anna", "pw"};
    rig.auth->signInError = r.error;
    Model model = rig.build();
    rig.launch();
    rig.run([](Model m) { return m->signIn(); });
    EXPECT_EQ(model->isSignedIn(), r.error == nullptr) << r.name;
    EXPECT_EQ(model->showNASLoginSheet(), r.sheet) << r.name;
    if (r.sheet) EXPECT_EQ(model->suggestedUsername(), std::optional<std::string>("anna.nas")) << r.name;
    EXPECT_EQ(model->lastError() ? std::optional<Situation>(model->lastError()->situation()) : std::nullopt,
              r.lastError)
        << r.name;
    if (r.lastError == Situation::configUnavailable) {
      EXPECT_EQ(model->lastError()->userText(), "Something went wrong — I'll keep trying.") << r.name;
      EXPECT_EQ(model->lastError()->detail(), "socket closed") << r.name;
    }
    if (r.logLine) EXPECT_TRUE(rig.logged(r.logLine)) << r.name;
    else EXPECT_TRUE(rig.logLines().empty()) << r.name;
  }
}

TEST(AppModel, SigningInWhileRunsWaitForItStartsAManualRun) {
  ModelRig rig;
  returningUser(rig);
  // Signed out, the user's first run waits on notSignedIn.
  rig.auth->signedIn = false;
  Model model = rig.build();
  rig.launch();
  rig.run([](Model m) { return m->performPrimaryAction(); });
  rig.until([&] { return model->coordinatorState().is<S::Waiting>(); });
  EXPECT_EQ(model->attention(), std::optional<Situation>(Situation::notSignedIn));

  // Signing in through the attention action starts a second manual run. Only that one reaches the
  // sync step, since the first ended waiting.
  rig.run([](Model m) { return m->handleUserAction(UserAction::Kind::signIn); });
  rig.until([&] { return model->coordinatorState().is<S::Idle>(); });
  EXPECT_EQ(rig.runs(), (std::vector<RunTrigger>{RunTrigger::manual, RunTrigger::manual}));
  EXPECT_EQ(rig.script->syncs, 1);
  EXPECT_FALSE(model->lastError());

  // Signing out forgets the cached configuration too.
  rig.run([](Model m) { return m->signOut(); });
  EXPECT_FALSE(model->isSignedIn());
  EXPECT_EQ(rig.answers->clearedConfigCaches, 1);
  EXPECT_FALSE(rig.configCache->value);
  EXPECT_TRUE(rig.logged("signed out"));
}

TEST(AppModel, AlreadySignedInTheChecklistsSignInStepAsksForTheNASLogin) {
  ModelRig rig;
  rig.auth->signedIn = true;
  rig.configCache->value = cachedConfig("family", rig.clock->now());
  Model model = rig.build();
  rig.launch();
  rig.run([](Model m) { return m->handleFirstRunAction(FirstRunStepID::signIn); });
  // Already signed in, the step skips the sign-in call and goes straight to the NAS login sheet,
  // suggesting the configuration's default user.
  EXPECT_EQ(rig.auth->signIns, 0);
  EXPECT_TRUE(model->showNASLoginSheet());
  EXPECT_EQ(model->suggestedUsername(), std::optional<std::string>("family"));
}

TEST(AppModel, SavingTheNASLogin) {
  struct Row {
    const char* name;
    std::string username;
    std::string password;
    bool keychainFails;
    std::optional<NASCredentials> stored;
    std::optional<std::string> shownUser;
  };
  // Trimming covers tabs, no-break spaces and line breaks. A name of only white space, including
  // an em space, or an empty password is ignored and keeps the sheet open. A store failure closes
  // the sheet, remembers nothing and logs the refusal.
  const Row rows[] = {
      {"trimmed of spaces and line breaks", "\t anna\u00a0\r\n", "pw", false, NASCredentials{"anna", "pw"}, "anna"},
      {"the password is kept as typed", "anna", " pw ", false, NASCredentials{"anna", " pw "}, "anna"},
      {"only white space is no name", " \u2003\n", "pw", false, std::nullopt, std::nullopt},
      {"an empty password is no login", "anna", "", false, std::nullopt, std::nullopt},
      {"the keychain refuses: not remembered", "anna", "pw", true, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    ModelRig rig;
    rig.credentials->failSave = r.keychainFails;
    Model model = rig.build();
    rig.call([](AppModel& m) { m.setShowNASLoginSheet(true); });
    rig.run([&](Model m) { return m->saveNASLogin(r.username, r.password); });
    EXPECT_EQ(rig.credentials->value, r.stored) << r.name;
    EXPECT_EQ(model->nasUsername(), r.shownUser) << r.name;
    // The sheet stays open only for rejected input, not for a store failure.
    const bool ignored = !r.keychainFails && !r.stored;
    EXPECT_EQ(model->showNASLoginSheet(), ignored) << r.name;
    EXPECT_EQ(rig.logged("could not save the Synology login to the Keychain: store write refused"), r.keychainFails)
        << r.name;
  }
}

TEST(AppModel, RunEvents) {
  ModelRig rig;
  Model model = rig.build();
  rig.launch();
  const int reads = rig.answers->totalsReads;

  ArchiveProgress progress;
  progress.phase = ArchivePhase::copying;
  progress.totals.assets = 40;
  progress.totals.assetsFullyVerified = 10;
  // A progress event sets the model's progress and also its totals.
  rig.script->events.yield(RunEvent::progress(progress));
  rig.settle();
  EXPECT_EQ(model->progress(), progress);
  EXPECT_EQ(model->totals().assets, 40);

  rig.script->events.yield(RunEvent::failed(KelvaneError(Situation::icloudDownloadFailing, "3 downloads failed")));
  rig.settle();
  ASSERT_TRUE(model->lastError());
  EXPECT_EQ(model->lastError()->situation(), Situation::icloudDownloadFailing);

  // A finished run clears the error even when it only partly succeeded.
  rig.script->events.yield(RunEvent::finished(summaryOf(RunOutcome::partial, rig.clock->now())));
  rig.settle();
  EXPECT_FALSE(model->lastError());
  EXPECT_EQ(rig.answers->totalsReads, reads + 1);
}

TEST(AppModel, ObserversHearOfChangesOnlyOnTheMainExecutor) {
  ModelRig rig;
  Model model = rig.build();
  std::vector<ModelField> first;
  std::vector<ModelField> second;
  bool offMain = false;
  auto a = model->observe([&](ModelField f) {
    first.push_back(f);
    // Records any notification delivered off the main executor.
    if (!rig.main.running_in_this_thread()) offMain = true;
  });
  AppModel::Subscription b;
  b = model->observe([&](ModelField f) {
    second.push_back(f);
    // An observer may end its own subscription while it is being told.
    b.reset();
  });
  rig.call([](AppModel& m) {
    m.setDetailsExpanded(true);
    m.setDetailsExpanded(true);  // no change, nobody told
    m.setDetailsExpanded(false);
  });
  // Setting an unchanged value notifies nobody: true, true, false gives two notifications to the
  // first observer.
  EXPECT_EQ(first, (std::vector<ModelField>{ModelField::detailsExpanded, ModelField::detailsExpanded}));
  EXPECT_EQ(second, std::vector<ModelField>{ModelField::detailsExpanded});
  EXPECT_FALSE(offMain);

  a.reset();
  rig.call([](AppModel& m) { m.setDetailsExpanded(true); });
  // After its subscription is reset, the first observer hears nothing more.
  EXPECT_EQ(first.size(), 2u);
}

TEST(AppModel, TheActivationPolicyFollowsTheMainAndSettingsWindows) {
  ModelRig rig;
  rig.answers->nasStatus = NASStatus{true, true, true, "smb://127.0.0.1:14450/photo"};
  rig.configCache->value = cachedConfig("anna.nas", addSeconds(rig.clock->now(), Seconds(-120)));
  Model model = rig.build();
  rig.launch();
  // A window whose id is not a main one changes neither the policy nor the open state.
  rig.call([](AppModel& m) { m.windowBecameKey("about"); });  // not a main window
  EXPECT_TRUE(rig.interface->calls.empty());
  EXPECT_FALSE(model->isWindowOpen());

  rig.call([](AppModel& m) { m.windowBecameKey("main-AppWindow-1"); });
  EXPECT_TRUE(model->isWindowOpen());
  // The first main window makes the application regular and activates it.
  EXPECT_EQ(rig.interface->calls, (std::vector<std::string>{"regular", "activate"}));
  // Opening the main window reads the NAS status and the configuration's age.
  EXPECT_EQ(model->nasStatus(), rig.answers->nasStatus);
  EXPECT_EQ(model->configFetchedAt(), std::optional<Date>(addSeconds(rig.clock->now(), Seconds(-120))));
  EXPECT_EQ(model->detailsSnapshot().destination[0].value, "smb://127.0.0.1:14450/photo");

  // Re-keying the same main window does nothing. Closing it while the settings window is open
  // keeps the regular policy; only closing settings as well switches to accessory.
  rig.call([](AppModel& m) {
    m.windowBecameKey("main-AppWindow-1");  // already open: nothing again
    m.setSettingsOpen(true);
    m.windowWillClose("main-AppWindow-1");
  });
  EXPECT_EQ(rig.interface->calls.size(), 2u);
  rig.call([](AppModel& m) { m.setSettingsOpen(false); });
  EXPECT_EQ(rig.interface->calls, (std::vector<std::string>{"regular", "activate", "accessory"}));
}

TEST(AppModel, TheNASIsDisconnectedAfterTwoIdleHours) {
  ModelRig rig;
  returningUser(rig);
  rig.holdSyncs();
  Model model = rig.build();
  rig.launch();
  // An hour of idle time is followed by a run.
  rig.advance(3600);
  // A run started within the two hours puts the disconnect off.
  rig.run([](Model m) { return m->performPrimaryAction(); });
  rig.until([&] { return model->coordinatorState().is<S::Running>(); });
  // While the run is held, two hours pass without a disconnect: time spent running does not count
  // as idle.
  rig.advance(7200);
  EXPECT_EQ(rig.answers->disconnects, 0);
  rig.releaseSync();
  rig.until([&] { return model->coordinatorState().is<S::Idle>(); });
  // The idle timer restarts when the run ends: none at 7199 seconds, one disconnect at 7200.
  rig.advance(7199);
  EXPECT_EQ(rig.answers->disconnects, 0);
  rig.advance(1);
  EXPECT_EQ(rig.answers->disconnects, 1);
}

TEST(AppModel, ShutdownDisconnectsWithinItsDeadline) {
  struct Row {
    const char* name;
    bool hangs;
    const char* line;
  };
  const Row rows[] = {
      {"the disconnect finishes", false, "shutdown: run cancelled, share unmounted, tunnel stopped"},
      {"the disconnect hangs", true, "shutdown: disconnect did not finish within 8.0 seconds; quitting anyway"},
  };
  for (const auto& r : rows) {
    ModelRig rig;
    returningUser(rig);
    Model model = rig.build();
    rig.launch();
    rig.answers->disconnectHangs = r.hangs;
    auto shutdown = rig.start([](Model m) { return m->shutdown(); });
    // With a hanging disconnect, shutdown is still waiting at 7.9 seconds and gives up at 8.0.
    if (r.hangs) {
      rig.advance(7.9);
      EXPECT_FALSE(shutdown.isFinished()) << r.name;
      rig.advance(0.1);
    }
    rig.until([&] { return shutdown.isFinished(); });
    EXPECT_TRUE(rig.logged(r.line)) << r.name;
    EXPECT_EQ(rig.answers->disconnects, 1) << r.name;
    // The coordinator's snapshot is read on its own loop; after shutdown it is no longer started.
    EXPECT_FALSE(rig.loop.run([c = rig.coordinator]() { return c->snapshot(); }).started) << r.name;
    // Nothing is observed any more.
    rig.script->events.yield(RunEvent::failed(KelvaneError(Situation::shareFull, "full", 3)));
    rig.settle();
    EXPECT_FALSE(model->lastError()) << r.name;
    rig.answers->disconnectHangs = false;
  }
}

// A quit in the middle of a sync lets the cancelled run record its end (the
// engine's run row, the pipeline's finish line) before the share goes.
TEST(AppModel, ShutdownLetsTheCancelledRunRecordItsEndBeforeDisconnecting) {
  ModelRig rig;
  returningUser(rig);
  // The step sleeps until cancelled, swallows the cancellation, then spends two uncancellable
  // seconds recording. Shutdown must wait for that before it disconnects.
  rig.script->syncStep = [clock = rig.clock](RunTrigger trigger, ArchiveProgressHandler) -> Async<RunSummary> {
    RunSummary summary;
    summary.trigger = trigger;
    summary.outcome = RunOutcome::cancelled;
    // The engine notices the cancellation, then takes a moment to record.
    try {
      // A billion seconds never elapses on the manual clock in this test, so only the shutdown's
      // cancellation ends the sleep.
      co_await clock->sleep(Seconds(1e9));
    } catch (...) {
    }
    co_await uncancellable(co_await asio::this_coro::executor,
                           [clock]() -> Async<void> { co_await clock->sleep(Seconds(2)); });
    co_return summary;
  };
  Model model = rig.build();
  rig.launch();
  rig.run([](Model m) { return m->requestSync(); });
  rig.until([&] { return rig.script->syncs == 1; });

  auto shutdown = rig.start([](Model m) { return m->shutdown(); });
  // Right after shutdown starts, the cancelled run is still recording, so no disconnect has
  // happened yet.
  EXPECT_EQ(rig.answers->disconnects, 0) << "the run is still winding down";
  rig.advance(2);
  rig.until([&] { return shutdown.isFinished(); });
  const auto lines = rig.logLines();
  const auto finish = std::find(lines.begin(), lines.end(), "run finished: cancelled, 0 files verified, 0 file attempts failed");
  const auto down = std::find(lines.begin(), lines.end(), "shutdown: run cancelled, share unmounted, tunnel stopped");
  ASSERT_NE(finish, lines.end());
  ASSERT_NE(down, lines.end());
  // The run's finish line is logged before the shutdown line, so the share was still there while
  // the run recorded its end.
  EXPECT_LT(finish, down);
  EXPECT_EQ(rig.answers->disconnects, 1);
}

TEST(AppModel, ShutdownWaitsForACancelledRunNoLongerThanItsDeadline) {
  ModelRig rig;
  returningUser(rig);
  rig.holdSyncs();
  // A run that does not end, whatever it is told, until the test is over.
  auto endOfTest = std::make_shared<OneShot<bool>>();
  // The step waits on endOfTest without honouring cancellation, so the run outlives shutdown's
  // eight-second wait.
  rig.script->syncStep = [endOfTest](RunTrigger, ArchiveProgressHandler) -> Async<RunSummary> {
    co_await uncancellable(co_await asio::this_coro::executor, [endOfTest]() -> Async<void> {
      co_await endOfTest->wait();
    });
    co_return RunSummary{};
  };
  Model model = rig.build();
  rig.launch();
  rig.run([](Model m) { return m->requestSync(); });
  rig.until([&] { return rig.script->syncs == 1; });
  auto shutdown = rig.start([](Model m) { return m->shutdown(); });
  rig.advance(8);
  rig.until([&] { return shutdown.isFinished(); });
  EXPECT_TRUE(rig.logged("shutdown: the run did not end within 8.0 seconds; quitting anyway"));
  EXPECT_TRUE(rig.logged("shutdown: run cancelled, share unmounted, tunnel stopped"));
  // Releases the still-running step so it ends before the rig is destroyed.
  endOfTest->resume(true);
  rig.settle();
}

// A launch still on its way when the application quits starts nothing.
TEST(AppModel, ALaunchOvertakenByTheQuitStartsNoCoordinator) {
  ModelRig rig;
  returningUser(rig);
  // The gate holds the bootstrap at the stray-process kill, so shutdown completes while launch is
  // still on its way.
  rig.strayKillGate = std::make_shared<OneShot<bool>>();
  Model model = rig.build();
  rig.call([](AppModel& m) { m.bootstrap(); });
  rig.run([](Model m) { return m->shutdown(); });
  rig.strayKillGate->resume(true);
  rig.settle();
  // Once the gate opens, the launch finishes after shutdown. An hour later the coordinator is
  // still not started and no run has happened.
  rig.advance(3600);
  EXPECT_FALSE(rig.loop.run([c = rig.coordinator]() { return c->snapshot(); }).started);
  EXPECT_TRUE(rig.runs().empty());
}

TEST(AppModel, HowTheLastRunEndedIsInTheModel) {
  ModelRig rig;
  returningUser(rig);
  Model model = rig.build();
  rig.launch();
  std::vector<ModelField> changes;
  auto subscription = model->observe([&](ModelField f) { changes.push_back(f); });
  EXPECT_EQ(model->runsEnded(), 0u);

  rig.run([](Model m) { return m->requestSync(); });
  // The first run completes, and lastRunEnd is published as a field change.
  rig.until([&] { return model->runsEnded() == 1; });
  EXPECT_TRUE(model->lastRunEnd()->isComplete());
  EXPECT_TRUE(contains(changes, ModelField::lastRunEnd));

  // A rejected connect with no window open ends the second run with nasLoginRejected in
  // lastRunEnd.
  rig.script->connectOutcomes = {std::make_exception_ptr(NASLinkError::authenticationRejected())};
  rig.run([](Model m) { return m->requestSync(); });
  rig.until([&] { return model->runsEnded() == 2; });
  ASSERT_TRUE(model->lastRunEnd()->error);
  EXPECT_EQ(model->lastRunEnd()->error->situation(), Situation::nasLoginRejected);
}

TEST(AppModel, TheAppearanceIsAFieldTheSettingsChange) {
  ModelRig rig;
  rig.defaults->set(DefaultsKey::appearance, "dark");
  Model model = rig.build();
  EXPECT_EQ(model->appearance(), Appearance::dark);
  std::vector<ModelField> changes;
  auto subscription = model->observe([&](ModelField f) { changes.push_back(f); });
  // setAppearance stores the choice, applies it once through the interface and notifies only the
  // appearance field.
  rig.run([](Model m) { return m->setAppearance(Appearance::light); });
  EXPECT_EQ(model->appearance(), Appearance::light);
  EXPECT_EQ(rig.defaults->string(DefaultsKey::appearance), "light");
  EXPECT_EQ(rig.interface->appearances, std::vector<Appearance>{Appearance::light});
  EXPECT_EQ(changes, std::vector<ModelField>{ModelField::appearance});
  rig.run([](Model m) { return m->setAppearance(Appearance::system); });
  // The system appearance is stored as "auto".
  EXPECT_EQ(rig.defaults->string(DefaultsKey::appearance), "auto");
}

TEST(AppModel, ShutdownAnswersAPendingLoginPromptWithNothing) {
  ModelRig rig;
  returningUser(rig);
  rig.script->connectOutcomes = {std::make_exception_ptr(NASLinkError::authenticationRejected())};
  Model model = rig.build();
  rig.launch();
  rig.call([](AppModel& m) { m.windowBecameKey("main"); });
  rig.run([](Model m) { return m->performPrimaryAction(); });
  rig.settle();
  ASSERT_TRUE(model->showNASLoginSheet());
  // Shutdown answers the pending prompt with nothing. The run is cancelled with no second connect,
  // no error and no run left in flight.
  rig.run([](Model m) { return m->shutdown(); });
  rig.settle();
  EXPECT_EQ(rig.script->connects.size(), 1u);
  // The stopped coordinator cancelled the run: no failure reaches the user.
  EXPECT_FALSE(model->lastError());
  EXPECT_FALSE(rig.loop.run([c = rig.coordinator]() { return c->snapshot(); }).runInFlight);
}

TEST(AppModel, LaunchOfAStartedUserStartsTheCoordinatorAndCatchesUp) {
  ModelRig rig;
  returningUser(rig);
  rig.defaults->set(DefaultsKey::cadence, "hourly");
  // An hourly cadence with the last complete run two hours ago makes launch start one catch-up run
  // with the schedule trigger.
  rig.answers->totals.lastSyncRun = summaryOf(RunOutcome::complete, addSeconds(rig.clock->now(), Seconds(-2 * 3600)));
  Model model = rig.build();
  rig.launch();
  rig.until([&] { return rig.script->syncs == 1 && model->coordinatorState().is<S::Idle>(); });
  EXPECT_EQ(rig.runs(), std::vector<RunTrigger>{RunTrigger::schedule});
  EXPECT_EQ(rig.answers->observationStarts, 1);
  EXPECT_EQ(model->cadence(), Cadence::hourly);
  const auto lines = rig.logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("catch-up: a scheduled sync was missed"); }));
}

TEST(AppModel, ALaunchRunsWithoutWaitingForTheLibraryCount) {
  ModelRig rig;
  returningUser(rig);
  rig.defaults->set(DefaultsKey::cadence, "hourly");
  rig.answers->totals.lastSyncRun = summaryOf(RunOutcome::complete, addSeconds(rig.clock->now(), Seconds(-2 * 3600)));
  rig.photos->addAsset(makeAsset("asset-0", rig.clock->now(), "IMG_0000.JPG"));
  // Holding the count keeps the library count unread, so the test can show the scheduled run
  // starting before the count arrives.
  rig.photos->holdCount(true);
  Model model = rig.build();
  rig.launch();
  rig.until([&] { return rig.script->syncs == 1; });
  EXPECT_FALSE(model->libraryCount()) << "the count is still reading the folder";
  rig.photos->holdCount(false);
  rig.until([&] { return model->libraryCount().has_value(); });
  EXPECT_EQ(model->libraryCount(), std::optional<std::int64_t>(1));
}

TEST(AppModel, AFailedTotalsReadKeepsTheLastTotals) {
  ModelRig rig;
  rig.answers->totals.assets = 12;
  Model model = rig.build();
  rig.launch();
  EXPECT_EQ(model->totals().assets, 12);
  // A failing totals read keeps the previous totals of 12 and logs the cause.
  rig.answers->totalsError = std::make_exception_ptr(std::runtime_error("database is locked"));
  rig.run([](Model m) { return m->refreshTotals(); });
  EXPECT_EQ(model->totals().assets, 12);
  EXPECT_TRUE(rig.logged("could not read archive totals from the catalog: database is locked"));
}

TEST(AppModel, AKeychainThatCannotBeReadForgetsTheShownLogin) {
  ModelRig rig;
  rig.credentials->value = NASCredentials{"anna", "pw"};
  Model model = rig.build();
  rig.launch();
  EXPECT_EQ(model->nasUsername(), std::optional<std::string>("anna"));
  // A failing credential read clears the shown username and logs the refusal.
  rig.credentials->failLoad = true;
  rig.run([](Model m) { return m->refreshState(); });
  EXPECT_FALSE(model->nasUsername());
  EXPECT_TRUE(rig.logged("could not read the Synology login from the Keychain: store read refused"));
}

TEST(AppModel, LaunchAtLogin) {
  struct Row {
    const char* name;
    bool enable;
    std::exception_ptr error;
    LoginItemStatus after;
    bool launchAtLogin;
    bool needsApproval;
    const char* line;
  };
  // Requiring approval leaves launch at login off and flags that approval is needed. A refusal
  // leaves it off. A failed attempt to turn it off leaves it on, as statusAfterError reports.
  const Row rows[] = {
      {"enabled", true, nullptr, LoginItemStatus::enabled, true, false, nullptr},
      {"held for approval", true, std::make_exception_ptr(LoginItemError::requiresApproval()),
       LoginItemStatus::requiresApproval, false, true, "launch at login: waiting for approval in System Settings"},
      {"refused", true, std::make_exception_ptr(std::runtime_error("read-only file system")),
       LoginItemStatus::notRegistered, false, false, "launch at login on failed: read-only file system"},
      {"turning it off fails", false, std::make_exception_ptr(std::runtime_error("permission denied")),
       LoginItemStatus::enabled, true, false, "launch at login off failed: permission denied"},
  };
  for (const auto& r : rows) {
    ModelRig rig;
    rig.loginItem->error = r.error;
    rig.loginItem->statusAfterError = r.after;
    Model model = rig.build();
    rig.run([&](std::shared_ptr<AppModel> m) { return m->setLaunchAtLogin(r.enable); });
    EXPECT_EQ(model->launchAtLogin(), r.launchAtLogin) << r.name;
    EXPECT_EQ(model->loginItemNeedsApproval(), r.needsApproval) << r.name;
    if (r.line) EXPECT_TRUE(rig.logged(r.line)) << r.name;
  }
}

TEST(AppModel, ThePrimaryActionFollowsTheCard) {
  ModelRig rig;
  returningUser(rig);
  rig.holdSyncs();
  Model model = rig.build();
  rig.launch();
  // The primary action follows the card: sync now while idle, pause while running, resume while
  // paused by the user.
  EXPECT_EQ(model->card().primary, PrimaryAction::syncNow);
  rig.run([](Model m) { return m->performPrimaryAction(); });
  rig.until([&] { return model->coordinatorState() == S::running(RunTrigger::manual); });
  EXPECT_EQ(model->card().primary, PrimaryAction::pause);
  rig.run([](Model m) { return m->performPrimaryAction(); });
  rig.until([&] { return model->coordinatorState() == S::paused(PauseReason::user); });
  EXPECT_EQ(model->card().primary, PrimaryAction::resume);
  rig.releaseSync();
  rig.run([](Model m) { return m->performPrimaryAction(); });
  rig.until([&] { return !model->coordinatorState().is<S::Paused>(); });
  EXPECT_EQ(rig.runs().front(), RunTrigger::manual);
}

TEST(AppModel, TheCadenceIsStoredAndHandedToTheCoordinator) {
  ModelRig rig;
  Model model = rig.build();
  rig.run([](Model m) { return m->setCadence(Cadence::hourly); });
  EXPECT_EQ(model->cadence(), Cadence::hourly);
  EXPECT_EQ(rig.defaults->string(DefaultsKey::cadence), std::optional<std::string>("hourly"));
  // The chosen cadence is stored and also reaches the coordinator, read from its snapshot on its
  // loop.
  EXPECT_EQ(rig.loop.run([c = rig.coordinator]() { return c->snapshot(); }).cadence, Cadence::hourly);
}

TEST(AppModel, CopyDiagnosticsReadsTheNASStatusAndPutsTheTextOnTheClipboard) {
  ModelRig rig;
  rig.answers->nasStatus = NASStatus{true, true, false, "smb://127.0.0.1:14450/photo"};
  Model model = rig.build();
  rig.launch();
  // copyDiagnostics reads the NAS status, puts one text on the clipboard and stores the status in
  // the model.
  rig.run([](Model m) { return m->copyDiagnostics(); });
  ASSERT_EQ(rig.interface->pasteboard.size(), 1u);
  const auto& text = rig.interface->pasteboard[0];
  EXPECT_TRUE(text.starts_with("Kelvane diagnostics\nversion: 0.1.0 (7)\n")) << text;
  EXPECT_NE(text.find("\nnas: tunnelUp=yes mounted=yes healthy=no\n"), std::string::npos) << text;
  EXPECT_EQ(model->nasStatus(), rig.answers->nasStatus);
  // The clipboard text equals diagnosticsText at the same moment, so both come from one formatter.
  EXPECT_EQ(text, model->diagnosticsText(rig.clock->now()));
}

}  // namespace
}  // namespace kv::test
