#pragma once
// AppDependencies: every service and operation the application model
// reaches, collected in one record by the composition (live or inert), so
// that the same model runs on both and on the doubles of the tests.
//
// Operations marked "main" are called on the main executor; the others may
// be awaited from it and hop to their services' own executors. None of the
// async operations may throw unless it says "can fail".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/InterfaceServices.h"
#include "app/loginitem/LoginItemControlling.h"
#include "app/loginitem/Updating.h"
#include "app/pipeline/NASLoginPrompter.h"
#include "app/notifications/Notifying.h"
#include "app/log/OperatingSystemVersion.h"
#include "app/log/RollingLog.h"
#include "app/pipeline/RunEvent.h"
#include "app/composition/UserDefaults.h"
#include "archive/ArchiveTotals.h"
#include "archive/PhotoSource.h"
#include "core/Clock.h"
#include "core/Date.h"
#include "identity/AuthProviding.h"
#include "identity/CredentialStore.h"
#include "naslink/NASStatus.h"
#include "scheduler/Signal.h"
#include "scheduler/SyncCoordinator.h"
#include "ui/TextLocale.h"

namespace kv {

// The durations both compositions use.
inline constexpr Seconds kShutdownDeadline{8};
inline constexpr Seconds kIdleDisconnectAfter{7200};
inline constexpr Seconds kNoticeDuration{6};
inline constexpr Seconds kModelTickInterval{300};

struct AppDependencies {
  // The serial executor the model runs on: the interface thread (Qt's event
  // loop in the application, a strand of the test loop in tests).
  Executor mainExecutor;
  // Where the model makes the calls that may block — the keychain, the login
  // item, writes of the user defaults — so that the interface thread never
  // waits on them (the thread pool in the application).
  Executor blockingExecutor;

  std::shared_ptr<PhotoSource> photos;
  std::shared_ptr<AuthProviding> auth;
  std::shared_ptr<CredentialStore> credentials;
  // The catalog's totals (opening the catalog first); can fail.
  std::function<Async<ArchiveTotals>()> totals;
  std::shared_ptr<SyncCoordinator> coordinator;
  // The run events the pipeline sends; the model is their one consumer.
  RunEventStream events;
  // One event every 300 seconds (see startTicks).
  SignalStream ticks;
  // The current time (`now`) and the sleeps of the model's timers.
  std::shared_ptr<Clock> clock;
  // Forwards the photo source's library changes to the coordinator, at most
  // once per process (main).
  std::function<void()> startLibraryObservation;
  // The verification of the archive; the number of copies that did not
  // match. Can fail. Awaited from the main executor: work that blocks
  // (keychain reads) belongs on another executor.
  std::function<Async<std::int64_t>()> verifyArchive;
  // The NAS link's status, bounded by its health time limit.
  std::function<Async<NASStatus>()> nasStatus;
  std::function<Async<void>()> disconnect;
  // The default NAS user and the fetch time of the cached configuration;
  // none when nothing is cached or it cannot be read.
  std::function<Async<std::optional<std::string>>()> suggestedUsername;
  std::function<Async<std::optional<Date>>()> configFetchedAt;
  // Ends tunnel helpers an earlier process left behind.
  std::function<Async<void>()> killStrayTunnels;
  // The one-time cleanup of what older versions left (main).
  std::function<Async<void>()> legacyCleanup;
  // The prompter the pipeline asks; it must run its hooks on mainExecutor.
  std::shared_ptr<NASLoginPrompter> loginPrompter;
  std::shared_ptr<LoginItemControlling> loginItem;
  // Where the user manages the applications that open at login (main).
  std::function<void()> openLoginItemsSettings;
  std::shared_ptr<Notifying> notifier;
  std::shared_ptr<RollingLog> log;
  std::shared_ptr<UserDefaults> defaults;
  TextLocale locale = TextLocale::current();
  // "0.1.0 (12)"; "inert" in the test-host composition.
  std::string appVersion;
  // The operating system line of the diagnostics text.
  OperatingSystemVersion systemVersion;
  // Activation policy, bringing the application forward, opening addresses,
  // the clipboard, alerts, the photo folder chooser (main).
  std::shared_ptr<InterfaceServices> interface;
  Seconds shutdownDeadline = kShutdownDeadline;
  Seconds idleDisconnectAfter = kIdleDisconnectAfter;
  Seconds noticeDuration = kNoticeDuration;
  // Forgets the cached configuration (a failure is logged by the operation).
  std::function<Async<void>()> clearConfigCache;
  // Checks for a newer version when asked (the inert one never can).
  std::shared_ptr<Updating> updater;
  // What the composition could not set up (unreadable bundle settings,
  // identity disabled, a folder that cannot be made), each a sentence for
  // the user; the front ends show them at launch.
  std::vector<std::string> launchProblems;
};

}  // namespace kv
