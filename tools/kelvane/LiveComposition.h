#pragma once
// The application wired together on Linux: every service with its fixed
// parameters, collected in the AppDependencies the model runs on, built in
// this order:
//   1. the user defaults (JSON file of the suite named by the bundle
//      identifier), the application support folder, the rolling log in its
//      Logs folder (5,000,000 bytes per file, 2000 lines in memory);
//   2. Info.json; the photo folder library behind the lazy photo source, the
//      metadata script source over it (batches of 200); the catalog, opened
//      on first use;
//   3. the keychain (Secret Service, else the file keychain): the NAS login
//      (server "kelvane.nas"), the configuration cache; the login prompter;
//   4. the identity settings: when unusable, "identity disabled: <detail>"
//      is logged and runs fail with that error; otherwise the sign-in
//      session (redirect "<scheme>://auth/callback", the browser presenter,
//      sign-in links made to open with the installed application entry, or
//      with "<bundle id>.auth-callback.desktop" written to
//      $XDG_DATA_HOME/applications) and the configuration client over one
//      HTTP client (libcurl, with KELVANE_CA_FILE as its certificate
//      authorities when set);
//   5. the tunnel (45-second start limit, its output in the rolling log as
//      "molerun: <line>"), the SMB mounter (60-second time limit) and the NAS
//      link over both;
//   6. the run events (newest 256 kept) and library changes (newest 1);
//   7. the run pipeline;
//   8. the cadence from "cadence" ("hourly", "daily", "manual"; else daily);
//   9. the coordinator: debounce 300 s, daily hour 2, retries 30 s to 300 s,
//      the system clock, power-profiles-daemon, the sleep hold (the desktop
//      session's inhibitor, logind's delay lock) and logind's sleep events,
//      the pipeline as its runner;
//  10. the library observation (once), the 300-second ticks, the version.
//
// The sign-in opens the authorization page with xdg-open, or with the
// program named by KELVANE_BROWSER (for a machine without a desktop).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

#include "app/composition/AppDependencies.h"
#include "app/composition/AppPaths.h"
#include "app/composition/BundleSettings.h"
#include "app/pipeline/RunPipeline.h"
#include "core/Log.h"

namespace kv {

// The environment variable naming the program that opens the sign-in page.
inline constexpr const char* kBrowserEnvironment = "KELVANE_BROWSER";

struct LiveParts {
  Executor mainExecutor;  // the interface thread
  Executor workExecutor;  // the thread pool
  std::shared_ptr<InterfaceServices> interface;
  std::shared_ptr<SystemLog> systemLog;
  AppPaths paths;
  std::filesystem::path infoJson;
};

class SystemNotificationCenter;

struct LiveComposition {
  AppDependencies dependencies;
  // The desktop notifications (live composition only), whose clicks the
  // front end answers.
  std::shared_ptr<SystemNotificationCenter> notificationCenter;
  std::shared_ptr<RunPipeline> pipeline;
  BundleSettings bundle;
  // Everything else the services need for as long as they run.
  std::vector<std::shared_ptr<void>> keepAlive;
};

LiveComposition makeLiveComposition(LiveParts parts);

// The test-host composition: the inert services, the defaults suite
// "<bundle id>.inert" (the standard one when that cannot be opened), the
// rolling log in a fresh temporary folder "Kelvane-inert-<UUID>".
LiveComposition makeInertComposition(LiveParts parts);

}  // namespace kv
