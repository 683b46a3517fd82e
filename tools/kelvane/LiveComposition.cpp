/*
 * Builds the AppDependencies record the model runs on, either from live Linux services or, for the
 * test host, from inert ones. makeLiveComposition makes the services in numbered steps, each step
 * using what earlier steps made. Problems found along the way go through one helper into both the
 * rolling log and launchProblems. Objects that must outlive the call but are not held elsewhere in
 * the record are pushed into keepAlive. The photo folder library is built only on first use,
 * through a holder shared by the photo source, the metadata script runner and the archive's
 * refresh callback.
 */
#include "tools/kelvane/LiveComposition.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "app/pipeline/ArchiveRuns.h"
#include "app/composition/InertDependencies.h"
#include "app/composition/InertServices.h"
#include "app/pipeline/LazyCatalog.h"
#include "app/composition/LegacyCleanup.h"
#include "app/composition/PrivateFolder.h"
#include "app/model/AlertUpdatePresenter.h"
#include "app/pipeline/LivePipeline.h"
#include "app/loginitem/MainAppLoginItem.h"
#include "app/composition/ModelTicks.h"
#include "app/composition/OnceFlag.h"
#include "app/model/PhotoFolderChoice.h"
#include "app/notifications/UserNotifier.h"
#include "archive/RandomUUID.h"
#include "core/Bundle.h"
#include "core/Redaction.h"
#include "identity/AuthSession.h"
#include "identity/ConfigClient.h"
#include "identity/KeychainConfigCache.h"
#include "identity/KeychainCredentialStore.h"
#include "identity/KeychainTokenStore.h"
#include "naslink/MolerunTunnel.h"
#include "naslink/NASLink.h"
#include "naslink/NetFSShareMounter.h"
#include "photos/LazyPhotoSource.h"
#include "photos/PhotosScriptMetadataSource.h"
#include "platform/linux/app/AutostartEntry.h"
#include "platform/linux/app/FrameworkUpdater.h"
#include "platform/linux/app/JSONFileUserDefaults.h"
#include "platform/linux/app/MountTable.h"
#include "platform/linux/app/PackageOwnership.h"
#include "platform/linux/app/SchemeHandler.h"
#include "platform/linux/app/SystemNotificationCenter.h"
#include "platform/linux/core/AllocatorTuning.h"
#include "platform/linux/core/DBusConnection.h"
#include "platform/linux/identity/BrowserWebAuthPresenter.h"
#include "platform/linux/identity/CurlHttpClient.h"
#include "platform/linux/identity/LinuxKeychain.h"
#include "platform/linux/naslink/SMBMountService.h"
#include "platform/linux/photos/FolderPhotoLibrary.h"
#include "platform/linux/photos/FolderScriptRunner.h"
#include "platform/linux/photos/LibraryFolder.h"
#include "platform/linux/photos/MetadataCache.h"
#include "platform/linux/scheduler/CombinedSleepToken.h"
#include "platform/linux/scheduler/LogindSleepAssertion.h"
#include "platform/linux/scheduler/LogindSleepEvents.h"
#include "platform/linux/scheduler/PowerProfilesMonitor.h"
#include "platform/linux/scheduler/SessionSleepAssertion.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Passed as the first of MolerunTunnel::Timing's three limits.
constexpr Seconds kTunnelStartLimit{45};
// 60,000 ms: the SMB session's time limit.
constexpr std::chrono::milliseconds kShareTimeLimit{60'000};
// The limit handed to each NASLink::status call made through d.nasStatus.
constexpr Seconds kNASStatusLimit{10};

// The photo folder library, made on its first use, shared by the photo
// source and the metadata script runner.
class FolderLibraryHolder {
 public:
  // Only the options are stored here; nothing touches the disk until library() is first called.
  explicit FolderLibraryHolder(FolderLibraryOptions options) : options_(std::move(options)) {}
  std::shared_ptr<FolderPhotoLibrary> library() {
    // Callers on pool threads and on the interface thread may race here; std::call_once builds
    // exactly one library and makes the others wait for it. If the constructor throws, the flag
    // stays unset and the next call tries again.
    std::call_once(once_, [this] { library_ = std::make_shared<FolderPhotoLibrary>(options_); });
    return library_;
  }

 private:
  FolderLibraryOptions options_;
  std::once_flag once_;
  std::shared_ptr<FolderPhotoLibrary> library_;
};

// Lets the metadata source be built at startup without creating the library or the
// FolderScriptRunner before the first script runs.
class LazyScriptRunner final : public ScriptRunner {
 public:
  explicit LazyScriptRunner(std::shared_ptr<FolderLibraryHolder> holder) : holder_(std::move(holder)) {}
  std::string runScript(const std::string& source) override {
    // The runner is made on the holder's library, so both lazy paths share one FolderPhotoLibrary
    // instance.
    std::call_once(once_, [this] { runner_ = std::make_shared<FolderScriptRunner>(holder_->library()); });
    return runner_->runScript(source);
  }

 private:
  std::shared_ptr<FolderLibraryHolder> holder_;
  std::once_flag once_;
  std::shared_ptr<FolderScriptRunner> runner_;
};

// Reads the cached configuration straight from the keychain (a blocking
// call, so on the pool); a failure is logged and counts as nothing cached.
std::function<Async<std::optional<CachedConfig>>()> cachedConfigReader(Executor work,
                                                                       std::shared_ptr<ConfigCache> cache,
                                                                       std::shared_ptr<RollingLog> log) {
  // Each call starts a fresh coroutine, so the keychain is read again every time; nothing is
  // cached in this closure.
  return [work, cache, log]() -> Async<std::optional<CachedConfig>> {
    co_return co_await onStrand(work, [cache, log]() -> Async<std::optional<CachedConfig>> {
      try {
        // The keychain read blocks, so it runs on the work executor rather than the caller's
        // thread.
        co_return cache->load();
      } catch (...) {
        // Errors never reach the caller: they are logged, redacted, and then reported as nullopt,
        // the same as an empty cache.
        log->append("could not read the cached config from the Keychain: " + redact(describeError(std::current_exception())));
        co_return std::nullopt;
      }
    });
  };
}

}  // namespace

