/*
 * Assembles an AppModel from test doubles and drives it on one test loop. The constructor gives
 * each rig its own log folder and stores a manual cadence. build() wires the scripted pipeline,
 * the real coordinator and the dependency set, and keeps the model for run, call and the
 * destructor; slowServices() must come first, because build() reads the delay it sets. holdSyncs()
 * and releaseSync() share syncGate and holding with the destructor. The destructor ends hangs and
 * held syncs first, then shuts the model down, then stops the streams and threads, and only then
 * drops the model and coordinator.
 */
#include "tests/app/model/ModelRig.h"

#include <unistd.h>

#include <atomic>

#include "app/composition/ModelTicks.h"
#include "app/notifications/UserNotifier.h"
#include "tests/support/app/SlowServices.h"

namespace kv::test {

namespace fs = std::filesystem;

ModelRig::ModelRig() {
  // A counter shared by every rig in the process, so two rigs alive at once, as across a simulated
  // restart, never share a log folder.
  static std::atomic<int> counter{0};
  // Process id plus counter, for example the third rig of one process gets suffix "-2", so
  // parallel test processes stay apart.
  folder = fs::temp_directory_path() /
           ("kelvane-model-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  // Clears what an earlier process with the same id may have left, so the log starts empty.
  fs::remove_all(folder);
  log = std::make_shared<RollingLog>(folder, RollingLog::kDefaultMaxBytes, RollingLog::kDefaultMemoryLines,
                                     KVLog::make(systemLog, KVLog::app), clock);
  // The photo double sleeps on the same manual clock, so advance() moves its timers too.
  photos = std::make_shared<FakePhotoSource>(loop.executor(), clock.get());
  // Access starts undetermined; a test that needs it granted sets it before build().
  photos->setAuthorization(PhotoAuthorization::notDetermined);
  // No surprise scheduled runs while a test moves the clock by hours.
  defaults->set(DefaultsKey::cadence, "manual");
}

ModelRig::~ModelRig() {
  // Lets a disconnect started during shutdown return at once instead of sleeping on the manual
  // clock.
  answers->disconnectHangs = false;
  holding = false;
  // Resumes a sync still held by holdSyncs, so it completes and shutdown is not left waiting on
  // it.
  if (syncGate) syncGate->resume(true);
  // Only a built model that no test has already shut down is shut down here.
  if (model && !model->isShutDown()) {
    auto m = model;
    try {
      // Bounded to five seconds of loop time; a timeout lands in the catch below, and the
      // destructor continues.
      loop.run([m]() -> Async<void> { co_await m->shutdown(); }, std::chrono::seconds(5));
    } catch (...) {
      // A test that left the disconnect hanging: the deadline needs the clock.
    }
  }
  // Ending the scripted event stream lets the model's reader of run events finish.
  script->events.finish();
  // A coordinator that never started never ends the library's change
  // stream: end it here, so the forwarding of changes ends too.
  libraryChanges.cancel();
  // Runs the completions that the cancellations above made ready.
  loop.poll();
  // Waits for calls running on the slow-service threads, so none of them touches a double after it
  // is destroyed.
  if (blockingPool) blockingPool->join();
  loop.poll();
  // The model goes before the coordinator, and a final poll runs whatever their release queued.
  model.reset();
  coordinator.reset();
  loop.poll();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::shared_ptr<AppModel> ModelRig::build() {
  // The prompter is bound to the main strand, where the model's own calls run.
  prompter = std::make_shared<NASLoginPrompter>(main);

  // The pipeline's connection and engine steps come from the script; Photos
  // access, sign-in, the saved login and the login prompt are the real
  // doubles the model sees too.
  auto ops = PipelineScript::pipeline(script)->operations();
  // Access counts as granted only when the fake library's status allows reading, so a limited or
  // undetermined state stops the run here.
  ops.photosAuthorized = [photos = photos]() -> Async<bool> {
    co_return allowsReading(co_await photos->authorizationStatus());
  };
  ops.signedIn = [auth = auth]() -> Async<bool> { co_return co_await auth->isSignedIn(); };
  ops.loadCredentials = [credentials = credentials]() { return credentials->load(); };
  ops.promptForLogin = [prompter = prompter]() { return prompter->presentForRun(); };
  ops.log = [log = log](std::string line) { log->append(line); };
  pipeline = RunPipeline::make(ops);

  SchedulerOptions options;
  options.timeZone = "UTC";
  // A missing stored cadence becomes nullopt for cadenceFromStored; the constructor stores
  // "manual", so it is present unless a test swapped the defaults.
  const auto storedCadence = defaults->string(DefaultsKey::cadence);
  coordinator = SyncCoordinator::make(
      loop.executor(), cadenceFromStored(storedCadence ? std::optional<std::string_view>(*storedCadence) : std::nullopt),
      options, clock, power, sleepAssertion, libraryChanges, std::nullopt,
      [pipeline = pipeline, triggers = triggers](RunTrigger trigger) {
        // Each trigger is recorded before the pipeline runs, so runs() lists even the runs that
        // fail.
        triggers->push_back(trigger);
        return pipeline->run(trigger);
      });

  AppDependencies d;
  d.mainExecutor = main;
  // Without slowServices the blocking work runs on the test loop itself; with it, on the pool's
  // own threads, so a blocking call cannot stall the loop.
  d.blockingExecutor = blockingPool ? Executor(blockingPool->get_executor()) : Executor(loop.executor());
  d.photos = photos;
  d.auth = auth;
  d.credentials = credentials;
  // The slow wrapper delegates to the same memory store, so a test still reads what was saved from
  // credentials->value.
  if (slowDelay) d.credentials = std::make_shared<SlowCredentialStore>(credentials, *slowDelay);
  // Every read counts, and a set totalsError is thrown instead of returning the totals.
  d.totals = [a = answers]() -> Async<ArchiveTotals> {
    ++a->totalsReads;
    if (a->totalsError) std::rethrow_exception(a->totalsError);
    co_return a->totals;
  };
  d.coordinator = coordinator;
  d.events = script->events;
  d.ticks = ticks;
  d.clock = clock;
  // One observation shared by every call of startLibraryObservation; its OnceFlag lets only the
  // first call start it.
  auto observe = libraryObservation(loop.executor(), std::make_shared<OnceFlag>(), photos, libraryChanges);
  d.startLibraryObservation = [a = answers, observe] {
    // Counts each start the model requests, even the ones the flag turns into no-ops.
    ++a->observationStarts;
    observe();
  };
  d.verifyArchive = [pipeline = pipeline]() { return pipeline->verifyArchive(); };
  d.nasStatus = [a = answers]() -> Async<NASStatus> { co_return a->nasStatus; };
  d.disconnect = [a = answers, clock = clock]() -> Async<void> {
    ++a->disconnects;
    // A hung disconnect answers only to its cancellation.
    if (a->disconnectHangs) co_await clock->sleep(Seconds(1e9));
  };
  d.suggestedUsername = [cache = configCache]() -> Async<std::optional<std::string>> {
    auto cached = cache->load();
    if (!cached) co_return std::nullopt;
    co_return cached->config.nasUserDefault;
  };
  d.configFetchedAt = [cache = configCache]() -> Async<std::optional<Date>> {
    auto cached = cache->load();
    if (!cached) co_return std::nullopt;
    co_return cached->fetchedAt;
  };
  d.killStrayTunnels = [a = answers, gate = strayKillGate]() -> Async<void> {
    ++a->strayKills;
    // With a gate set, the cleanup stays open until a test resumes the gate, so the test can
    // observe the model while the cleanup is still running.
    if (gate) co_await gate->wait();
  };
  d.legacyCleanup = [a = answers]() -> Async<void> {
    ++a->cleanups;
    co_return;
  };
  d.loginPrompter = prompter;
  d.loginItem = loginItem;
  if (slowDelay) d.loginItem = std::make_shared<SlowLoginItem>(loginItem, *slowDelay);
  d.openLoginItemsSettings = [] {};
  d.notifier = std::make_shared<UserNotifier>(center, KVLog::make(systemLog, KVLog::notifications));
  d.log = log;
  d.defaults = defaults;
  if (slowDelay) d.defaults = std::make_shared<SlowUserDefaults>(defaults, *slowDelay);
  d.locale = TextLocale("en_US");
  d.appVersion = "0.1.0 (7)";
  d.systemVersion = OperatingSystemVersion{"Linux", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0 (x86_64)"};
  // A test-supplied interfaceServices replaces the recording interface.
  d.interface = interfaceServices ? interfaceServices : interface;
  d.updater = updater;
  d.launchProblems = launchProblems;
  d.clearConfigCache = [a = answers, cache = configCache]() -> Async<void> {
    ++a->clearedConfigCaches;
    cache->remove();
    co_return;
  };
  // Kept in the rig, because run, call, start and the destructor all act on this model.
  model = AppModel::make(std::move(d));
  return model;
}

void ModelRig::slowServices(std::chrono::milliseconds delay) {
  slowDelay = delay;
  // Two threads, so two slow calls can overlap without queuing behind each other.
  blockingPool = std::make_unique<asio::thread_pool>(2);
}

void ModelRig::launch() {
  call([](AppModel& m) { m.bootstrap(); });
  // The launch task exists only after bootstrap, so both its presence and its end are checked.
  loop.runUntil([&] { return model->launchTask() && model->launchTask()->isFinished(); });
  loop.poll();
}

std::vector<std::string> ModelRig::logLines() const {
  std::vector<std::string> lines;
  for (auto& line : log->recentLines(RollingLog::kDefaultMemoryLines)) {
    // "2023-11-14T22:13:20Z message"
    auto space = line.find(' ');
    // Cuts everything up to the first space, the time stamp; a line without a space is kept whole.
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return lines;
}

bool ModelRig::logged(std::string_view line) const {
  for (const auto& l : logLines()) {
    // Exact whole-line match on the stamp-free text.
    if (l == line) return true;
  }
  return false;
}

void ModelRig::holdSyncs() {
  holding = true;
  // The flag is read when each sync starts, so syncs that start after releaseSync clears it
  // complete at once.
  script->syncStep = [this](RunTrigger trigger, ArchiveProgressHandler) -> Async<RunSummary> {
    RunSummary summary;
    summary.trigger = trigger;
    summary.outcome = RunOutcome::complete;
    if (holding) {
      // Held until released; a cancelled run ends at once, as the engine's
      // sync does, with the outcome cancelled.
      auto gate = std::make_shared<OneShot<bool>>();
      syncGate = gate;
      // The wait runs as its own task, so the run's cancellation can reach the gate.
      auto waiter = Task<bool>::spawn(co_await asio::this_coro::executor,
                                      [gate]() -> Async<bool> { co_return co_await gate->wait(); });
      // On cancellation the gate is resumed with false, which ends the wait at once and marks the
      // summary cancelled; a release resumes it with true.
      const bool released = co_await waiter.valueCallingOnCancel([gate] { gate->resume(false); });
      if (!released) summary.outcome = RunOutcome::cancelled;
    }
    co_return summary;
  };
}

void ModelRig::releaseSync() {
  holding = false;
  // Clears syncGate while resuming it, so the destructor does not resume the same gate a second
  // time; the poll lets the released sync finish.
  if (auto gate = std::exchange(syncGate, nullptr)) gate->resume(true);
  loop.poll();
}

}  // namespace kv::test
