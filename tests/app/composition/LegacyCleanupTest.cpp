// The one-time cleanup of what older versions left: once per user, stray
// helpers first, then only the old mounts below ~/NAS/, in order.
#include <gtest/gtest.h>

#include <map>

#include "app/composition/LegacyCleanup.h"
#include "tests/support/TestLoop.h"
#include "tests/support/app/MemoryUserDefaults.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// The callbacks write into shared vectors, so the kill and the unmounts land in one ordered list
// that can be compared whole; log keeps what the cleanup itself logs.
struct Recorder {
  std::vector<std::string> steps;  // kills and unmounts, in order
  std::vector<std::string> log;
  std::vector<fs::path> mounts;
  std::map<std::string, std::string> failures;  // path → error text

  LegacyCleanupWork work() {
    LegacyCleanupWork w;
    w.killStrays = [this] { steps.push_back("kill strays"); };
    w.mountedPaths = [this] { return mounts; };
    // Each unmount is recorded before its result is chosen: the error text set for that path in
    // failures, or nullopt for success.
    w.forceUnmount = [this](const fs::path& p) -> std::optional<std::string> {
      steps.push_back("unmount " + p.string());
      if (auto it = failures.find(p.string()); it != failures.end()) return it->second;
      return std::nullopt;
    };
    // home decides which mounts count as old, below home/NAS/; mountsRoot is the current mount
    // folder, and a mount below it appears in the list to show it is left alone.
    w.home = "/home/ada";
    w.mountsRoot = "/home/ada/.kelvane/mounts";
    return w;
  }
};

TEST(LegacyCleanup, RunsOncePerUserAndTouchesOnlyTheOldMounts) {
  TestLoop loop;
  auto defaults = std::make_shared<MemoryUserDefaults>();
  Recorder r;
  // The list mixes root, a sibling whose name only begins with NAS, ~/NAS itself, a current mount,
  // and two mounts below ~/NAS/ out of order; only those two are unmounted, sorted, so archive
  // comes before photos.
  r.mounts = {"/home/ada/NAS/photos", "/", "/home/ada/NASA", "/home/ada/NAS/archive", "/home/ada/.kelvane/mounts/s",
              "/home/ada/NAS"};
  r.failures["/home/ada/NAS/photos"] = "Operation not permitted";
  auto log = [&r](std::string line) { r.log.push_back(std::move(line)); };

  loop.run([&]() { return runLegacyCleanup(defaults, log, r.work(), loop.executor()); });
  EXPECT_EQ(r.steps, (std::vector<std::string>{"kill strays", "unmount /home/ada/NAS/archive",
                                               "unmount /home/ada/NAS/photos"}))
      << "only mounts below ~/NAS/ (not ~/NASA, not ~/NAS itself), sorted";
  // Each unmount is logged with "ok" or its error text; the photos failure is only logged, not
  // raised, and the run still ends with the flag set.
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "first launch: stopped stray molerun forward processes, if any",
                       "first launch: force-unmounted old app mount /home/ada/NAS/archive: ok",
                       "first launch: force-unmounted old app mount /home/ada/NAS/photos: Operation not permitted"}));
  // The done flag is kept in the user defaults under legacyCleanupDone; with the same defaults a
  // later run does nothing.
  EXPECT_EQ(defaults->boolean("legacyCleanupDone"), true);

  // A second launch does nothing, even with old mounts still there.
  r.steps.clear();
  r.log.clear();
  // Same defaults and the same old mounts as before, so only the flag can explain why nothing
  // happens.
  loop.run([&]() { return runLegacyCleanup(defaults, log, r.work(), loop.executor()); });
  EXPECT_TRUE(r.steps.empty());
  EXPECT_TRUE(r.log.empty());
}

TEST(LegacyCleanup, TheFlagIsSetBeforeTheWorkStarts) {
  TestLoop loop;
  auto defaults = std::make_shared<MemoryUserDefaults>();
  Recorder r;
  std::optional<bool> flagDuringWork;
  auto work = r.work();
  // killStrays is the first step of the work; replacing it to read the flag shows the flag is
  // already stored when the work begins.
  work.killStrays = [&] { flagDuringWork = defaults->boolean("legacyCleanupDone"); };
  loop.run([&]() { return runLegacyCleanup(defaults, [](std::string) {}, work, loop.executor()); });
  EXPECT_EQ(flagDuringWork, true) << "a cleanup cut short is not tried again";
}

}  // namespace
}  // namespace kv::test