LiveComposition makeLiveComposition(LiveParts parts) {
  LiveComposition c;
  AppDependencies& d = c.dependencies;
  const Executor main = parts.mainExecutor;
  const Executor work = parts.workExecutor;
  const auto& paths = parts.paths;
  const auto sys = parts.systemLog;
  auto clock = std::make_shared<SystemClock>();
  // Captures c by reference, so it may only be called while this function runs; the collected
  // pointers then leave with the returned c.
  auto keep = [&c](std::shared_ptr<void> p) { c.keepAlive.push_back(std::move(p)); };

  // 1. User defaults, the application support folder, the rolling log. The
  // folders are this user's alone, also when an earlier version left them
  // open.
  std::vector<std::string> folderProblems = makePrivateFolder(JSONFileUserDefaults::defaultFolder());
  // The folder problems are collected before the log exists and reported through problem() once it
  // does.
  for (auto& problem : makePrivateFolder(paths.applicationSupport)) folderProblems.push_back(std::move(problem));
  auto defaults =
      std::make_shared<JSONFileUserDefaults>(JSONFileUserDefaults::defaultFolder(), std::string(kBundleIdentifier));
  auto log = std::make_shared<RollingLog>(paths.logs, RollingLog::kDefaultMaxBytes, RollingLog::kDefaultMemoryLines,
                                          KVLog::make(sys, KVLog::app), clock);
  // Every launch problem is written to the log and also kept in launchProblems, so the model can
  // show it after start-up.
  auto problem = [&](std::string text) {
    log->append(text);
    d.launchProblems.push_back(std::move(text));
  };
  for (auto& text : folderProblems) problem(std::move(text));
  // A settings file that cannot be read does not stop the start; the defaults are used empty.
  if (defaults->loadProblem()) problem("the settings could not be read (" + *defaults->loadProblem() + "); starting afresh");

  // 2. The bundle settings, the photo library, the catalog.
  std::string bundleProblem;
  // bundleProblem stays empty when Info.json was read without trouble.
  c.bundle = BundleSettings::read(parts.infoJson, &bundleProblem);
  if (!bundleProblem.empty()) problem("could not read the bundle settings: " + bundleProblem);
  if (const auto folder = storedPhotoFolder(*defaults)) {
    std::error_code ec;
    // The error_code form keeps is_directory from throwing; access checks both read and search
    // permission, since both are needed to list the folder. The stored choice is kept and only
    // reported.
    if (!fs::is_directory(*folder, ec) || ::access(folder->c_str(), R_OK | X_OK) != 0) {
      problem("the photo folder " + folder->string() + " cannot be read; choose it again (kelvane --library DIR)");
    }
  }

  FolderLibraryOptions libraryOptions;
  // The first callback reads the stored folder on every call, so a new choice takes effect without
  // rebuilding. The second answers an access request at once with whatever is stored.
  libraryOptions.folder = std::make_shared<CallbackLibraryFolder>(
      [defaults] { return storedPhotoFolder(*defaults); },
      // The model stores the chosen folder before it asks for access.
      [defaults](std::function<void(std::optional<fs::path>)> done) { done(storedPhotoFolder(*defaults)); });
  libraryOptions.cacheFile = paths.applicationSupport / std::string(MetadataCache::fileName);
  libraryOptions.log = KVLog::make(sys, KVLog::photokit);
  // Metadata is read in helper processes: a damaged file that crashes or
  // hangs exiv2 costs that file's metadata, not the application.
  libraryOptions.metadataReader = paths.metadataReaderExecutable;
  // Kept in keepAlive and captured by the lambdas below, so it lives as long as any of its users.
  auto library = std::make_shared<FolderLibraryHolder>(libraryOptions);
  keep(library);
  // Scans read the disk for seconds: on the pool, never on the interface thread.
  auto photos = std::make_shared<LazyPhotoSource>([library] { return library->library(); },
                                                  KVLog::make(sys, KVLog::photokit), work);
  auto metadata = std::make_shared<PhotosScriptMetadataSource>(std::make_shared<LazyScriptRunner>(library),
                                                               KVLog::make(sys, KVLog::photosMetadata));
  // The catalog file is opened on the work executor the first time catalog() is awaited.
  auto catalog = LazyCatalog::make(work, paths.catalog);
  c.catalog = catalog;

  // 3. The keychain stores and the login prompter.
  auto keychain = makeLinuxKeychain();
  auto credentials = std::make_shared<KeychainCredentialStore>(keychain);
  auto configCache = std::make_shared<KeychainConfigCache>(keychain);
  auto prompter = std::make_shared<NASLoginPrompter>(main);

  // 4. Identity.
  auto http = std::make_shared<CurlHttpClient>(CurlHttpClient::Options::fromEnvironment());
  keep(http);
  std::shared_ptr<AuthSession> session;
  std::shared_ptr<ConfigClient> configClient;
  std::optional<KelvaneError> identityError;
  // Yields either a KelvaneError or the BundleConfiguration; the error branch turns identity off
  // for the whole composition.
  auto loaded = loadBundleConfiguration(c.bundle);
  if (auto* failure = std::get_if<KelvaneError>(&loaded)) {
    problem("identity disabled: " + failure->detail());
    identityError = *failure;
  } else {
    const auto& settings = std::get<BundleConfiguration>(loaded);
    BrowserWebAuthPresenter::Options presenterOptions;
    // An empty KELVANE_BROWSER counts as unset, so the presenter keeps its default opener.
    if (const char* browser = std::getenv(kBrowserEnvironment); browser && *browser) {
      presenterOptions.opener = BrowserWebAuthPresenter::opener(browser);
    }
    session = AuthSession::make(
        {work, OIDCConfiguration::fromBundle(settings.oidcIssuer, settings.oidcClientID, settings.redirectScheme),
         std::make_shared<KeychainTokenStore>(keychain), std::make_shared<BrowserWebAuthPresenter>(presenterOptions),
         http, clock, KVLog::make(sys, KVLog::identity)});
    // The browser hands the sign-in's callback to "kelvane --callback": the
    // installed application entry, or one of our own for this executable.
    try {
      const auto handler = registerSchemeHandler(settings.redirectScheme, AutostartEntry::runningExecutable(),
                                                 SchemeHandlerLocations::fromEnvironment());
      log->append("sign-in links open with " + handler.desktopId);
    } catch (const std::exception& e) {
      // A failed registration does not disable the session; sign-in links may then not reach this
      // program.
      problem(std::string("could not make Kelvane the handler of sign-in links: ") + e.what());
    }
    configClient = ConfigClient::make(
        {work, settings.configEndpoint, session, configCache, http, clock, KVLog::make(sys, KVLog::identity)});
    identityError = identityUnavailableError();
  }

  // 5. The tunnel, the SMB mounter and the NAS link.
  auto tunnel = std::make_shared<MolerunTunnel>(
      work, clock, paths.tunnelExecutable, MolerunTunnel::Timing{kTunnelStartLimit, Seconds(1), Seconds(5)},
      [log](const std::string& line) { log->append("molerun: " + line); });
  SMBMountService::Options smb;
  smb.session.timeLimit = kShareTimeLimit;
  auto mounter = std::make_shared<NetFSShareMounter>(std::make_shared<SMBMountService>(smb), clock);
  // The NAS link drives the tunnel and the share mounter made just above.
  auto link = std::make_shared<NASLink>(work, tunnel, mounter, clock);

  // 6. The run events and the library changes.
  RunEventStream events = makeRunEventStream();
  // newestOnly: a burst of library changes reaches the coordinator as a single pending signal.
  SignalStream libraryChanges(StreamBuffering::newestOnly);

  // 7. The run pipeline.
  // A run scans the photo folder while the tunnel and the session come up.
  auto archive = ArchiveRuns::make({photos, metadata, [catalog] { return catalog->catalog(); }, defaults, work, clock,
                                    KVLog::make(sys, KVLog::archive), tuneAllocatorForLargeBuffers,
                                    [library] { library->library()->refresh(); }});
  // The pipeline gets the identity error only when no config client exists, that is, when the
  // bundle configuration failed to load.
  c.pipeline = RunPipeline::make(livePipelineOperations(
      {photos, session, credentials, configClient, configClient ? std::nullopt : identityError, link, archive,
       prompter, log, events}));

  // 8. The cadence.
  const auto storedCadence = defaults->string(DefaultsKey::cadence);
  // A missing stored value is passed as nullopt and left to cadenceFromStored.
  const Cadence cadence =
      cadenceFromStored(storedCadence ? std::optional<std::string_view>(*storedCadence) : std::nullopt);

  // 9. The coordinator.
  auto systemBus = DBusConnection::open(DBusBusKind::system);
  auto sessionBus = DBusConnection::open(DBusBusKind::session);
  const Logger powerLog = KVLog::make(sys, KVLog::power);
  auto power = std::make_shared<PowerProfilesMonitor>(systemBus, powerLog);
  // The desktop's own idle suspend listens to its session; logind gives the
  // run its moment to pause before any sleep.
  auto sleepAssertion = std::make_shared<CombinedSleepAssertion>(std::vector<std::shared_ptr<SleepAssertion>>{
      std::make_shared<SessionSleepAssertion>(sessionBus, powerLog),
      std::make_shared<LogindSleepAssertion>(systemBus, powerLog)});
  auto sleepEvents = std::make_shared<LogindSleepEvents>(systemBus, powerLog);
  // Kept alive because only its event stream is handed to the coordinator.
  keep(sleepEvents);
  SchedulerOptions scheduling;
  // Changes are debounced for 300 s; retries start at 30 s and are capped at 300 s.
  scheduling.debounce = Seconds(300);
  scheduling.dailyHour = 2;
  scheduling.retryFloor = Seconds(30);
  scheduling.retryCap = Seconds(300);
  // The runner captures the pipeline by value, so the coordinator keeps it alive for its own runs.
  auto coordinator = SyncCoordinator::make(work, cadence, scheduling, clock, power, sleepAssertion, libraryChanges,
                                           sleepEvents->events(),
                                           [pipeline = c.pipeline](RunTrigger trigger) -> Async<RunSummary> {
                                             co_return co_await pipeline->run(trigger);
                                           });

  // 10. The record.
  d.mainExecutor = main;
  d.blockingExecutor = work;
  d.photos = photos;
  // With identity off, session is null and identityError holds the load failure, which
  // UnavailableAuth then reports.
  if (session) d.auth = session;
  else d.auth = std::make_shared<UnavailableAuth>(*identityError);
  d.credentials = credentials;
  // Each call awaits the lazy catalog, opening it the first time, before it reads the totals.
  d.totals = [catalog]() -> Async<ArchiveTotals> {
    auto opened = co_await catalog->catalog();
    co_return co_await opened->totals();
  };
  d.coordinator = coordinator;
  d.events = events;
  d.ticks = startTicks(work, clock, kModelTickInterval);
  d.clock = clock;
  // The OnceFlag keeps a second call from starting a second observation.
  d.startLibraryObservation = libraryObservation(work, std::make_shared<OnceFlag>(), photos, libraryChanges);
  // verifyArchive runs on the pool, away from the interface thread, because its connection reads
  // the keychain.
  d.verifyArchive = [work, pipeline = c.pipeline]() -> Async<std::int64_t> {
    // Off the interface thread: the connection reads the keychain.
    co_return co_await onStrand(work, [pipeline]() { return pipeline->verifyArchive(); });
  };
  d.nasStatus = [work, link]() -> Async<NASStatus> {
    co_return co_await onStrand(work, [link]() { return link->status(kNASStatusLimit); });
  };
  d.disconnect = [work, link]() -> Async<void> {
    co_await onStrand(work, [link]() { return link->disconnect(); });
  };
  // One reader serves both closures below; each of them triggers its own keychain read.
  auto readCached = cachedConfigReader(work, configCache, log);
  d.suggestedUsername = [readCached]() -> Async<std::optional<std::string>> {
    auto cached = co_await readCached();
    if (!cached) co_return std::nullopt;
    co_return cached->config.nasUserDefault;
  };
  d.configFetchedAt = [readCached]() -> Async<std::optional<Date>> {
    auto cached = co_await readCached();
    if (!cached) co_return std::nullopt;
    co_return cached->fetchedAt;
  };
  const fs::path helper = paths.tunnelExecutable;
  // killStrays blocks, so it runs on the work executor.
  d.killStrayTunnels = [work, helper]() -> Async<void> {
    co_await onStrand(work, [helper]() -> Async<void> {
      MolerunTunnel::killStrays(helper);
      co_return;
    });
  };
  // Every value is captured by copy, so the cleanup can run after this function has returned.
  d.legacyCleanup = [defaults, log, work, helper, home = paths.home, mountsRoot = paths.mountsRoot]() -> Async<void> {
    LegacyCleanupWork cleanup;
    cleanup.killStrays = [helper] { MolerunTunnel::killStrays(helper); };
    cleanup.mountedPaths = currentMountPoints;
    cleanup.forceUnmount = forceUnmount;
    cleanup.home = home;
    cleanup.mountsRoot = mountsRoot;
    co_await runLegacyCleanup(defaults, [log](std::string line) { log->append(line); }, std::move(cleanup), work);
  };
  d.loginPrompter = prompter;
  d.loginItem = std::make_shared<MainAppLoginItem>(std::make_shared<AutostartEntry>(
      AutostartEntry::Locations::fromEnvironment(), AutostartEntry::runningExecutable()));
  d.openLoginItemsSettings = [] { openLoginItemsSettings(AutostartEntry::Locations::fromEnvironment()); };
  const Logger notificationsLog = KVLog::make(sys, KVLog::notifications);
  c.notificationCenter = std::make_shared<SystemNotificationCenter>(
      sessionBus, notificationsLog,
      SystemNotificationCenter::Options{paths.applicationSupport / "NotificationIds.json", std::string(kBundleIdentifier)});
  d.notifier = std::make_shared<UserNotifier>(c.notificationCenter, notificationsLog);
  d.log = log;
  d.defaults = defaults;
  d.appVersion = c.bundle.versionText();
  d.systemVersion = currentOperatingSystemVersion();
  d.interface = parts.interface;
  FrameworkUpdater::Options updates;
  updates.feed = c.bundle.string(BundleKey::updateFeed);
  // Falls back to "0" when the bundle has no short version.
  updates.currentVersion = c.bundle.string(BundleKey::shortVersion).value_or("0");
  // A copy the package manager installed gets its updates from there: the
  // updater only announces them.
  updates.installedByPackageManager = [exe = AutostartEntry::runningExecutable()] {
    return installedByPackageManager(exe);
  };
  d.updater = FrameworkUpdater::create(work, http, std::make_shared<AlertUpdatePresenter>(main, parts.interface),
                                       updates, KVLog::make(sys, KVLog::app));
  // With a config client the cache is cleared through it; without one, the keychain entry is
  // removed directly. Either way a failure is only logged.
  d.clearConfigCache = [work, configClient, configCache, log]() -> Async<void> {
    co_await onStrand(work, [configClient, configCache, log]() -> Async<void> {
      try {
        if (configClient) co_await configClient->clearCache();
        else configCache->remove();
      } catch (...) {
        log->append("could not delete the cached config from the Keychain: " +
                    redact(describeError(std::current_exception())));
      }
    });
  };
  return c;
}

