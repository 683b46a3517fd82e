// The run pipeline over scripted operations: every row of its failure
// handling, both second chances of the connection in either order, the
// events it sends and the lines it logs.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/pipeline/NASLoginPrompter.h"
#include "app/pipeline/RunPipeline.h"
#include "archive/ZovarIviduvaError.h"
#include "core/async/OneShot.h"
#include "identity/IdentityError.h"
#include "naslink/NASLinkError.h"
#include "tests/support/TestLoop.h"
#include "tests/support/app/PipelineScript.h"
#include "ui/KelvaneError.h"

namespace kv::test {
namespace {

using LinkCase = NASLinkError::Case;

// Turns a NASLinkError case into a stored exception so the tables can script each connect attempt
// by kind. The arguments are fixed, so a test can rebuild the same error, such as mountFailed(64,
// "host is down"), and compare its detail with what the pipeline reports.
std::exception_ptr linkError(LinkCase kind) {
  switch (kind) {
    case LinkCase::molerunMissing:
      return std::make_exception_ptr(NASLinkError::molerunMissing("/opt/kelvane/libexec/molerun"));
    case LinkCase::tunnelTimeout:
      return std::make_exception_ptr(NASLinkError::tunnelTimeout("listening never reported"));
    case LinkCase::tunnelExited:
      return std::make_exception_ptr(NASLinkError::tunnelExited(1, "remote refused"));
    case LinkCase::mountFailed:
      return std::make_exception_ptr(NASLinkError::mountFailed(64, "host is down"));
    case LinkCase::destinationCreateFailed:
      return std::make_exception_ptr(NASLinkError::destinationCreateFailed("permission denied"));
    case LinkCase::authenticationRejected:
      return std::make_exception_ptr(NASLinkError::authenticationRejected());
    case LinkCase::mountUnhealthy:
      return std::make_exception_ptr(NASLinkError::mountUnhealthy());
    case LinkCase::disconnectedDuringConnect:
      return std::make_exception_ptr(NASLinkError::disconnectedDuringConnect());
  }
  // Reached only for a value outside the listed cases; the result is then a null exception_ptr.
  return nullptr;
}

// rfind with position 0 can only match at the start, so it returns 0 exactly when the line begins
// with prefix. For example, "connect failed (x)" counts for the prefix "connect failed (", but "a
// connect failed (" does not.
std::size_t countStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Waits until the calling task is cancelled (without throwing).
Async<void> untilCancelled() {
  // The one-shot is shared by the waiter and the cancel callback, so it lives as long as either
  // still holds it.
  auto shot = std::make_shared<OneShot<bool>>();
  // The waiter runs on the caller's own executor and ends only when the one-shot is resumed.
  auto waiter = Task<bool>::spawn(co_await asio::this_coro::executor,
                                  [shot]() -> Async<bool> { co_return co_await shot->wait(); });
  // When the calling task is cancelled, the callback resumes the one-shot with true, so the waiter
  // ends with a value and this coroutine returns normally. Steps built on it can therefore go on
  // after a cancellation and either return a summary or throw their own error.
  co_await waiter.valueCallingOnCancel([shot] { shot->resume(true); });
}

// Each test drives a RunPipeline over a shared PipelineScript. The script supplies the scripted
// outcomes and records connects, configuration calls, prompts, warm-ups, log lines and received
// events for the assertions.
class RunPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pipeline reads the script through the shared pointer, so changes a test makes to script
    // after SetUp still reach it.
    pipeline = PipelineScript::pipeline(script);
    receiver = PipelineScript::receiveEvents(script, loop.executor());
  }
  void TearDown() override {
    // Finishing the event stream lets the receiver task end; the loop then runs until it has, so
    // no task outlives the loop.
    script->events.finish();
    loop.runUntil([&] { return receiver.isFinished(); });
  }

  // Holds a run's result: the summary when the task returned one, otherwise the exception it ended
  // with, cancellation included.
  struct Outcome {
    std::optional<RunSummary> summary;
    std::exception_ptr error;
  };

  template <class T>
  static Outcome outcomeOf(const Task<T>& task) {
    Outcome outcome;
    try {
      // Only RunSummary tasks have a summary to keep; for other result types get() is still called
      // so that any exception is captured.
      if constexpr (std::is_same_v<T, RunSummary>) outcome.summary = task.get();
      else task.get();
    } catch (...) {
      // catch (...) keeps every kind of ending, including a cancellation, which tests check with
      // isCancellation.
      outcome.error = std::current_exception();
    }
    return outcome;
  }

