// Launch, reopen and quit as the model sees them: the appearance and the
// bootstrap at launch, the quit question while something runs, one quit at a
// time, and the test host that neither launches nor asks.
#include <gtest/gtest.h>

#include "app/model/AppLifecycle.h"
#include "tests/app/model/ModelRig.h"

namespace kv::test {
namespace {

using Model = std::shared_ptr<AppModel>;
using S = CoordinatorState;

// Sets up a user past the first run: started, photo access authorized, signed in and with NAS
// credentials saved. A launch then starts the coordinator, and a run can begin.
void startedUser(ModelRig& rig) {
  rig.defaults->set(DefaultsKey::hasStarted, true);
  rig.photos->setAuthorization(PhotoAuthorization::authorized);
  rig.auth->signedIn = true;
  rig.credentials->value = NASCredentials{"anna", "pw"};
}

// Runs lifecycle.quit() on the main executor; the task answers it.
Task<bool> startQuit(ModelRig& rig, AppLifecycle& lifecycle) {
  // Spawns quit() on the main executor and settles, so quit runs up to its first suspension, such
  // as a waiting alert, before the caller inspects state. The returned task finishes once quit has
  // its answer.
  auto task = Task<bool>::spawn(rig.main, [&lifecycle]() { return lifecycle.quit(); });
  rig.settle();
  return task;
}

TEST(AppLifecycle, LaunchAppliesTheStoredAppearanceAndBootstraps) {
  struct Row {
    std::optional<std::string> stored;
    Appearance applied;
  };
  // Stored strings map as light, dark, and auto to system. A missing or unknown value also falls
  // back to system.
  const Row rows[] = {{"light", Appearance::light},
                      {"dark", Appearance::dark},
                      {"auto", Appearance::system},
                      {std::nullopt, Appearance::system},
                      {"sepia", Appearance::system}};
  for (const auto& r : rows) {
    ModelRig rig;
    if (r.stored) rig.defaults->set(DefaultsKey::appearance, *r.stored);
    Model model = rig.build();
    AppLifecycle lifecycle(model, false);
    // The login-item flag is tied to whether a value was stored, only so both flag values are
    // covered across the rows.
    const bool asLoginItem = !r.stored;
    rig.call([&](AppModel&) { lifecycle.launch(asLoginItem); });
    // launch() applies the appearance exactly once through the interface.
    EXPECT_EQ(rig.interface->appearances, std::vector<Appearance>{r.applied}) << r.stored.value_or("none");
    EXPECT_EQ(model->appearance(), r.applied);
    EXPECT_EQ(model->launchedAsLoginItem(), asLoginItem);
    EXPECT_TRUE(model->isBootstrapped());
    // Waits for the launch task so the cleanup count is read after the bootstrap has finished.
    rig.until([&] { return model->launchTask()->isFinished(); });
    EXPECT_EQ(rig.answers->cleanups, 1);
  }
}

TEST(AppLifecycle, ReopenAsksForTheMainWindow) {
  ModelRig rig;
  Model model = rig.build();
  AppLifecycle lifecycle(model, false);
  // reopen() answers false and asks the interface for the main window once.
  EXPECT_FALSE(lifecycle.reopen());
  EXPECT_EQ(rig.interface->mainWindowRequests, 1);
}

TEST(AppLifecycle, QuitWhileIdleEndsAtOnceAfterTheShutdown) {
  ModelRig rig;
  startedUser(rig);
  Model model = rig.build();
  AppLifecycle lifecycle(model, false);
  rig.call([&](AppModel&) { lifecycle.launch(); });
  rig.until([&] { return model->launchTask()->isFinished(); });

  auto quit = startQuit(rig, lifecycle);
  rig.until([&] { return quit.isFinished(); });
  EXPECT_TRUE(quit.get());
  EXPECT_TRUE(rig.interface->alerts.empty());
  EXPECT_TRUE(model->isShutDown());
  // With nothing running, quit finishes without an alert, and the shutdown logs its full line.
  EXPECT_TRUE(rig.logged("shutdown: run cancelled, share unmounted, tunnel stopped"));
}

TEST(AppLifecycle, QuitDuringARunAsksFirst) {
  struct Row {
    const char* name;
    std::optional<std::size_t> answer;
    bool quits;
  };
  // Row answers are button indices: 0 is Quit, 1 is Cancel, and nullopt stands for an alert closed
  // without a choice.
  const Row rows[] = {
      {"Quit", 0, true},
      {"Cancel", 1, false},
      {"dismissed", std::nullopt, false},
  };
  for (const auto& r : rows) {
    ModelRig rig;
    startedUser(rig);
    rig.holdSyncs();
    Model model = rig.build();
    AppLifecycle lifecycle(model, false);
    rig.call([&](AppModel&) { lifecycle.launch(); });
    rig.until([&] { return model->launchTask()->isFinished(); });
    rig.run([](Model m) { return m->performPrimaryAction(); });
    rig.until([&] { return model->coordinatorState().is<S::Running>(); });

    // The gate holds the alert's answer, so the first quit stays suspended on the question until
    // the test resumes it.
    rig.interface->alertGate = std::make_shared<OneShot<std::optional<std::size_t>>>();
    auto gate = rig.interface->alertGate;
    auto quit = startQuit(rig, lifecycle);
    ASSERT_EQ(rig.interface->alerts.size(), 1u) << r.name;
    EXPECT_EQ(rig.interface->alerts[0],
              (AlertRequest{"Quit Kelvane?", "Syncing will resume next time Kelvane opens.", {"Quit", "Cancel"}}))
        << r.name;
    // The application is activated just before the question is shown.
    EXPECT_EQ(rig.interface->calls.back(), "activate") << r.name;
    // A second quit while the question is up is called off; the first goes on.
    auto second = startQuit(rig, lifecycle);
    rig.until([&] { return second.isFinished(); });
    EXPECT_FALSE(second.get()) << r.name;
    EXPECT_EQ(rig.interface->alerts.size(), 1u) << r.name;

    // Releases the first quit with this row's answer.
    gate->resume(r.answer);
    rig.until([&] { return quit.isFinished(); });
    EXPECT_EQ(quit.get(), r.quits) << r.name;
    EXPECT_EQ(model->isShutDown(), r.quits) << r.name;
    EXPECT_EQ(lifecycle.isShuttingDown(), r.quits) << r.name;
    // A quit that was called off leaves the run going.
    if (!r.quits) EXPECT_TRUE(model->coordinatorState().is<S::Running>()) << r.name;
    // Lets the held sync end so the rig can finish the row.
    rig.releaseSync();
  }
}

// A hanging disconnect keeps the first quit inside the shutdown. A second quit answers false at
// once, and the first finishes only after the 8-second deadline on the manual clock.
TEST(AppLifecycle, AQuitDuringTheShutdownIsCalledOff) {
  ModelRig rig;
  Model model = rig.build();
  AppLifecycle lifecycle(model, false);
  rig.answers->disconnectHangs = true;
  auto first = startQuit(rig, lifecycle);
  EXPECT_TRUE(lifecycle.isShuttingDown());
  auto second = startQuit(rig, lifecycle);
  rig.until([&] { return second.isFinished(); });
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(first.isFinished());
  rig.advance(8);
  rig.until([&] { return first.isFinished(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(rig.logged("shutdown: disconnect did not finish within 8.0 seconds; quitting anyway"));
}

TEST(AppLifecycle, ATestHostNeitherLaunchesNorAsks) {
  ModelRig rig;
  startedUser(rig);
  Model model = rig.build();
  // Constructed with true, the lifecycle skips launch entirely. quit answers true without asking
  // and without shutting the model down.
  AppLifecycle lifecycle(model, true);
  rig.call([&](AppModel&) { lifecycle.launch(); });
  EXPECT_FALSE(model->isBootstrapped());
  EXPECT_TRUE(rig.interface->appearances.empty());
  auto quit = startQuit(rig, lifecycle);
  rig.until([&] { return quit.isFinished(); });
  EXPECT_TRUE(quit.get());
  EXPECT_FALSE(model->isShutDown());
  EXPECT_TRUE(rig.interface->alerts.empty());
}

}  // namespace
}  // namespace kv::test
