#pragma once
// InotifyWatcher: tells the folder library when something in the photo
// folder changed, with inotify: one watch per folder of the tree, added for
// new folders as they appear (with everything below them).
//
// Only changes that can matter are reported: media files, sidecars and .AAE
// files created, written, renamed, removed or touched, and folders created,
// renamed, removed, replaced or unmounted (names starting with "." are
// ignored, the ".hidden" folder excepted). The events read at once are
// reported as one change. A lost event queue counts as a change.
//
// Watches follow folders, not paths (inotify watches an inode): a folder
// renamed away, removed, replaced or unmounted loses its watches and those
// below it, and whatever is then found at its path is watched afresh — the
// library's root included. While the root is gone, nothing counts as
// watched and the watcher looks for it again every second.
//
// When not every folder can be watched (the system's watch limit, no inotify
// at all, or a folder on a network file system, where changes made on other
// machines never reach inotify), the watcher says so once in the log and
// from then on also calls `onRescan` every `rescanInterval`, so that the
// library looks for changes itself (it returns the folders it found, which
// are then watched as far as possible); watches already in place keep
// reporting. The same rescans run while the root is gone.
//
// Callbacks run on the watcher's own thread, one at a time. The destructor
// stops the thread; no callback runs after it returns.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Log.h"

namespace kv {

class InotifyWatcher {
 public:
  struct Settings {
    std::filesystem::path root;
    std::chrono::milliseconds rescanInterval{60'000};
    // Behave as if the system allowed only this many watches (tests).
    std::optional<int> watchLimit;
    Logger log;
  };

  using Rescan = std::function<std::vector<std::string>()>;
  InotifyWatcher(Settings settings, std::function<void()> onChange, Rescan onRescan);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Every folder of the tree is watched (the first walk has finished, no
  // watch was refused, the root is there and no folder is on a network
  // file system).
  bool isWatchingEverything() const;
  // Since when every folder is watched (the last time the root was watched
  // afresh); none while not (yet) so.
  std::optional<std::chrono::steady_clock::time_point> watchingEverythingSince() const;
  // Events the kernel has queued and the watcher has not read yet (a change
  // made just now, not reported yet).
  bool hasPendingEvents() const;
  // Adds watches for folders a scan found (relative paths); known ones are
  // skipped. Thread-safe.
  void watchFolders(const std::vector<std::string>& relativeFolders);
  std::size_t watchCount() const;

 private:
  void run();
  void watchTree(const std::string& relativeFolder);
  bool addWatch(const std::string& relativeFolder, int dirFd);
  // Forgets the watches of a folder and of every folder below it; `remove`
  // also ends them (a folder moved away is still watched by the kernel).
  void forget(const std::string& relativeFolder, bool remove);
  // Watches the root again when it is there; true when it is watched.
  bool watchRootAgain();
  void rootLost();
  void checkFileSystem(int dirFd, const std::string& relativeFolder);
  void fallBack(const std::string& reason);
  bool handleEvents(const char* buffer, std::size_t length);

  const Settings settings_;
  const std::function<void()> onChange_;
  const Rescan onRescan_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<std::uint64_t> rootDevice_{0};  // the root's device, once looked at

  mutable std::mutex mutex_;
  std::unordered_map<int, std::string> folderOf_;  // guarded by mutex_
  std::unordered_map<std::string, int> watchOf_;   // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> readyAt_;  // guarded by mutex_
  bool rootMissing_ = false;                       // guarded by mutex_
  bool rootLossLogged_ = false;                    // guarded by mutex_
  bool fallback_ = false;                          // guarded by mutex_
  std::atomic<bool> handling_{false};  // events read and not reported yet
  std::thread thread_;
};

}  // namespace kv
