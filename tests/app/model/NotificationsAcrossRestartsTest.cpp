// The notification rules across a restart of the application: a login item
// started every morning must still say so when a problem lasts a day.
#include <gtest/gtest.h>

#include "app/notifications/NotificationPolicy.h"
#include "naslink/NASLinkError.h"
#include "tests/app/model/ModelRig.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// A user who went through the first run, on `defaults` shared by the
// processes of the test; every run finds the NAS unreachable (the run and
// its retry with a fresh configuration), until `reachable`.
void returningUser(ModelRig& rig, std::shared_ptr<MemoryUserDefaults> defaults, bool reachable) {
  rig.defaults = std::move(defaults);
  rig.photos->setAuthorization(PhotoAuthorization::authorized);
  rig.auth->signedIn = true;
  rig.credentials->value = NASCredentials{"anna", "saved-pass"};
  if (!reachable) {
    rig.script->connectOutcomes = {std::make_exception_ptr(NASLinkError::tunnelTimeout("no answer on the local port")),
                                   std::make_exception_ptr(NASLinkError::tunnelTimeout("no answer on the local port"))};
  }
  rig.build();
  rig.launch();
}

std::optional<Date> storedFailingSince(const MemoryUserDefaults& defaults) {
  auto stored = defaults.data(DefaultsKey::notificationPolicy);
  if (!stored) return std::nullopt;
  return decodeNotificationPolicyText(*stored).failingSince;
}

// A manual run, to the waiting state its failure leads to.
void runIntoTheProblem(ModelRig& rig) {
  rig.run([](std::shared_ptr<AppModel> m) { return m->dependencies().coordinator->request(RunTrigger::manual); });
  rig.until([&] { return rig.model->coordinatorState().is<CoordinatorState::Waiting>(); });
  rig.settle();
}

TEST(NotificationsAcrossRestarts, AProblemThatOutlastsARestartIsAnnouncedAfterADay) {
  auto defaults = std::make_shared<MemoryUserDefaults>();
  defaults->set(DefaultsKey::cadence, "manual");
  defaults->set(DefaultsKey::hasStarted, true);

  Date firstFailure;
  {
    ModelRig first;
    returningUser(first, defaults, false);
    runIntoTheProblem(first);
    firstFailure = first.clock->now();
    EXPECT_EQ(storedFailingSince(*defaults), firstFailure);
  }  // the application quits

  // The next morning: the launch's idle state does not clear the clock.
  ModelRig second;
  second.clock->set(firstFailure + 25h);
  returningUser(second, defaults, false);
  EXPECT_EQ(storedFailingSince(*defaults), firstFailure);
  EXPECT_TRUE(second.center->added().empty());

  // The problem is still there: it has lasted more than a day.
  runIntoTheProblem(second);
  ASSERT_EQ(second.center->added().size(), 1u);
  EXPECT_EQ(second.center->added()[0].identifier, "failing-24h");

  // A run that gets through ends it.
  second.advance(31);
  second.until([&] { return second.model->coordinatorState().is<CoordinatorState::Idle>(); });
  EXPECT_EQ(storedFailingSince(*defaults), std::nullopt);
}

}  // namespace
}  // namespace kv::test
