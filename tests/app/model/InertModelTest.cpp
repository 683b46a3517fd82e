// The model on the test-host composition: it launches, answers every user
// action without touching a service, and every run fails with the inert
// error.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/model/AppModel.h"
#include "app/composition/InertDependencies.h"
#include "app/composition/InertServices.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/app/MemoryUserDefaults.h"
#include "tests/support/app/RecordingInterface.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using Model = std::shared_ptr<AppModel>;

class InertModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes from sharing a folder, and the removal clears
    // anything a previous run left behind.
    folder = fs::temp_directory_path() / ("kelvane-inert-model-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    log = std::make_shared<RollingLog>(folder, RollingLog::kDefaultMaxBytes, RollingLog::kDefaultMemoryLines,
                                       KVLog::make(std::make_shared<CapturingLog>(), KVLog::app), clock);
    // The model shares this fixture's loop executor, strand, clock, defaults, log and interface,
    // so the test can drive time, read the log and inspect what the interface recorded.
    model = AppModel::make(makeInertDependencies({main, loop.executor(), clock, defaults, log, interface, {"Linux", "test"}}));
  }
  void TearDown() override {
    // The model is released before the loop is polled, so work queued while it is torn down runs
    // before its log folder is deleted.
    model.reset();
    loop.poll();
    fs::remove_all(folder);
  }

  template <class F>
  void run(F operation) {
    // The coroutine captures its own copy of the pointer, so the model stays alive for the whole
    // operation.
    auto m = model;
    auto task = Task<void>::spawn(main, [m, operation]() -> Async<void> { co_await operation(m); });
    loop.runUntil([&] { return task.isFinished(); });
    loop.poll();
    // After the loop drains, get() rethrows any exception the operation raised, failing the test.
    task.get();
  }
  bool logged(std::string_view line) const {
    // Only the last 100 lines are searched, and matching is by suffix so any prefix on a log line
    // is ignored.
    for (const auto& l : log->recentLines(100)) {
      if (l.ends_with(line)) return true;
    }
    return false;
  }

  // The loop is declared first because the strand below is built from its executor and must be
  // destroyed before it.
  TestLoop loop;
  Strand main = makeStrand(loop.executor());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  std::shared_ptr<RecordingInterface> interface = std::make_shared<RecordingInterface>();
  fs::path folder;
  std::shared_ptr<RollingLog> log;
  Model model;
};

TEST_F(InertModelTest, EveryActionAnswersWithoutAServiceAndRunsFailWithTheInertError) {
  run([](Model m) -> Async<void> {
    m->bootstrap();
    co_await m->launchTask()->value();
  });
  EXPECT_EQ(model->authorization(), PhotoAuthorization::notDetermined);
  EXPECT_FALSE(model->isSignedIn());
  EXPECT_EQ(model->dependencies().appVersion, "inert");

  run([](Model m) { return m->signIn(); });
  EXPECT_EQ(model->lastError(), std::optional<KelvaneError>(inertError()));
  EXPECT_EQ(model->lastError()->detail(), "inert model (test host)");
  EXPECT_TRUE(logged("sign-in failed: inert model (test host)"));

  // Nothing started yet: the coordinator grants no verification.
  run([](Model m) { return m->verifyNow(); });
  EXPECT_EQ(model->notice(), std::optional<std::string>("Wait for the current sync to finish"));

  interface->folderAnswer = "/home/anna/Pictures";
  run([](Model m) { return m->grantPhotosAccess(); });
  // Even with a folder answer ready, granting access leaves the authorization unchanged.
  EXPECT_EQ(model->authorization(), PhotoAuthorization::notDetermined);

  run([](Model m) { return m->startCopying(); });
  // The coordinator settles asynchronously, so the loop runs until it reports Waiting.
  loop.runUntil([&] { return model->coordinatorState().is<CoordinatorState::Waiting>(); });
  EXPECT_EQ(model->coordinatorState(),
            CoordinatorState::waiting(Situation::configUnavailable, addSeconds(clock->now(), Seconds(30))));
  EXPECT_FALSE(model->launchAtLogin());  // the inert login item never registers

  run([](Model m) { return m->copyDiagnostics(); });
  ASSERT_EQ(interface->pasteboard.size(), 1u);
  // The diagnostics text carries the same "inert" version that the dependencies report.
  EXPECT_NE(interface->pasteboard[0].find("\nversion: inert\n"), std::string::npos);

  run([](Model m) { return m->shutdown(); });
  EXPECT_TRUE(logged("shutdown: run cancelled, share unmounted, tunnel stopped"));
}

}  // namespace
}  // namespace kv::test
