// The notification rules, the stored policy and the notifier.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/notifications/NotificationRules.h"
#include "app/log/RollingLog.h"
#include "app/notifications/UserNotifier.h"
#include "core/JsonFields.h"
#include "core/async/OneShot.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/app/FakeNotificationCenter.h"
#include "tests/support/app/MemoryUserDefaults.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// English formats counts with commas, for example 12,345; the German locale below gives 12.345.
const TextLocale kEnglish("en_US");
// A fixed start, so every time in these tests is an exact offset from it.
const Date kStart = fromUnixSeconds(1'700'000'000.0);

// A snapshot that qualifies for the completion notice: idle, full access, and every asset fully
// verified; hasRunSinceLaunch keeps its default.
ModelSnapshot completeArchive(std::int64_t assets) {
  ModelSnapshot m;
  m.coordinatorState = CoordinatorState::idle(std::nullopt);
  m.authorization = PhotoAuthorization::authorized;
  m.totals.assets = assets;
  m.totals.assetsFullyVerified = assets;
  m.locale = kEnglish;
  return m;
}

// hasRunSinceLaunch is true, so an idle snapshot built here counts as idle after a run, which
// clears the failing clock.
ModelSnapshot inState(CoordinatorState state, std::optional<KelvaneError> lastError = std::nullopt) {
  ModelSnapshot m;
  m.coordinatorState = std::move(state);
  m.authorization = PhotoAuthorization::authorized;
  m.lastError = std::move(lastError);
  m.locale = kEnglish;
  m.hasRunSinceLaunch = true;
  return m;
}

// Waiting that only the user can end; the date passed is awaitingUserDate.
CoordinatorState waitingOn(Situation s) { return CoordinatorState::waiting(s, awaitingUserDate); }

// The model's side of the rules: one policy, the stored defaults, the log,
// a notifier over a recording notification centre.
class NotificationRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process and test, so each test reads a log of its own.
    folder = fs::temp_directory_path() /
             ("kelvane-notify-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    log = std::make_unique<RollingLog>(folder, RollingLog::kDefaultMaxBytes, 2000, KVLog::make(system, KVLog::app),
                                       clock);
    // Read from empty defaults, so every test starts from the default policy.
    policy = loadPolicy(*defaults, *log);
  }
  void TearDown() override { fs::remove_all(folder); }

  // One evaluation at `now`; waits for its posts. The titles and bodies
  // posted by it, as "identifier|title|body".
  std::vector<std::string> evaluate(const ModelSnapshot& model, Date now) {
    // Posts counted before the evaluation, so only the ones this evaluation makes are returned.
    const auto before = center->added().size();
    auto task = evaluateNotifications(model, policy, now, *defaults, *log, notifier, loop.executor());
    // The evaluation may return no task, and then there is nothing to wait for.
    if (task) loop.runUntil([&] { return task.isFinished(); });
    std::vector<std::string> posted;
    auto added = center->added();
    for (auto i = before; i < added.size(); ++i) {
      posted.push_back(added[i].identifier + "|" + added[i].title + "|" + added[i].body);
    }
    return posted;
  }

  // Decodes what was last saved; it dereferences the stored data, so it fits only after a save.
  NotificationPolicy stored() { return decodeNotificationPolicyText(*defaults->data("notificationPolicy")); }

  fs::path folder;
  TestLoop loop;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<CapturingLog> system = std::make_shared<CapturingLog>();
  std::unique_ptr<RollingLog> log;
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  std::shared_ptr<FakeNotificationCenter> center = std::make_shared<FakeNotificationCenter>();
  std::shared_ptr<UserNotifier> notifier =
      std::make_shared<UserNotifier>(center, KVLog::make(system, KVLog::notifications));
  NotificationPolicy policy;
};