  Outcome run(RunTrigger trigger = RunTrigger::manual) {
    // The lambda copies the pipeline pointer, so the task does not depend on the fixture member
    // staying the same while it runs.
    auto task = Task<RunSummary>::spawn(loop.executor(), [p = pipeline, trigger] { return p->run(trigger); });
    loop.runUntil([&] { return task.isFinished(); });
    // The task can finish while its last events are still queued for the receiver; without this
    // poll, received could miss the final Failed or Finished event.
    loop.poll();  // deliver the events
    return outcomeOf(task);
  }

  // The situations of the `failed` events, and how many `finished` and
  // `progress` events came.
  std::vector<Situation> failedSituations() const {
    // Situations are kept in arrival order, so back() is the most recent failure.
    std::vector<Situation> out;
    for (const auto& e : script->received) {
      if (auto* f = e.as<RunEvent::Failed>()) out.push_back(f->error.situation());
    }
    return out;
  }
  // The argument is only a tag: a default-constructed event such as RunEvent::Finished{} whose
  // type, taken with decltype, selects the alternative that as<>() looks for.
  int count(auto tag) const {
    using Case = decltype(tag);
    return static_cast<int>(std::count_if(script->received.begin(), script->received.end(),
                                          [](const RunEvent& e) { return e.as<Case>() != nullptr; }));
  }

  // A fresh script for the next case of a table; the events keep flowing
  // to the same receiver.
  void reset() {
    // The event channel is saved before the script is replaced, so the receiver started in SetUp
    // keeps delivering to the same script object.
    auto events = script->events;
    *script = PipelineScript{};
    script->events = events;
    // The pipeline is rebuilt so that it reads the fresh scripted state.
    pipeline = PipelineScript::pipeline(script);
  }

  // Members are destroyed in reverse order, so receiver and pipeline go before the loop they run
  // on.
  TestLoop loop;
  std::shared_ptr<PipelineScript> script = std::make_shared<PipelineScript>();
  std::shared_ptr<RunPipeline> pipeline;
  Task<void> receiver;
};

TEST_F(RunPipelineTest, ACompletedRunLogsItsStartAndFinishAndSendsProgressThenFinished) {
  // The step reports progress twice and then returns. Together with the Finished event this makes
  // three received events, in the order they were sent: received[1] is the second report, with 10
  // bytes.
  script->syncStep = [](RunTrigger trigger, ArchiveProgressHandler progress) -> Async<RunSummary> {
    ArchiveProgress p;
    p.phase = ArchivePhase::copying;
    progress(p);
    p.bytesCopiedThisRun = 10;
    progress(p);
    RunSummary s;
    s.trigger = trigger;
    s.resourcesVerified = 12;
    s.outcome = RunOutcome::complete;
    co_return s;
  };
  auto outcome = run(RunTrigger::schedule);
  ASSERT_TRUE(outcome.summary);
  EXPECT_EQ(outcome.summary->resourcesVerified, 12);
  // The finish line takes its counts from the summary: 12 verified, and the failed attempts left
  // at their default of 0.
  EXPECT_EQ(script->log, (std::vector<std::string>{"run started (schedule)",
                                                   "run finished: complete, 12 files verified, 0 file attempts failed"}));
  ASSERT_EQ(script->received.size(), 3u);
  EXPECT_EQ(script->received[1].as<RunEvent::Progress>()->progress.bytesCopiedThisRun, 10);
  EXPECT_EQ(script->received[2].as<RunEvent::Finished>()->summary, *outcome.summary);
  // A single configuration fetch, not forced; the connection tables expect a second entry, true,
  // only after a connect failure that is retried.
  EXPECT_EQ(script->configCalls, std::vector<bool>{false});
  ASSERT_EQ(script->connects.size(), 1u);
  // No login was arranged, so the script's default saved password is used.
  EXPECT_EQ(script->connects[0].second.password, "saved-pass");
  // The script notes how many warm-ups had started when each connect began; 1 shows the warm-up
  // came first.
  EXPECT_EQ(script->warmUpsAtConnect, std::vector<int>{1}) << "the sync's warm-up starts before the connection";
}

TEST_F(RunPipelineTest, PhotosAccessDeniedOnAManualRunTriesNoConnection) {
  // Without photo access the run stops before anything else. No warm-up, configuration fetch or
  // connection happens, and the only log line is the stop line.
  script->photosAuthorized = false;
  auto outcome = run(RunTrigger::manual);
  EXPECT_TRUE(script->connects.empty());
  EXPECT_EQ(script->warmUps, 0);
  EXPECT_TRUE(script->configCalls.empty());
  ASSERT_EQ(script->log.size(), 1u);
  EXPECT_EQ(script->log[0].rfind("run manual stopped: ", 0), 0u) << script->log[0];
  EXPECT_EQ(failedSituations(), std::vector<Situation>{Situation::photosAccessMissing});
  // Any exception type other than KelvaneError would leave this block, and gtest would then report
  // the test as failed.
  try {
    std::rethrow_exception(outcome.error);
  } catch (const KelvaneError& e) {
    EXPECT_EQ(e.situation(), Situation::photosAccessMissing);
  }
}

