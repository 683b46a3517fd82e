#pragma once
// The application model on a composition of doubles, on one test loop with
// the manual clock: a fake photo library, scripted sign-in, NAS login and
// login item in memory, the real coordinator and run pipeline (over scripted
// connection and engine steps) and the real login prompter, notifier (over a
// recording notification centre) and rolling log (in a temporary folder).
//
// A test sets the stored state and the doubles' answers, calls build(), and
// drives the model with `run` (an operation to its end) and `advance` (the
// manual clock).
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/model/AppModel.h"
#include "app/composition/OnceFlag.h"
#include "app/pipeline/RunPipeline.h"
#include "core/async/OneShot.h"
#include "identity/CredentialStore.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/app/FakeNotificationCenter.h"
#include "tests/support/app/MemoryUserDefaults.h"
#include "tests/support/app/PipelineScript.h"
#include "tests/support/app/RecordingInterface.h"
#include "tests/support/app/ScriptedAuth.h"
#include "tests/support/app/ScriptedLoginItem.h"
#include "tests/support/archive/FakePhotoSource.h"
#include "tests/support/identity/MemoryStores.h"
#include "tests/support/scheduler/CountingSleepAssertion.h"
#include "tests/support/scheduler/FakePowerMonitor.h"

namespace kv::test {

using MemoryCredentialStore = MemoryStore<CredentialStore, NASCredentials>;

class ModelRig {
 public:
  ModelRig();
  ~ModelRig();

  // From now on the keychain, the login item and the writes of the user
  // defaults each block their caller for `delay`, and the model's blocking
  // executor is a thread pool of its own (call before build()).
  void slowServices(std::chrono::milliseconds delay);
  // Makes the model over the doubles as they are set now.
  std::shared_ptr<AppModel> build();
  // bootstrap() and the launch task to its end.
  void launch();

  // Runs `operation(model)` on the main executor to its end.
  template <class F>
  void run(F operation) {
    auto m = model;
    finish(Task<void>::spawn(main, [m, operation]() -> Async<void> { co_await operation(m); }));
  }
  // Runs a synchronous model call on the main executor.
  template <class F>
  void call(F operation) {
    auto m = model;
    finish(Task<void>::spawn(main, [m, operation]() -> Async<void> {
      operation(*m);
      co_return;
    }));
  }
  // Starts an operation on the main executor without waiting for it.
  template <class F>
  Task<void> start(F operation) {
    auto m = model;
    auto task = Task<void>::spawn(main, [m, operation]() -> Async<void> { co_await operation(m); });
    loop.poll();
    return task;
  }
  // Runs the loop until `task` ends, then what it made ready; rethrows its error.
  void finish(const Task<void>& task) {
    loop.runUntil([&] { return task.isFinished(); });
    loop.poll();
    task.get();
  }
  void advance(double seconds) { clock->advance(Seconds(seconds), loop.drainer()); }
  void settle() { loop.poll(); }
  // Waits (with the loop) until the model's coordinator state satisfies `done`.
  void until(const std::function<bool()>& done) { loop.runUntil(done); }

  // The rolling log's lines without their time stamps.
  std::vector<std::string> logLines() const;
  bool logged(std::string_view line) const;
  // From now on every sync waits until `releaseSync` (or its cancellation);
  // after the release, syncs finish at once again.
  void holdSyncs();
  void releaseSync();
  // The triggers the coordinator's runner was called with.
  std::vector<RunTrigger> runs() const { return *triggers; }

  TestLoop loop;
  Strand main = makeStrand(loop.executor());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CapturingLog> systemLog = std::make_shared<CapturingLog>();
  std::filesystem::path folder;
  std::shared_ptr<RollingLog> log;
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  std::shared_ptr<FakePhotoSource> photos;
  std::shared_ptr<ScriptedAuth> auth = std::make_shared<ScriptedAuth>();
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<MemoryConfigCache> configCache = std::make_shared<MemoryConfigCache>();
  std::shared_ptr<PipelineScript> script = std::make_shared<PipelineScript>();
  std::shared_ptr<NASLoginPrompter> prompter;
  std::shared_ptr<RunPipeline> pipeline;
  std::shared_ptr<SyncCoordinator> coordinator;
  SignalStream libraryChanges{StreamBuffering::newestOnly};
  SignalStream ticks{StreamBuffering::newestOnly};
  std::shared_ptr<FakePowerMonitor> power = std::make_shared<FakePowerMonitor>();
  std::shared_ptr<CountingSleepAssertion> sleepAssertion = std::make_shared<CountingSleepAssertion>();
  std::shared_ptr<ScriptedLoginItem> loginItem = std::make_shared<ScriptedLoginItem>();
  std::shared_ptr<FakeNotificationCenter> center = std::make_shared<FakeNotificationCenter>();
  std::shared_ptr<RecordingInterface> interface = std::make_shared<RecordingInterface>();
  // The interface services the model is made with (the recording ones by
  // default), and its updater (none by default).
  std::shared_ptr<InterfaceServices> interfaceServices;
  std::shared_ptr<Updating> updater;
  // What the composition could not set up.
  std::vector<std::string> launchProblems;
  std::shared_ptr<std::vector<RunTrigger>> triggers = std::make_shared<std::vector<RunTrigger>>();

  // Answers of the remaining dependencies, and their counters.
  struct Answers {
    ArchiveTotals totals;
    std::exception_ptr totalsError;
    int totalsReads = 0;
    NASStatus nasStatus;
    bool disconnectHangs = false;
    int disconnects = 0;
    int strayKills = 0;
    int cleanups = 0;
    int clearedConfigCaches = 0;
    int observationStarts = 0;
  };
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::shared_ptr<OneShot<bool>> syncGate;  // of the sync waiting now
  bool holding = false;

  std::optional<std::chrono::milliseconds> slowDelay;
  std::unique_ptr<asio::thread_pool> blockingPool;
  // The stray-tunnel cleanup waits for this, when set, before it ends.
  std::shared_ptr<OneShot<bool>> strayKillGate;

  std::shared_ptr<AppModel> model;
};

}  // namespace kv::test
