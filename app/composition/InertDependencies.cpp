/*
 * Builds the test-host dependencies: the caller's executors, clock, log, defaults, interface and
 * system version pass through, and every service or operation is replaced by one that does
 * nothing, answers empty, or fails with inertError().
 */
#include "app/composition/InertDependencies.h"

#include "app/loginitem/InertLoginItem.h"
#include "app/loginitem/InertUpdater.h"
#include "app/composition/InertServices.h"
#include "app/model/ModelTexts.h"

namespace kv {

AppDependencies makeInertDependencies(InertParts parts) {
  AppDependencies d;
  d.mainExecutor = parts.mainExecutor;
  // Blocking calls share the coordinator's work executor.
  d.blockingExecutor = parts.workExecutor;
  d.photos = std::make_shared<InertPhotoSource>();
  d.auth = std::make_shared<UnavailableAuth>(inertError());
  d.credentials = std::make_shared<InertCredentials>();
  d.totals = []() -> Async<ArchiveTotals> { co_return ArchiveTotals{}; };
  // With the manual cadence runs start only when asked, and inertRunner makes each one fail with
  // inertError().
  d.coordinator = SyncCoordinator::make(parts.workExecutor, Cadence::manual, SchedulerOptions{}, parts.clock,
                                        std::make_shared<InertPower>(), std::make_shared<InertSleep>(), std::nullopt,
                                        std::nullopt, inertRunner());
  d.events = makeRunEventStream();
  // Nothing is ever sent on this stream, so no tick arrives.
  d.ticks = SignalStream(StreamBuffering::newestOnly);
  d.clock = parts.clock;
  d.startLibraryObservation = [] {};
  d.verifyArchive = []() -> Async<std::int64_t> {
    // Thrown inside the coroutine, so the failure surfaces when the result is awaited, not when
    // verifyArchive is called.
    throw inertError();
    co_return 0;
  };
  d.nasStatus = []() -> Async<NASStatus> { co_return NASStatus{}; };
  d.disconnect = []() -> Async<void> { co_return; };
  d.suggestedUsername = []() -> Async<std::optional<std::string>> { co_return std::nullopt; };
  d.configFetchedAt = []() -> Async<std::optional<Date>> { co_return std::nullopt; };
  d.killStrayTunnels = []() -> Async<void> { co_return; };
  d.legacyCleanup = []() -> Async<void> { co_return; };
  // A fresh prompter has no hooks, so it answers no credentials until the interface installs them.
  d.loginPrompter = std::make_shared<NASLoginPrompter>(parts.mainExecutor);
  d.loginItem = std::make_shared<InertLoginItem>();
  d.openLoginItemsSettings = [] {};
  d.notifier = std::make_shared<InertNotifier>();
  d.log = parts.log;
  d.defaults = parts.defaults;
  d.appVersion = std::string(ModelTexts::inertVersion);
  d.systemVersion = parts.systemVersion;
  d.interface = parts.interface;
  d.clearConfigCache = []() -> Async<void> { co_return; };
  d.updater = std::make_shared<InertUpdater>();
  return d;
}

}  // namespace kv