// Each case fails before any connection is tried. It must send exactly one Failed event, carrying
// the given situation and detail, and log its optional extra line followed by "run change stopped:
// " plus that detail. For example, the first case logs two lines, while "not signed in" logs one.
TEST_F(RunPipelineTest, FailuresBeforeTheConnection) {
  struct Case {
    const char* name;
    std::function<void(PipelineScript&)> arrange;
    Situation situation;
    std::string detail;     // of the failed event's error
    std::string extraLine;  // logged before the context line, or empty
  };
  const std::vector<Case> cases = {
      {"keychain read error",
       [](PipelineScript& s) { s.keychainFailure = std::make_exception_ptr(std::runtime_error("interaction not allowed")); },
       Situation::nasLoginRejected, "Keychain read failed: interaction not allowed",
       "could not read the Synology login from the Keychain: interaction not allowed"},
      {"not signed in", [](PipelineScript& s) { s.signedIn = false; }, Situation::notSignedIn,
       IdentityError::notSignedIn().detail(), ""},
      {"no login saved", [](PipelineScript& s) { s.savedLogin.reset(); }, Situation::nasLoginRejected,
       "No Synology login saved yet", ""},
      {"configuration unavailable",
       [](PipelineScript& s) {
         // A configuration fetch failing with an IdentityError and one failing with a plain
         // KelvaneError both end as configUnavailable, and their detail passes through unchanged.
         s.configFailure = std::make_exception_ptr(IdentityError::configFetchFailed(503, "maintenance"));
       },
       Situation::configUnavailable, IdentityError::configFetchFailed(503, "maintenance").detail(), ""},
      {"no identity settings",
       [](PipelineScript& s) {
         s.configFailure =
             std::make_exception_ptr(KelvaneError(Situation::configUnavailable, "endpoint not configured: missing"));
       },
       Situation::configUnavailable, "endpoint not configured: missing", ""},
  };
  for (const auto& c : cases) {
    reset();
    c.arrange(*script);
    // Events from earlier cases stay counted, so only the growth matters.
    const auto before = script->received.size();
    auto outcome = run(RunTrigger::change);
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_TRUE(script->connects.empty()) << c.name;
    ASSERT_EQ(script->received.size(), before + 1) << c.name;
    const auto* failed = script->received.back().as<RunEvent::Failed>();
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->error.situation(), c.situation) << c.name;
    EXPECT_EQ(failed->error.detail(), c.detail) << c.name;
    std::vector<std::string> expected;
    if (!c.extraLine.empty()) expected.push_back(c.extraLine);
    expected.push_back("run change stopped: " + c.detail);
    EXPECT_EQ(script->log, expected) << c.name;
  }
}

