/*
 * Runs the once-per-user cleanup: it returns at once when the defaults flag is already set, else
 * spawns one task on the utility executor and awaits its end.
 */
#include "app/composition/LegacyCleanup.h"

#include <algorithm>

#include "core/async/Task.h"

namespace kv {

namespace {

constexpr std::string_view kStraysStopped = "first launch: stopped stray molerun forward processes, if any";
constexpr std::string_view kUnmountedPrefix = "first launch: force-unmounted old app mount ";

std::string withTrailingSlash(const std::filesystem::path& p) {
  std::string s = p.string();
  if (!s.ends_with('/')) s += '/';
  return s;
}

}  // namespace

Async<void> runLegacyCleanup(std::shared_ptr<UserDefaults> defaults, std::function<void(std::string)> log,
                             LegacyCleanupWork work, Executor utility) {
  if (defaults->boolean(DefaultsKey::legacyCleanupDone).value_or(false)) co_return;
  // Everything below writes files or waits for processes: on the utility
  // executor, never on the interface thread.
  auto task = Task<void>::spawn(utility, [defaults, log, work = std::move(work)]() -> Async<void> {
    try {
      // A throw from set is caught so that stopping strays and the unmounts still run.
      defaults->set(DefaultsKey::legacyCleanupDone, true);
    } catch (const std::exception& e) {
      // The flag is set for this process; the file could not keep it.
      log(std::string("could not save the legacy cleanup flag: ") + e.what());
    }
    if (work.killStrays) work.killStrays();
    log(std::string(kStraysStopped));

    // Trailing slashes keep the prefix tests to whole folders: "/home/a/NASX" does not start with
    // "/home/a/NAS/".
    const std::string older = withTrailingSlash(work.home / "NAS");
    const std::string current = withTrailingSlash(work.mountsRoot);
    std::vector<std::string> old;
    // Without a mountedPaths function nothing is unmounted.
    for (const auto& mount : work.mountedPaths ? work.mountedPaths() : std::vector<std::filesystem::path>{}) {
      const std::string path = mount.string();
      // Example: with mounts root /home/a/NAS/k, /home/a/NAS/old is unmounted and /home/a/NAS/k/x
      // kept; "/home/a/NAS" itself lacks the slash and is kept.
      if (path.starts_with(older) && !path.starts_with(current)) old.push_back(path);
    }
    std::sort(old.begin(), old.end());
    // Sorting lets unique drop repeated mount points, so each path is unmounted and logged once.
    old.erase(std::unique(old.begin(), old.end()), old.end());
    for (const auto& path : old) {
      const auto error = work.forceUnmount(path);
      log(std::string(kUnmountedPrefix) + path + ": " + error.value_or("ok"));
    }
    co_return;
  });
  co_await task.value();
}

}  // namespace kv
