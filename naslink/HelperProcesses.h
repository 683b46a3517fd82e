#pragma once
// The running processes of this user whose executable is a given file, and
// ending them: the launch cleanup of helpers left by an earlier run.
//
// A process counts only when its real user id is the caller's and its
// executable (/proc/<pid>/exe) is the given file: the same file, or a file
// that was at that path and has since been replaced (an updated
// application). Its command line never counts: another program whose
// arguments happen to hold the helper's name is left alone. The caller's own
// process is never included. Every signal goes through a pidfd opened before
// the process is checked, so a process that ends and whose id is reused in
// the meantime is never signalled. Thread-safe; blocking.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace kv {

struct HelperProcesses {
  // The environment variable that names the process that started a helper:
  // "<pid>:<start time>" (the start time in clock ticks after boot, as
  // /proc/<pid>/stat gives it, so that a reused process id does not pass for
  // the owner).
  static constexpr const char* kOwnerVariable = "KELVANE_HELPER_OWNER";

  // This process's mark, "<pid>:<start time>".
  static std::string ownMark();
  // Puts this process's mark in its environment, so that every helper it
  // starts from now on carries it. Call before other threads start.
  static void markOwnHelpers();

  // Sends SIGTERM to every matching process, waits up to `grace` for them to
  // end, sends SIGKILL to those still running and waits a moment more.
  // Returns how many were signalled. Never throws.
  static std::size_t endAll(const std::filesystem::path& executable,
                            std::chrono::milliseconds grace = std::chrono::seconds(2));

  // As endAll, but only for helpers left behind, never one a running
  // instance still uses: a helper whose mark names a process that no longer
  // runs, or one without a mark (started by an older version) whose parent is
  // gone (it was handed to init, process 1).
  static std::size_t endStrays(const std::filesystem::path& executable,
                               std::chrono::milliseconds grace = std::chrono::seconds(2));
};

}  // namespace kv