TEST_F(NotificationRulesTest, TheFirstCompleteArchiveIsAnnouncedOnceAlsoAcrossARestart) {
  const auto model = completeArchive(12'345);
  // The count is formatted with English separators inside the body.
  EXPECT_EQ(evaluate(model, kStart),
            std::vector<std::string>{"initial-archive-complete|Your photos are on your Synology|"
                                     "All 12,345 photos are copied and every original verified."});
  EXPECT_TRUE(policy.initialCompleteSent);
  // The flag is saved as soon as it is set, so the stored policy equals the one in memory.
  EXPECT_EQ(stored(), policy);
  // An hour later the same archive posts nothing: the flag holds.
  EXPECT_TRUE(evaluate(model, kStart + std::chrono::hours(1)).empty());

  // A restart reads the stored policy back and stays quiet.
  policy = loadPolicy(*defaults, *log);
  EXPECT_TRUE(policy.initialCompleteSent);
  // Even a larger archive stays quiet, since the stored flag, not the count, decides.
  EXPECT_TRUE(evaluate(completeArchive(20'000), kStart + std::chrono::hours(2)).empty());
}

TEST_F(NotificationRulesTest, NoCompletionWithoutACompleteCardOrWithoutAssets) {
  // Each case breaks one condition of completion: no assets, a run still going, a resource
  // pending, or limited access.
  struct Case {
    const char* name;
    ModelSnapshot model;
  };
  std::vector<Case> cases;
  cases.push_back({"empty library", completeArchive(0)});
  auto running = completeArchive(10);
  running.coordinatorState = CoordinatorState::running(RunTrigger::manual);
  cases.push_back({"still running", running});
  auto pending = completeArchive(10);
  pending.totals.resourcesPending = 1;
  cases.push_back({"a resource pending", pending});
  auto limited = completeArchive(10);
  limited.authorization = PhotoAuthorization::limited;
  cases.push_back({"limited access", limited});
  for (const auto& c : cases) {
    EXPECT_TRUE(evaluate(c.model, kStart).empty()) << c.name;
    EXPECT_FALSE(policy.initialCompleteSent) << c.name;
  }
  // Every case leaves the policy as it was, so the defaults are never written.
  EXPECT_EQ(defaults->writeCount(), 0) << "an unchanged policy is not saved";
}

TEST_F(NotificationRulesTest, AProblemIsAnnouncedOnlyWhenItLastedMoreThanADay) {
  // The retry date in the snapshot does not matter; the evaluation time does.
  const auto waiting = inState(CoordinatorState::waiting(Situation::nasUnreachable, kStart + std::chrono::minutes(5)));
  // The first waiting evaluation starts the failing clock at its own time and saves it, but posts
  // nothing yet.
  EXPECT_TRUE(evaluate(waiting, kStart).empty());
  EXPECT_EQ(policy.failingSince, kStart);
  EXPECT_EQ(stored().failingSince, kStart);

  // 86,400 s after the start is a day exactly, and the rule asks for more than that.
  EXPECT_TRUE(evaluate(waiting, kStart + std::chrono::seconds(86'400)).empty()) << "exactly one day is not more";
  // 86,700 s passes the day, so the notice goes out with the body for the situation being waited
  // on.
  EXPECT_EQ(evaluate(waiting, kStart + std::chrono::seconds(86'400 + 300)),
            std::vector<std::string>{"failing-24h|Kelvane needs a hand|"
                                     "Can't reach the Synology \u2014 is it turned on? I'll keep trying."});
  EXPECT_TRUE(policy.failingNotified);

  // Not again while the problem lasts, through retries and pauses.
  EXPECT_TRUE(evaluate(waiting, kStart + std::chrono::hours(48)).empty());
  EXPECT_TRUE(evaluate(inState(CoordinatorState::running(RunTrigger::schedule)), kStart + std::chrono::hours(49)).empty());
  EXPECT_TRUE(evaluate(inState(CoordinatorState::paused(PauseReason::user)), kStart + std::chrono::hours(50)).empty());
  EXPECT_TRUE(evaluate(waiting, kStart + std::chrono::hours(72)).empty());

  // Idle resets the clock: a new problem gets its own day.
  EXPECT_TRUE(evaluate(inState(CoordinatorState::idle(std::nullopt)), kStart + std::chrono::hours(73)).empty());
  EXPECT_EQ(policy.failingSince, std::nullopt);
  EXPECT_FALSE(policy.failingNotified);
  const Date again = kStart + std::chrono::hours(74);
  // A new waiting state after the reset starts the clock again from its own time.
  EXPECT_TRUE(evaluate(inState(waitingOn(Situation::nasLoginRejected)), again).empty());
  EXPECT_EQ(policy.failingSince, again);
  // Twenty-five hours after the new start, more than a day, so the new problem gets its own notice
  // with its own body.
  EXPECT_EQ(evaluate(inState(waitingOn(Situation::nasLoginRejected)), again + std::chrono::hours(25)),
            std::vector<std::string>{"failing-24h|Kelvane needs a hand|The Synology didn't accept your login."});
}

TEST_F(NotificationRulesTest, TheFailingClockSurvivesRunsAndPausesButNotIdle) {
  struct Case {
    const char* name;
    CoordinatorState between;
    bool hasRunSinceLaunch;
    bool keeps;
  };
  // Only an idle after a run clears the clock; the idle a restart begins with, with
  // hasRunSinceLaunch false, leaves it running.
  const std::vector<Case> cases = {
      {"a run", CoordinatorState::running(RunTrigger::schedule), true, true},
      {"a pause", CoordinatorState::paused(PauseReason::systemSleep), true, true},
      {"idle after a run", CoordinatorState::idle(kStart + std::chrono::hours(3)), true, false},
      {"the idle a restart begins with", CoordinatorState::idle(kStart + std::chrono::hours(3)), false, true},
  };
  for (const auto& c : cases) {
    // Each case starts from the default policy in memory, so earlier cases leave no failingSince
    // behind.
    policy = NotificationPolicy{};
    evaluate(inState(waitingOn(Situation::configUnavailable)), kStart);
    auto between = inState(c.between);
    between.hasRunSinceLaunch = c.hasRunSinceLaunch;
    evaluate(between, kStart + std::chrono::hours(1));
    const Date later = kStart + std::chrono::hours(2);
    evaluate(inState(waitingOn(Situation::configUnavailable)), later);
    // A kept clock still reads kStart; a cleared one restarts two hours later, at the second
    // waiting evaluation.
    EXPECT_EQ(policy.failingSince, c.keeps ? kStart : later) << c.name;
  }
}

TEST_F(NotificationRulesTest, AFullShareIsAnnouncedOncePerInstallationWithTheBytesNeeded) {
  // The error's quantity 3 becomes 3,000,000,000 bytes in the notice, as the decision below shows.
  const auto full = inState(waitingOn(Situation::shareFull), KelvaneError(Situation::shareFull, "Share is out of space", 3));
  // decideNotifications only decides: it posts nothing and leaves the policy unchanged, so the
  // evaluation after it still posts.
  auto decision = decideNotifications(full, policy, kStart);
  EXPECT_EQ(decision.due, std::vector<KelvaneNotification>{KelvaneNotification::shareFull(3'000'000'000)});
  EXPECT_EQ(evaluate(full, kStart),
            std::vector<std::string>{"share-full|Your Synology is out of space|"
                                     "The Synology is out of space (3 GB needed)."});
  // A full share has its own once-only flag instead of the failing clock.
  EXPECT_EQ(policy.failingSince, std::nullopt) << "a full share does not start the failing clock";
  EXPECT_TRUE(evaluate(full, kStart + std::chrono::hours(30)).empty());
  EXPECT_TRUE(evaluate(inState(CoordinatorState::idle(std::nullopt)), kStart + std::chrono::hours(31)).empty());
  // That flag outlives idle too, so the notice is sent once per installation.
  EXPECT_TRUE(evaluate(full, kStart + std::chrono::hours(32)).empty()) << "idle does not clear it";

  // Without a quantity the body names no size.
  policy = NotificationPolicy{};
  // Without a last error there is no quantity, and the body names no size.
  EXPECT_EQ(evaluate(inState(waitingOn(Situation::shareFull)), kStart),
            std::vector<std::string>{"share-full|Your Synology is out of space|The Synology is out of space."});
}

TEST_F(NotificationRulesTest, TheTextsOfEveryKind) {
  struct Case {
    KelvaneNotification notification;
    const char* identifier;
    const char* title;
    const char* body;
  };
  const std::vector<Case> cases = {
      {KelvaneNotification::initialArchiveComplete(1'234'567), "initial-archive-complete",
       "Your photos are on your Synology", "All 1,234,567 photos are copied and every original verified."},
      {KelvaneNotification::failingForADay(Situation::photosAccessMissing), "failing-24h", "Kelvane needs a hand",
       "Kelvane needs access to your Photos."},
      {KelvaneNotification::failingForADay(Situation::configUnavailable), "failing-24h", "Kelvane needs a hand",
       "Can't check in with Vossel's server \u2014 I'll keep trying."},
      {KelvaneNotification::failingForADay(Situation::icloudDownloadFailing), "failing-24h", "Kelvane needs a hand",
       "Some photos couldn't be downloaded from iCloud yet \u2014 I'll retry."},
      {KelvaneNotification::failingForADay(Situation::verifyMismatch), "failing-24h", "Kelvane needs a hand",
       "Some photos need attention."},
      {KelvaneNotification::shareFull(0), "share-full", "Your Synology is out of space", "The Synology is out of space."},
      {KelvaneNotification::shareFull(1), "share-full", "Your Synology is out of space",
       "The Synology is out of space (1 GB needed)."},
      {KelvaneNotification::shareFull(2'000'000'001), "share-full", "Your Synology is out of space",
       "The Synology is out of space (3 GB needed)."},
  };
  for (const auto& c : cases) {
    const auto request = UserNotifier::makeRequest(c.notification, kEnglish);
    EXPECT_EQ(request.identifier, c.identifier);
    EXPECT_EQ(request.title, c.title) << c.identifier;
    EXPECT_EQ(request.body, c.body) << c.identifier;
    EXPECT_TRUE(request.defaultSound);
  }
  // The NAS name and the locale are parameters: the count takes the locale's separator.
  EXPECT_EQ(notificationBody(KelvaneNotification::initialArchiveComplete(12'345), "Synology", TextLocale("de_DE")),
            "All 12.345 photos are copied and every original verified.");
  // The title takes the NAS name given here instead of the default one.
  EXPECT_EQ(notificationTitle(KelvaneNotification::shareFull(0), "DiskStation"), "Your DiskStation is out of space");
  EXPECT_EQ(notificationBody(KelvaneNotification::failingForADay(Situation::nasUnreachable), "DiskStation", kEnglish),
            "Can't reach the DiskStation \u2014 is it turned on? I'll keep trying.");
}

// A notifier that holds every post until the test lets it finish.
class GatedNotifier final : public Notifying {
 public:
  Async<void> requestAuthorization() override { co_return; }
  // Records the start, then waits on a gate of its own; the finish is recorded only after the test
  // resumes that gate.
  Async<void> post(KelvaneNotification notification, TextLocale) override {
    started.push_back(std::string(notification.identifier()));
    auto gate = std::make_shared<OneShot<bool>>();
    gates.push_back(gate);
    co_await gate->wait();
    finished.push_back(std::string(notification.identifier()));
  }
  std::vector<std::string> started, finished;
  std::vector<std::shared_ptr<OneShot<bool>>> gates;
};

TEST_F(NotificationRulesTest, PostsOfOneEvaluationGoOutInOrderOneAfterTheOther) {
  auto gated = std::make_shared<GatedNotifier>();
  auto task = postNotifications(gated,
                                {KelvaneNotification::initialArchiveComplete(3),
                                 KelvaneNotification::failingForADay(Situation::nasUnreachable)},
                                kEnglish, loop.executor());
  // After one poll only the first post has started; the second waits for the first to finish.
  loop.poll();
  EXPECT_EQ(gated->started, std::vector<std::string>{"initial-archive-complete"});
  gated->gates[0]->resume(true);
  loop.poll();
  // Resuming the first gate finishes it, and only then does the second start.
  EXPECT_EQ(gated->started, (std::vector<std::string>{"initial-archive-complete", "failing-24h"}));
  EXPECT_EQ(gated->finished, std::vector<std::string>{"initial-archive-complete"});
  gated->gates[1]->resume(true);
  // The second gate must be resumed too, or the task would never finish.
  loop.runUntil([&] { return task.isFinished(); });
}

TEST_F(NotificationRulesTest, APolicyThatCannotBeSavedIsLoggedAndKeptInMemory) {
  // From here on every write to the defaults fails.
  defaults->setFailWrites(true);
  evaluate(inState(waitingOn(Situation::nasUnreachable)), kStart);
  // The change is kept in memory even though saving failed.
  EXPECT_EQ(policy.failingSince, kStart);
  auto lines = log->recentLines(1);
  ASSERT_EQ(lines.size(), 1u);
  // Exactly one log line is written, and it names the failed save.
  EXPECT_NE(lines[0].find("could not save the notification policy: "), std::string::npos) << lines[0];
}

// The same fixture under its own name, for the tests of the stored form.
class StoredPolicyTest : public NotificationRulesTest {};

TEST_F(StoredPolicyTest, StoredFormsReadBackOrAreReplacedByTheDefault) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<NotificationPolicy> expected;  // none: unreadable
  };
  // All three booleans are required and must be real JSON booleans; failingSince may be missing or
  // null but, if present, must be a number; unknown keys are ignored.
  const std::vector<Case> cases = {
      {"no failingSince", R"({"initialCompleteSent":true,"failingNotified":false,"shareFullSent":false})",
       NotificationPolicy{true, std::nullopt, false, false}},
      {"with failingSince", R"({"initialCompleteSent":false,"failingSince":721692000.5,"failingNotified":true,"shareFullSent":true})",
       NotificationPolicy{false, fromReferenceSeconds(721692000.5), true, true}},
      {"null failingSince", R"({"initialCompleteSent":false,"failingSince":null,"failingNotified":false,"shareFullSent":true})",
       NotificationPolicy{false, std::nullopt, false, true}},
      {"unknown key ignored", R"({"initialCompleteSent":false,"failingNotified":false,"shareFullSent":false,"x":1})",
       NotificationPolicy{}},
      {"shareFullSent missing", R"({"initialCompleteSent":true,"failingNotified":false})", std::nullopt},
      {"a boolean as a string", R"({"initialCompleteSent":"true","failingNotified":false,"shareFullSent":false})",
       std::nullopt},
      {"a boolean as a number", R"({"initialCompleteSent":1,"failingNotified":false,"shareFullSent":false})",
       std::nullopt},
      {"failingSince as text", R"({"initialCompleteSent":true,"failingSince":"yesterday","failingNotified":false,"shareFullSent":false})",
       std::nullopt},
      {"not JSON", "initialCompleteSent=true", std::nullopt},
      {"an array", "[true,false,false]", std::nullopt},
  };
  for (const auto& c : cases) {
    defaults->setData("notificationPolicy", c.stored);
    // The lines already in the log, so any line this load writes can be counted.
    const auto linesBefore = log->recentLines(2000).size();
    const NotificationPolicy loaded = loadPolicy(*defaults, *log);
    const auto lines = log->recentLines(2000);
    if (c.expected) {
      EXPECT_EQ(loaded, *c.expected) << c.name;
      // A readable form loads without logging anything.
      EXPECT_EQ(lines.size(), linesBefore) << c.name;
    } else {
      // An unreadable form falls back to the default policy and logs one line.
      EXPECT_EQ(loaded, NotificationPolicy{}) << c.name;
      ASSERT_EQ(lines.size(), linesBefore + 1) << c.name;
      EXPECT_NE(lines.back().find("notification policy unreadable, starting fresh: "), std::string::npos) << c.name;
      // The unreadable text stays stored until the next save replaces it.
      EXPECT_EQ(defaults->data("notificationPolicy"), c.stored) << c.name << ": left until the next save";
    }
  }
}

TEST_F(StoredPolicyTest, TheEncodedFormHasExactlyTheKeysAndA2001BasedDate) {
  // A date 1000.25 seconds after the 978,307,200 Unix-second base; it encodes as 1000.25.
  const Date since = fromUnixSeconds(978'307'200.0 + 1000.25);
  auto json = encodeNotificationPolicy({true, since, false, true});
  EXPECT_EQ(json, nlohmann::json::parse(
                      R"({"initialCompleteSent":true,"failingSince":1000.25,"failingNotified":false,"shareFullSent":true})"));
  // Decoding the encoded form gives back the same date.
  EXPECT_EQ(decodeNotificationPolicy(json).failingSince, since);
  // A missing failingSince is left out of the object, not written as null.
  EXPECT_FALSE(encodeNotificationPolicy(NotificationPolicy{}).contains("failingSince"));
}

TEST(UserNotifierTest, PermissionAndPostingFailuresAreLoggedNotThrown) {
  TestLoop loop;
  auto system = std::make_shared<CapturingLog>();
  auto center = std::make_shared<FakeNotificationCenter>();
  auto notifier = std::make_shared<UserNotifier>(center, KVLog::make(system, KVLog::notifications));
  // Each ask and each post runs to its end on a loop of its own.
  auto ask = [&] { loop.run([notifier]() -> Async<void> { co_await notifier->requestAuthorization(); }); };
  auto post = [&](KelvaneNotification n) {
    loop.run([notifier, n]() -> Async<void> { co_await notifier->post(n, TextLocale("en_US")); });
  };

  // The first ask is answered with the centre's default grant, logged as true.
  ask();
  center->setGrant(false);
  ask();
  center->setAuthorizationFailure("no notification daemon on the bus");
  ask();
  // Every request asks for the same options, even the one that fails.
  EXPECT_EQ(center->authorizationRequests(),
            std::vector<NotificationAuthorizationOptions>(3, NotificationAuthorizationOptions{true, true, false}));

  center->setAddFailure("the daemon refused");
  post(KelvaneNotification::shareFull(0));
  // A refused post adds nothing and is logged; it does not throw.
  EXPECT_TRUE(center->added().empty());

  auto entries = system->entries(KVLog::notifications);
  // Four entries: three for the asks, one for the failed post.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].level, LogLevel::info);
  EXPECT_EQ(entries[0].message, "notification authorization granted: true");
  EXPECT_EQ(entries[1].message, "notification authorization granted: false");
  // Failures are logged at error level; the first grant is logged at info.
  EXPECT_EQ(entries[2].level, LogLevel::error);
  EXPECT_EQ(entries[2].message, "notification authorization failed: no notification daemon on the bus");
  EXPECT_EQ(entries[3].level, LogLevel::error);
  EXPECT_EQ(entries[3].message, "posting share-full failed: the daemon refused");
}

}  // namespace
}  // namespace kv::test