LiveComposition makeInertComposition(LiveParts parts) {
  LiveComposition c;
  auto clock = std::make_shared<SystemClock>();
  std::shared_ptr<UserDefaults> defaults;
  // The separate ".inert" suite keeps test-host settings apart from real ones; if it cannot be
  // opened, the standard suite is used instead.
  try {
    defaults = std::make_shared<JSONFileUserDefaults>(JSONFileUserDefaults::defaultFolder(),
                                                      std::string(kBundleIdentifier) + ".inert");
  } catch (...) {
    defaults = std::make_shared<JSONFileUserDefaults>(JSONFileUserDefaults::defaultFolder(),
                                                      std::string(kBundleIdentifier));
  }
  // A random UUID in the folder name gives each inert start its own fresh temporary log folder.
  const fs::path logFolder = fs::temp_directory_path() / ("Kelvane-inert-" + randomUUIDString());
  auto log = std::make_shared<RollingLog>(logFolder, RollingLog::kDefaultMaxBytes, RollingLog::kDefaultMemoryLines,
                                          KVLog::make(parts.systemLog, KVLog::app), clock);
  // The inert composition fills only the dependencies; catalog, pipeline and notificationCenter
  // stay empty.
  c.dependencies = makeInertDependencies(
      {parts.mainExecutor, parts.workExecutor, clock, defaults, log, parts.interface, currentOperatingSystemVersion()});
  return c;
}

}  // namespace kv
