#pragma once
// The one-time cleanup of what older versions of the application left
// behind, run once per user (the user-defaults flag "legacyCleanupDone" is
// set before anything else is done, so a cleanup cut short is not retried):
//   1. stop stray tunnel helpers, then log
//      "first launch: stopped stray molerun forward processes, if any";
//   2. force-unmount every current mount point below the older mount
//      location (~/NAS/) that is not below the current mounts root, in
//      sorted order, logging "first launch: force-unmounted old app mount
//      <path>: <the system's error text, or ok>".
// Both steps run as one task on `utility` (they block), which the cleanup
// awaits; the cleanup itself is called on the main executor.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/composition/UserDefaults.h"
#include "core/async/Async.h"

namespace kv {

struct LegacyCleanupWork {
  // Stops stray tunnel helpers (blocks until they ended).
  std::function<void()> killStrays;
  // The current mount points.
  std::function<std::vector<std::filesystem::path>()> mountedPaths;
  // A forced unmount; the system's error text on failure.
  std::function<std::optional<std::string>(const std::filesystem::path&)> forceUnmount;
  std::filesystem::path home;
  std::filesystem::path mountsRoot;
};

Async<void> runLegacyCleanup(std::shared_ptr<UserDefaults> defaults, std::function<void(std::string)> log,
                             LegacyCleanupWork work, Executor utility);

}  // namespace kv