// Both second chances of the connection, alone, together in either order,
// and where they run out.
TEST_F(RunPipelineTest, ConnectionSecondChances) {
  // Both logins have the same user, so the password of each attempt shows which login it used.
  const NASCredentials saved{"anna", "saved-pass"};
  const NASCredentials answered{"anna", "answered-pass"};
  struct Case {
    const char* name;
    std::vector<std::exception_ptr> outcomes;  // of the connect attempts
    std::vector<std::optional<NASCredentials>> answers;
    std::vector<std::string> passwords;  // of each attempt
    std::vector<bool> configCalls;
    int prompts;
    std::optional<LinkCase> failure;  // none: connected
  };
  // The rules shown by these rows are as follows. A link failure other than a rejected login or a
  // disconnect during connect earns one retry, after a forced configuration refetch. A rejected
  // login earns one prompt and a retry with the answer, without any refetch. A disconnect is never
  // retried. Each chance is used at most once, in either order. For example, "tunnel exits,
  // rejected, answered" makes three attempts: saved, saved after the refetch, then answered.
  // Attempts beyond the listed outcomes connect.
  const std::vector<Case> cases = {
      {"tunnel timeout, then connected", {linkError(LinkCase::tunnelTimeout)}, {},
       {"saved-pass", "saved-pass"}, {false, true}, 0, std::nullopt},
      {"tunnel timeout twice", {linkError(LinkCase::tunnelTimeout), linkError(LinkCase::tunnelTimeout)}, {},
       {"saved-pass", "saved-pass"}, {false, true}, 0, LinkCase::tunnelTimeout},
      {"timeout, then the mount fails", {linkError(LinkCase::tunnelTimeout), linkError(LinkCase::mountFailed)}, {},
       {"saved-pass", "saved-pass"}, {false, true}, 0, LinkCase::mountFailed},
      {"helper missing, then connected", {linkError(LinkCase::molerunMissing)}, {},
       {"saved-pass", "saved-pass"}, {false, true}, 0, std::nullopt},
      {"tunnel exited, then connected", {linkError(LinkCase::tunnelExited)}, {},
       {"saved-pass", "saved-pass"}, {false, true}, 0, std::nullopt},
      {"folder not made, then connected", {linkError(LinkCase::destinationCreateFailed)}, {},
       {"saved-pass", "saved-pass"}, {false, true}, 0, std::nullopt},
      {"unhealthy, then connected", {linkError(LinkCase::mountUnhealthy)}, {},
       {"saved-pass", "saved-pass"}, {false, true}, 0, std::nullopt},
      {"disconnected during the connect is never retried", {linkError(LinkCase::disconnectedDuringConnect)}, {},
       {"saved-pass"}, {false}, 0, LinkCase::disconnectedDuringConnect},
      {"rejected, answered, connected", {linkError(LinkCase::authenticationRejected)}, {answered},
       {"saved-pass", "answered-pass"}, {false}, 1, std::nullopt},
      {"rejected, answered, tunnel exits, connected with the answer and a fresh configuration",
       {linkError(LinkCase::authenticationRejected), linkError(LinkCase::tunnelExited)}, {answered},
       {"saved-pass", "answered-pass", "answered-pass"}, {false, true}, 1, std::nullopt},
      {"tunnel exits, rejected, answered, connected",
       {linkError(LinkCase::tunnelExited), linkError(LinkCase::authenticationRejected)}, {answered},
       {"saved-pass", "saved-pass", "answered-pass"}, {false, true}, 1, std::nullopt},
      {"rejected, answered, unreachable twice",
       {linkError(LinkCase::authenticationRejected), linkError(LinkCase::tunnelTimeout),
        linkError(LinkCase::tunnelTimeout)},
       {answered}, {"saved-pass", "answered-pass", "answered-pass"}, {false, true}, 1, LinkCase::tunnelTimeout},
      {"rejected, answered, rejected again",
       {linkError(LinkCase::authenticationRejected), linkError(LinkCase::authenticationRejected)}, {answered},
       {"saved-pass", "answered-pass"}, {false}, 1, LinkCase::authenticationRejected},
      {"rejected, no answer (main window closed)", {linkError(LinkCase::authenticationRejected)}, {std::nullopt},
       {"saved-pass"}, {false}, 1, LinkCase::authenticationRejected},
  };
  for (const auto& c : cases) {
    reset();
    // Outcomes and answers are used in order, one per connect attempt and one per prompt.
    script->connectOutcomes.assign(c.outcomes.begin(), c.outcomes.end());
    script->promptAnswers.assign(c.answers.begin(), c.answers.end());
    // Events from earlier cases are counted first, so that only the growth is checked.
    const auto failedBefore = failedSituations().size();
    auto outcome = run(RunTrigger::schedule);

    std::vector<std::string> passwords;
    for (const auto& [config, login] : script->connects) passwords.push_back(login.password);
    EXPECT_EQ(passwords, c.passwords) << c.name;
    EXPECT_EQ(script->configCalls, c.configCalls) << c.name;
    EXPECT_EQ(script->prompts, c.prompts) << c.name;
    // A second configuration call means a refetch happened, and exactly then one "connect failed
    // (" line is logged.
    const bool refetched = c.configCalls.size() == 2;
    EXPECT_EQ(countStartingWith(script->log, "connect failed ("), refetched ? 1u : 0u) << c.name;
    EXPECT_EQ(countStartingWith(script->log, "the Synology rejected the saved login; asking for it once"),
              static_cast<std::size_t>(c.prompts))
        << c.name;
    // The warm-up belongs to the run, not to each attempt.
    EXPECT_EQ(script->warmUps, 1) << c.name << ": one warm-up, however many attempts";
    // Every attempt after the refetch used the fresh configuration.
    bool fresh = false;
    // The refetched configuration is expected to use port 14451. The check for attempt i comes
    // before fresh is updated from attempt i's own outcome, so the attempt that failed still used
    // 14450. For "rejected, answered, tunnel exits", attempts 0 and 1 expect 14450 and attempt 2
    // expects 14451.
    for (std::size_t i = 0; i < script->connects.size(); ++i) {
      EXPECT_EQ(script->connects[i].first.localPort, fresh ? 14451 : 14450) << c.name << " attempt " << i;
      // An attempt past the listed outcomes is the one that connected, so there is nothing to
      // rethrow.
      if (i < c.outcomes.size()) {
        try {
          std::rethrow_exception(c.outcomes[i]);
        } catch (const NASLinkError& e) {
          // Only failures that trigger the refetch switch later attempts to the fresh
          // configuration.
          if (e.kind() != LinkCase::authenticationRejected && e.kind() != LinkCase::disconnectedDuringConnect) {
            fresh = true;
          }
        }
      }
    }

    // On success the sync runs exactly once and no Failed event is added.
    if (!c.failure) {
      EXPECT_TRUE(outcome.summary) << c.name;
      EXPECT_EQ(script->syncs, 1) << c.name;
      EXPECT_EQ(failedSituations().size(), failedBefore) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(script->syncs, 0) << c.name;
    // A rejected login is reported as nasLoginRejected, and every other link failure as
    // nasUnreachable, disconnectedDuringConnect included.
    const Situation expected = *c.failure == LinkCase::authenticationRejected ? Situation::nasLoginRejected
                                                                               : Situation::nasUnreachable;
    try {
      std::rethrow_exception(outcome.error);
    } catch (const KelvaneError& e) {
      EXPECT_EQ(e.situation(), expected) << c.name;
    }
    auto situations = failedSituations();
    ASSERT_EQ(situations.size(), failedBefore + 1) << c.name;
    EXPECT_EQ(situations.back(), expected) << c.name;
    EXPECT_EQ(countStartingWith(script->log, "run schedule stopped: "), 1u) << c.name;
  }
}

// After timeout then mount failure, the error carries the mount failure's detail, while the first
// log line names the timeout and the retry.
TEST_F(RunPipelineTest, ASecondConnectFailureIsTheOneReported) {
  script->connectOutcomes = {linkError(LinkCase::tunnelTimeout), linkError(LinkCase::mountFailed)};
  auto outcome = run();
  try {
    std::rethrow_exception(outcome.error);
  } catch (const KelvaneError& e) {
    EXPECT_EQ(e.detail(), NASLinkError::mountFailed(64, "host is down").detail());
  }
  EXPECT_EQ(script->log[0], "connect failed (" + NASLinkError::tunnelTimeout("listening never reported").detail() +
                                "); refetching config and retrying once");
}

TEST_F(RunPipelineTest, AFailedRefetchEndsTheConnection) {
  script->connectOutcomes = {linkError(LinkCase::tunnelTimeout)};
  // The forced refetch fails, so no second attempt is made, and the reported situation is that of
  // the configuration rather than of the link.
  script->forcedConfigFailure = std::make_exception_ptr(IdentityError::configFetchFailed(std::nullopt, "offline"));
  run();
  EXPECT_EQ(script->connects.size(), 1u);
  EXPECT_EQ(failedSituations(), std::vector<Situation>{Situation::configUnavailable});
}

// Errors thrown by the sync step: those with a situation become a Failed event and a KelvaneError
// for the caller; a plain logic_error passes through unchanged and sends no event. Every case logs
// the start line and one stop line.
TEST_F(RunPipelineTest, ErrorsOfTheEngine) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::optional<Situation> event;  // none: no failed event, the error passes unchanged
    std::optional<std::int64_t> quantity;
  };
  const std::vector<Case> cases = {
      {"share full", std::make_exception_ptr(ZovarIviduvaError::shareFull(3'500'000'000)), Situation::shareFull, 4},
      {"downloads failing", std::make_exception_ptr(ZovarIviduvaError::downloadFailed(AssetID{"A/L0/001"}, "3169")),
       Situation::icloudDownloadFailing, std::nullopt},
      {"share gone", std::make_exception_ptr(ZovarIviduvaError::destinationUnavailable("ENOTCONN")),
       Situation::nasUnreachable, std::nullopt},
      {"no situation", std::make_exception_ptr(std::logic_error("catalog in a bad state")), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    reset();
    // The unreachable co_return makes the lambda a coroutine, so the rethrow happens inside the
    // awaited coroutine rather than at the call.
    script->syncStep = [error = c.error](RunTrigger, ArchiveProgressHandler) -> Async<RunSummary> {
      std::rethrow_exception(error);
      co_return RunSummary{};
    };
    const auto before = script->received.size();
    auto outcome = run();
    ASSERT_TRUE(outcome.error) << c.name;
    // Engine errors come after the start line, unlike the failures before the connection, which
    // log no start line.
    EXPECT_EQ(script->log.front(), "run started (manual)") << c.name;
    EXPECT_EQ(countStartingWith(script->log, "run manual stopped: "), 1u) << c.name;
    if (!c.event) {
      EXPECT_EQ(script->received.size(), before) << c.name;
      EXPECT_THROW(std::rethrow_exception(outcome.error), std::logic_error) << c.name;
      continue;
    }
    ASSERT_EQ(script->received.size(), before + 1) << c.name;
    const auto& error = script->received.back().as<RunEvent::Failed>()->error;
    EXPECT_EQ(error.situation(), *c.event) << c.name;
    // Only the share-full case carries a quantity, 4 for the listed byte count; the others carry
    // none.
    EXPECT_EQ(error.quantity(), c.quantity) << c.name;
    EXPECT_THROW(std::rethrow_exception(outcome.error), KelvaneError) << c.name;
  }
}

TEST_F(RunPipelineTest, ARunCancelledDuringTheConnectionLogsItsStopButSendsNoEvent) {
  // The connect never returns, so the cancellation arrives while the run is connecting. A single
  // poll brings the run to that point before cancel is called.
  script->connectHangs = true;
  auto task = Task<RunSummary>::spawn(loop.executor(), [p = pipeline] { return p->run(RunTrigger::schedule); });
  loop.poll();
  ASSERT_EQ(script->connects.size(), 1u);
  task.cancel();
  loop.runUntil([&] { return task.isFinished(); });
  loop.poll();
  auto outcome = outcomeOf(task);
  EXPECT_TRUE(isCancellation(outcome.error));
  EXPECT_TRUE(script->received.empty());
  // No event is sent, but the stop is still logged, and the sync never ran.
  EXPECT_EQ(countStartingWith(script->log, "run schedule stopped: "), 1u);
  EXPECT_EQ(script->syncs, 0);
}

TEST_F(RunPipelineTest, ARunCancelledWhileTheLoginPromptIsUpSendsNoEvent) {
  script->connectOutcomes = {linkError(LinkCase::authenticationRejected)};
  // The first attempt is rejected and the prompt never answers, so the run is cancelled while it
  // waits for the login.
  script->promptHangs = true;
  auto task = Task<RunSummary>::spawn(loop.executor(), [p = pipeline] { return p->run(RunTrigger::manual); });
  loop.poll();
  ASSERT_EQ(script->prompts, 1);
  task.cancel();
  loop.runUntil([&] { return task.isFinished(); });
  loop.poll();
  EXPECT_TRUE(isCancellation(outcomeOf(task).error));
  EXPECT_TRUE(script->received.empty());
}

TEST_F(RunPipelineTest, ARunCancelledDuringTheSyncFinishesWithTheCancelledSummary) {
  // The step keeps going after the cancellation and returns a cancelled summary. The pipeline then
  // treats the run as finished: the caller gets the summary, and a Finished event and a finish
  // line are sent, with no Failed event.
  script->syncStep = [](RunTrigger trigger, ArchiveProgressHandler) -> Async<RunSummary> {
    co_await untilCancelled();
    RunSummary s;
    s.trigger = trigger;
    s.resourcesVerified = 3;
    s.outcome = RunOutcome::cancelled;
    co_return s;
  };
  auto task = Task<RunSummary>::spawn(loop.executor(), [p = pipeline] { return p->run(RunTrigger::change); });
  loop.poll();
  ASSERT_EQ(script->syncs, 1);
  task.cancel();
  loop.runUntil([&] { return task.isFinished(); });
  loop.poll();
  EXPECT_EQ(task.get().outcome, RunOutcome::cancelled);
  EXPECT_EQ(script->log.back(), "run finished: cancelled, 3 files verified, 0 file attempts failed");
  EXPECT_EQ(count(RunEvent::Finished{}), 1);
  EXPECT_TRUE(failedSituations().empty());
}

TEST_F(RunPipelineTest, ACancelledRunSendsNoFailedEventWhateverTheStepMadeOfTheCancellation) {
  // The step turns the cancellation into its own error. That error reaches the caller unchanged
  // and is logged with its detail, but because the run was cancelled no event is sent.
  script->syncStep = [](RunTrigger, ArchiveProgressHandler) -> Async<RunSummary> {
    co_await untilCancelled();
    throw ZovarIviduvaError::destinationUnavailable("the session was closed");
  };
  auto task = Task<RunSummary>::spawn(loop.executor(), [p = pipeline] { return p->run(RunTrigger::schedule); });
  loop.poll();
  task.cancel();
  loop.runUntil([&] { return task.isFinished(); });
  loop.poll();
  EXPECT_THROW(task.get(), ZovarIviduvaError);
  EXPECT_TRUE(script->received.empty());
  EXPECT_EQ(countStartingWith(script->log, "run schedule stopped: Destination unavailable"), 1u);
}

// However a run ends, the model hears of it once, with how it ended: the
// front ends wait for that end, also for runs that send no other event.
TEST_F(RunPipelineTest, EveryRunTellsOnceHowItEnded) {
  // Each case checks the single RunEnd the run leaves in script->ended. A complete run has only a
  // complete summary; a cancel inside the engine leaves a cancelled summary; a failure with a
  // situation leaves only the error; a cancel before the engine leaves only the cancelled flag;
  // and an error without a situation leaves only its detail text.
  struct Case {
    const char* name;
    std::function<void(PipelineScript&)> arrange;
    bool cancelWhileRunning;
    std::function<void(const RunEnd&)> check;
  };
  const std::vector<Case> cases = {
      {"complete", [](PipelineScript&) {}, false,
       [](const RunEnd& e) {
         EXPECT_TRUE(e.isComplete());
         EXPECT_FALSE(e.error || e.cancelled);
       }},
      {"cancelled while the engine works",
       [](PipelineScript& s) {
         s.syncStep = [](RunTrigger trigger, ArchiveProgressHandler) -> Async<RunSummary> {
           co_await untilCancelled();
           RunSummary summary;
           summary.trigger = trigger;
           summary.outcome = RunOutcome::cancelled;
           co_return summary;
         };
       },
       true,
       [](const RunEnd& e) {
         ASSERT_TRUE(e.summary);
         EXPECT_EQ(e.summary->outcome, RunOutcome::cancelled);
         EXPECT_FALSE(e.isComplete());
       }},
      {"failed with a situation", [](PipelineScript& s) { s.photosAuthorized = false; }, false,
       [](const RunEnd& e) {
         ASSERT_TRUE(e.error);
         EXPECT_EQ(e.error->situation(), Situation::photosAccessMissing);
         EXPECT_FALSE(e.summary || e.cancelled);
       }},
      {"cancelled before the engine", [](PipelineScript& s) { s.connectHangs = true; }, true,
       [](const RunEnd& e) {
         EXPECT_TRUE(e.cancelled);
         EXPECT_FALSE(e.summary || e.error);
       }},
      {"failed without a situation",
       [](PipelineScript& s) {
         // The co_return after the throw makes the lambda a coroutine, so the error surfaces when
         // the step is awaited.
         s.syncStep = [](RunTrigger, ArchiveProgressHandler) -> Async<RunSummary> {
           throw std::runtime_error("the catalog is locked");
           co_return RunSummary{};
         };
       },
       false,
       [](const RunEnd& e) {
         EXPECT_EQ(e.detail, "the catalog is locked");
         EXPECT_FALSE(e.summary || e.error || e.cancelled);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange(*script);
    auto task = Task<RunSummary>::spawn(loop.executor(), [p = pipeline] { return p->run(RunTrigger::schedule); });
    // One poll brings the run to its hanging point, so the cancel below lands mid-run rather than
    // before the start.
    loop.poll();
    if (c.cancelWhileRunning) task.cancel();
    loop.runUntil([&] { return task.isFinished(); });
    loop.poll();
    ASSERT_EQ(script->ended.size(), 1u);
    EXPECT_EQ(script->ended[0].trigger, RunTrigger::schedule);
    c.check(script->ended[0]);
  }
}

TEST_F(RunPipelineTest, VerificationConnectsThenVerifiesWithoutRunLines) {
  // A verification connects with the same retry rules as a run: mountUnhealthy leads to a refetch
  // and a second attempt. It skips the warm-up and the run log lines, forwards progress without a
  // Finished event, and returns the step's count.
  script->verifyStep = [](ArchiveProgressHandler progress) -> Async<std::int64_t> {
    ArchiveProgress p;
    p.phase = ArchivePhase::verifying;
    progress(p);
    co_return 2;
  };
  script->connectOutcomes = {linkError(LinkCase::mountUnhealthy)};
  auto task = Task<std::int64_t>::spawn(loop.executor(), [p = pipeline] { return p->verifyArchive(); });
  loop.runUntil([&] { return task.isFinished(); });
  loop.poll();
  EXPECT_EQ(task.get(), 2);
  EXPECT_EQ(script->configCalls, (std::vector<bool>{false, true})) << "the same second chances as a run";
  EXPECT_EQ(script->warmUps, 0) << "a verification needs no scan";
  EXPECT_EQ(countStartingWith(script->log, "run "), 0u);
  EXPECT_EQ(count(RunEvent::Progress{}), 1);
  EXPECT_EQ(count(RunEvent::Finished{}), 0);

  // A failing verification converts the step's error into a KelvaneError. It logs a "verify
  // archive stopped:" line with the detail and sends one Failed event; the retry above added none.
  script->verifyStep = [](ArchiveProgressHandler) -> Async<std::int64_t> {
    throw ZovarIviduvaError::destinationUnavailable("share went away");
    co_return 0;
  };
  auto failing = Task<std::int64_t>::spawn(loop.executor(), [p = pipeline] { return p->verifyArchive(); });
  loop.runUntil([&] { return failing.isFinished(); });
  loop.poll();
  EXPECT_THROW(failing.get(), KelvaneError);
  EXPECT_EQ(countStartingWith(script->log, "verify archive stopped: Destination unavailable: share went away"), 1u);
  EXPECT_EQ(failedSituations(), std::vector<Situation>{Situation::nasUnreachable});
}

// The prompter between a run (on the test loop) and the interface (a second
// loop that the test polls separately).
class NASLoginPrompterTest : public ::testing::Test {
 protected:
  // The run side asks on loop, while the prompter shows and withdraws the prompt on interface, so
  // each step can be observed between separate polls.
  Task<std::optional<NASCredentials>> ask() {
    return Task<std::optional<NASCredentials>>::spawn(loop.executor(),
                                                      [p = prompter] { return p->presentForRun(); });
  }

  TestLoop loop;
  TestLoop interface;
  // Members are initialised in declaration order, so interface exists before the prompter takes
  // its executor.
  std::shared_ptr<NASLoginPrompter> prompter = std::make_shared<NASLoginPrompter>(interface.executor());
};

// With nothing installed, presentForRun answers nullopt without involving the interface loop.
TEST_F(NASLoginPrompterTest, WithoutHooksThereIsNoAnswer) {
  auto task = ask();
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), std::nullopt);
}

TEST_F(NASLoginPrompterTest, TheSheetAnswersOnTheInterfaceThread) {
  auto sheet = std::make_shared<OneShot<std::optional<NASCredentials>>>();
  int shown = 0;
  // install takes the function that shows the sheet and returns its answer, and the function that
  // withdraws it.
  prompter->install(
      [&, sheet]() -> Async<std::optional<NASCredentials>> {
        ++shown;
        co_return co_await sheet->wait();
      },
      [] {});
  auto task = ask();
  loop.poll();
  EXPECT_EQ(shown, 0) << "the sheet is shown only by the interface's loop";
  interface.poll();
  EXPECT_EQ(shown, 1);
  // The answer reaches the run only after the interface loop delivers it, which is why interface
  // is polled again before the run loop.
  sheet->resume(NASCredentials{"anna", "typed"});
  interface.poll();
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), (NASCredentials{"anna", "typed"}));
}

TEST_F(NASLoginPrompterTest, CancellingTheRunWithdrawsThePromptOnTheInterfaceThread) {
  auto sheet = std::make_shared<OneShot<std::optional<NASCredentials>>>();
  bool withdrawnOnInterface = false;
  // Withdrawing resumes the sheet with nullopt; the run's task is waiting on exactly that.
  prompter->install([sheet]() -> Async<std::optional<NASCredentials>> { co_return co_await sheet->wait(); },
                    [&, sheet] {
                      withdrawnOnInterface = interface.context().get_executor().running_in_this_thread();
                      sheet->resume(std::nullopt);
                    });
  auto task = ask();
  loop.poll();
  interface.poll();
  task.cancel();
  loop.poll();
  // The cancel only queues the withdrawal; it runs when the interface loop is polled.
  EXPECT_FALSE(withdrawnOnInterface);
  EXPECT_FALSE(task.isFinished()) << "the answer is still awaited";
  interface.poll();
  EXPECT_TRUE(withdrawnOnInterface);
  loop.runUntil([&] { return task.isFinished(); });
  // The cancelled ask still returns a value, nullopt, rather than a cancellation error.
  EXPECT_EQ(task.get(), std::nullopt);
}

TEST_F(NASLoginPrompterTest, ARunCancelledBeforeTheSheetIsShownNeverShowsIt) {
  int shown = 0;
  int withdrawn = 0;
  prompter->install(
      [&]() -> Async<std::optional<NASCredentials>> {
        ++shown;
        co_return NASCredentials{"anna", "typed"};
      },
      [&] { ++withdrawn; });
  auto task = ask();
  loop.poll();  // the prompt is on its way to the interface thread
  // The cancel lands before the interface has run the show step. The sheet is then never shown,
  // yet the withdraw function is still called once.
  task.cancel();
  loop.poll();
  interface.poll();
  loop.runUntil([&] { return task.isFinished(); });
  EXPECT_EQ(task.get(), std::nullopt);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(withdrawn, 1);

  // Already cancelled when asked: nothing is sent to the interface at all.
  auto gate = std::make_shared<OneShot<bool>>();
  // The gate holds the task before presentForRun, so the cancel arrives first; presentForRun then
  // sends nothing. shown stays 0 and withdrawn stays at the 1 from above.
  auto late = Task<std::optional<NASCredentials>>::spawn(
      loop.executor(), [p = prompter, gate]() -> Async<std::optional<NASCredentials>> {
        co_await gate->wait();
        co_return co_await p->presentForRun();
      });
  loop.poll();
  late.cancel();
  loop.poll();
  gate->resume(true);
  loop.runUntil([&] { return late.isFinished(); });
  interface.poll();
  EXPECT_EQ(late.get(), std::nullopt);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(withdrawn, 1);
}

}  // namespace
}  // namespace kv::test
