// The interface thread stays free: the model never waits there on the
// keychain, the login item or a settings file (the test loop is the
// watchdog), progress reaches observers at most ten times a second, and the
// texts that change with the time alone are published by the model.
#include <gtest/gtest.h>

#include "naslink/NASLinkError.h"
#include "tests/app/model/ModelRig.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Model = std::shared_ptr<AppModel>;

int countOf(const std::vector<ModelField>& fields, ModelField field) {
  return static_cast<int>(std::count(fields.begin(), fields.end(), field));
}

TEST(InterfaceThread, NeverWaitsOnTheKeychainTheLoginItemOrTheSettingsFiles) {
  // Every such call takes this long; no handler of the loop may come close.
  constexpr auto kSlow = 120ms;
  constexpr auto kBound = 60ms;
  ModelRig rig;
  rig.slowServices(kSlow);
  rig.photos->setRequestAuthorizationAnswer(PhotoAuthorization::authorized);
  rig.interface->folderAnswer = "/home/anna/Pictures";
  rig.auth->signedIn = true;
  rig.credentials->value = NASCredentials{"anna", "saved-pass"};
  Model model = rig.build();
  rig.loop.resetLongestHandler();

  // The main paths: launch, the main window, the first-run steps, settings.
  rig.launch();
  rig.call([](AppModel& m) { m.windowBecameKey("main"); });
  rig.until([&] { return rig.credentials->loads >= 2; });
  rig.run([](Model m) { return m->grantPhotosAccess(); });
  rig.run([](Model m) { return m->saveNASLogin("anna", "new-pass"); });
  rig.run([](Model m) { return m->startCopying(); });
  rig.until([&] { return rig.script->syncs == 1 && model->coordinatorState().is<CoordinatorState::Idle>(); });
  rig.run([](Model m) { return m->setLaunchAtLogin(false); });
  rig.run([](Model m) { return m->setCadence(Cadence::hourly); });
  rig.run([](Model m) { return m->setCopyWorkers(8); });
  rig.run([](Model m) { return m->setAppearance(Appearance::dark); });
  rig.run([](Model m) { return m->refreshState(); });

  // The slow calls were made, and took their time elsewhere.
  EXPECT_EQ(rig.credentials->value, (NASCredentials{"anna", "new-pass"}));
  EXPECT_EQ(rig.loginItem->requests, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.defaults->boolean(DefaultsKey::hasStarted), true);
  EXPECT_EQ(rig.defaults->string(DefaultsKey::cadence), "hourly");
  EXPECT_EQ(rig.defaults->string(DefaultsKey::appearance), "dark");
  EXPECT_EQ(rig.defaults->string("libraryPath"), "/home/anna/Pictures");
  EXPECT_LT(rig.loop.longestHandler(), kBound)
      << "a handler of the interface thread ran "
      << std::chrono::duration_cast<std::chrono::milliseconds>(rig.loop.longestHandler()).count() << " ms";
}

TEST(InterfaceThread, ObserversHearOfProgressAtMostTenTimesASecond) {
  ModelRig rig;
  Model model = rig.build();
  rig.launch();
  std::vector<ModelField> changes;
  auto subscription = model->observe([&](ModelField f) { changes.push_back(f); });
  auto progressAt = [](std::int64_t bytes) {
    ArchiveProgress p;
    p.phase = ArchivePhase::copying;
    p.bytesCopiedThisRun = bytes;
    p.totals.assets = 7;
    return RunEvent::progress(p);
  };

  // A burst: the first is told at once, the rest wait; the field is newest.
  for (int i = 1; i <= 50; ++i) rig.script->events.yield(progressAt(i));
  rig.settle();
  EXPECT_EQ(model->progress()->bytesCopiedThisRun, 50);
  EXPECT_EQ(model->totals().assets, 7);
  EXPECT_EQ(countOf(changes, ModelField::progress), 1);
  EXPECT_EQ(countOf(changes, ModelField::totals), 1);

  rig.advance(0.1);
  EXPECT_EQ(countOf(changes, ModelField::progress), 2) << "the newest value, a tenth of a second later";
  EXPECT_EQ(countOf(changes, ModelField::totals), 1) << "the totals did not change again";
  rig.advance(5);
  EXPECT_EQ(countOf(changes, ModelField::progress), 2) << "nothing new, nothing told";

  // After a quiet while the next one is told at once.
  rig.script->events.yield(progressAt(51));
  rig.settle();
  EXPECT_EQ(countOf(changes, ModelField::progress), 3);
}

TEST(InterfaceThread, TheRetryCountdownIsPublishedAsTheTimePasses) {
  ModelRig rig;
  rig.defaults->set(DefaultsKey::hasStarted, true);
  rig.photos->setAuthorization(PhotoAuthorization::authorized);
  rig.auth->signedIn = true;
  rig.credentials->value = NASCredentials{"anna", "saved-pass"};
  rig.script->connectOutcomes = {std::make_exception_ptr(NASLinkError::tunnelTimeout("no answer")),
                                 std::make_exception_ptr(NASLinkError::tunnelTimeout("no answer"))};
  Model model = rig.build();
  rig.launch();
  std::vector<std::string> published;
  auto subscription = model->observe([&](ModelField f) {
    if (f == ModelField::scheduleText) published.push_back(model->scheduleText());
  });
  rig.run([](Model m) { return m->requestSync(); });
  rig.until([&] { return model->coordinatorState().is<CoordinatorState::Waiting>(); });
  EXPECT_EQ(model->scheduleText(), "Trying again in 30 s");

  rig.advance(1);
  rig.advance(1);
  EXPECT_EQ(published, (std::vector<std::string>{"Trying again in 30 s", "Trying again in 29 s", "Trying again in 28 s"}));

  // The retry gets through; the schedule line does not change with the time.
  rig.advance(28);
  rig.until([&] { return model->coordinatorState().is<CoordinatorState::Idle>(); });
  EXPECT_EQ(published.back(), "Syncs when you ask");
  const auto told = published.size();
  rig.advance(3600);
  EXPECT_EQ(published.size(), told);
}

}  // namespace
}  // namespace kv::test
