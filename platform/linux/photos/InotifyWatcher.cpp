/*
 * Keeps one inotify watch per folder of the library tree on a background thread and calls onChange
 * when a read batch of events touched media files or folders. The constructor creates an eventfd
 * (used only to stop) and the inotify descriptor before starting run(), which walks the whole tree
 * and then polls both descriptors. folderOf_ (descriptor to relative folder) and watchOf_ (folder
 * to descriptor) are kept as inverses under mutex_; handleEvents, watchTree, forget and addWatch
 * update them as folders appear, move or vanish. Once fallBack or rootLost has set its flag, poll
 * gets a timeout, so run() also calls onRescan and retries the root. The destructor signals the
 * eventfd and joins before closing anything.
 */
#include "platform/linux/photos/InotifyWatcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "photos/LibraryError.h"
#include "platform/linux/photos/FolderLibraryTexts.h"
#include "platform/linux/photos/MediaFileKind.h"
#include "platform/linux/photos/RelativeOpen.h"

namespace kv {

namespace {

// IN_CLOSE_WRITE reports a written file once, when it is closed, and IN_ATTRIB covers a touched
// one. IN_ONLYDIR makes adding a watch on a non-folder fail with ENOTDIR, which addWatch treats as
// a vanished folder. IN_EXCL_UNLINK stops events from files already unlinked.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                        IN_EXCL_UNLINK;

// Skips every dot-name, "." and ".." included, and "@eaDir", but lets ".hidden" be walked and
// watched.
bool ignoredFolderName(std::string_view name) {
  if (name == ".hidden") return false;
  return name.starts_with('.') || name == "@eaDir";
}

// A file counts only when its extension is a known media kind and it is not dot-hidden:
// "IMG_1.JPG" counts, "notes.txt" and ".IMG_1.JPG" do not.
bool relevantFile(std::string_view name) {
  return !name.starts_with('.') && mediaFileKind(name) != MediaFileKind::other;
}

// The empty folder is the root: join("", "a") is "a", join("x", "a") is "x/a".
std::string join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// Matches the folder itself or a path below it at a slash boundary: for "a" it matches "a" and
// "a/b" but not "ab". The empty folder matches every path.
bool isBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return true;
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// File systems whose changes made elsewhere never reach inotify, by name.
const char* networkFileSystem(long type) {
  // Compared as unsigned long, so a type that a 32-bit long holds as a negative number still
  // equals its label.
  switch (static_cast<unsigned long>(type)) {
    case 0x6969: return "NFS";
    case 0x517B: return "SMB";
    case 0xFF534D42: return "CIFS";
    case 0xFE534D42: return "SMB2";
    case 0x65735546: return "FUSE";
    case 0x01021997: return "9P";
    case 0x00C36400: return "Ceph";
    case 0x5346414F: return "AFS";
    case 0x6B414653: return "AFS";
    case 0x47504653: return "GPFS";
    case 0x0BD00BD0: return "Lustre";
    default: return nullptr;
  }
}

// The wait between looks for a missing root. It is also the first deadline after start.
constexpr auto kRootRetry = std::chrono::seconds(1);

}  // namespace

// If inotify_init1 fails, fallBack is called and the thread still runs, waiting on the eventfd
// alone and rescanning on a timer.
InotifyWatcher::InotifyWatcher(Settings settings, std::function<void()> onChange, Rescan onRescan)
    : settings_(std::move(settings)), onChange_(std::move(onChange)), onRescan_(std::move(onRescan)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ < 0) {
    fallBack(LibraryError::posix(errno).localizedDescription());
  }
  // Started last, because run() reads both descriptors and the settings from its first line.
  thread_ = std::thread([this] { run(); });
}

// Writing to the eventfd makes it readable, and run() returns. Joining before closing keeps the
// thread from polling or reading a closed descriptor, and no callback runs once this returns.
InotifyWatcher::~InotifyWatcher() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool InotifyWatcher::isWatchingEverything() const { return watchingEverythingSince().has_value(); }

// Stays empty until run() finishes the first walk and sets readyAt_. It is emptied again while in
// fallback or while the root is missing, and watchRootAgain renews it.
std::optional<std::chrono::steady_clock::time_point> InotifyWatcher::watchingEverythingSince() const {
  std::lock_guard lk(mutex_);
  if (fallback_ || rootMissing_) return std::nullopt;
  return readyAt_;
}

// Works without mutex_: handling_ covers events already read but not yet reported, and a
// zero-timeout poll finds events still queued in the kernel.
bool InotifyWatcher::hasPendingEvents() const {
  if (inotifyFd_ < 0) return false;
  if (handling_) return true;  // read, but not reported yet
  pollfd fd{inotifyFd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

// Counts descriptors, so folders that shared one descriptor count once.
std::size_t InotifyWatcher::watchCount() const {
  std::lock_guard lk(mutex_);
  return folderOf_.size();
}

// Only the first call sets the flag and logs. Later reasons are dropped. The log happens outside
// the lock. run() reads fallback_ on each loop, so the rescan timer starts on its next pass.
void InotifyWatcher::fallBack(const std::string& reason) {
  {
    std::lock_guard lk(mutex_);
    if (fallback_) return;
    fallback_ = true;
  }
  // Rounded down to whole seconds: 60000 ms logs 60, 1500 ms logs 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.rescanInterval).count();
  settings_.log.error(folder_text::kWatchFallback, pub(reason), pub(static_cast<std::int64_t>(seconds)));
}

// The root's device is recorded on the root's call. A later folder on that same device skips
// statfs, so only the root and folders on other devices (mounts) are checked. A failing fstat or
// fstatfs checks nothing.
void InotifyWatcher::checkFileSystem(int dirFd, const std::string& relativeFolder) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return;
  if (relativeFolder.empty()) {
    rootDevice_ = static_cast<std::uint64_t>(st.st_dev);
  } else if (static_cast<std::uint64_t>(st.st_dev) == rootDevice_) {
    return;  // the root's file system, looked at already
  }
  struct statfs fs {};
  if (::fstatfs(dirFd, &fs) != 0) return;
  if (const char* name = networkFileSystem(fs.f_type)) {
    fallBack(std::string("a folder of the photo library is on a network file system (") + name +
             "), where changes made on other machines cannot be watched");
  }
}

// Returns false only when watching must stop (the test limit or a system error). It returns true
// when the watch is in place or the folder vanished meanwhile, so callers such as watchTree can go
// on.
bool InotifyWatcher::addWatch(const std::string& relativeFolder, int dirFd) {
  if (inotifyFd_ < 0) return false;
  bool limitReached = false;
  {
    std::lock_guard lk(mutex_);
    // A folder that is already watched is let through at the limit, because adding it again takes
    // no new descriptor. With a limit of 2 and two watches, a third new folder gets ENOSPC and
    // triggers fallback.
    limitReached = settings_.watchLimit && static_cast<int>(folderOf_.size()) >= *settings_.watchLimit &&
                   !watchOf_.contains(relativeFolder);
  }
  int wd = -1;
  int error = ENOSPC;
  if (!limitReached) {
    // By the open folder, so that a path longer than the system takes in one
    // call is watched too, and the watch is on the folder that was listed.
    wd = ::inotify_add_watch(inotifyFd_, descriptorPath(dirFd).c_str(), kFolderEvents);
    // Saved at once, before any later call can change errno.
    error = errno;
  }
  if (wd < 0) {
    // A folder that vanished meanwhile is no reason to give up watching.
    if (error == ENOENT || error == ENOTDIR) return true;
    // ENOSPC is also what the kernel reports when the per-user watch limit is reached, so both
    // paths give the same message.
    fallBack(error == ENOSPC ? "the system's limit of folder watches is reached"
                             : LibraryError::posix(error).localizedDescription());
    return false;
  }
  std::lock_guard lk(mutex_);
  // inotify hands out the same descriptor for the same inode. If "a" was watched as 5 and a walk
  // of "b" now gets 5, the entries for "a" and everything below it are dropped from both maps.
  if (const auto known = folderOf_.find(wd); known != folderOf_.end() && known->second != relativeFolder) {
    // The same folder under another name: it was moved without our seeing
    // the move; its old name (and those below it) are stale.
    const std::string old = known->second;
    for (auto it = watchOf_.begin(); it != watchOf_.end();) {
      if (isBelow(it->first, old)) {
        folderOf_.erase(it->second);
        it = watchOf_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The name was on another inode (a folder replaced in place). Dropping the old descriptor's name
  // makes its later events count as unknown.
  if (const auto stale = watchOf_.find(relativeFolder); stale != watchOf_.end() && stale->second != wd) {
    folderOf_.erase(stale->second);
  }
  folderOf_[wd] = relativeFolder;
  watchOf_[relativeFolder] = wd;
  return true;
}

// Descriptors are collected under the lock, and inotify_rm_watch runs after it is released. Pass
// remove=false when the kernel has ended the watch itself (IN_IGNORED, a deleted folder). A watch
// removed here later produces an IN_IGNORED that handleEvents skips as unknown.
void InotifyWatcher::forget(const std::string& relativeFolder, bool remove) {
  std::vector<int> ended;
  {
    std::lock_guard lk(mutex_);
    for (auto it = watchOf_.begin(); it != watchOf_.end();) {
      if (isBelow(it->first, relativeFolder)) {
        ended.push_back(it->second);
        folderOf_.erase(it->second);
        it = watchOf_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (remove) {
    for (const int wd : ended) ::inotify_rm_watch(inotifyFd_, wd);
  }
}

// Depth-first with an explicit stack. Each folder is opened below a root descriptor with
// O_NOFOLLOW. The root itself is a duplicate of rootFd, because it has the empty path. A folder
// that cannot be opened is skipped. A refused watch ends the whole walk, since fallback is then
// on.
void InotifyWatcher::watchTree(const std::string& relativeFolder) {
  const int rootFd = ::open(settings_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  std::vector<std::string> stack{relativeFolder};
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    const int fd = folder.empty() ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                                  : openBelow(rootFd, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) continue;
    checkFileSystem(fd, folder);
    if (!addWatch(folder, fd)) {
      ::close(fd);
      break;
    }
    // On success the DIR owns fd, and closedir below closes it. Only a failed fdopendir closes it
    // by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == ".." || ignoredFolderName(name)) continue;
      bool isFolder = e->d_type == DT_DIR;
      // Some file systems leave the type unknown. fstatat without following links keeps symlinked
      // folders out, as DT_DIR does.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isFolder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isFolder) stack.push_back(join(folder, name));
    }
    ::closedir(dir);
  }
  ::close(rootFd);
}

// Watches only the listed folders, not what lies below them. Each folder is opened through a fresh
// root descriptor. While the root is missing, every folder is skipped. The whole call stops when
// the root cannot be opened or a watch is refused.
void InotifyWatcher::watchFolders(const std::vector<std::string>& relativeFolders) {
  for (const auto& folder : relativeFolders) {
    {
      std::lock_guard lk(mutex_);
      if (watchOf_.contains(folder) || rootMissing_) continue;
    }
    const int rootFd = ::open(settings_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return;
    const int fd = folder.empty() ? rootFd : openBelow(rootFd, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    bool go_on = true;
    if (fd >= 0) {
      checkFileSystem(fd, folder);
      go_on = addWatch(folder, fd);
      // For the root, fd is rootFd itself and is closed once, below.
      if (fd != rootFd) ::close(fd);
    }
    ::close(rootFd);
    if (!go_on) return;
  }
}

// Drops and ends every watch, since the empty folder is above all paths. It also clears readyAt_
// so nothing counts as watched. rootLossLogged_ is never reset, so only the first loss in the
// watcher's life is logged.
void InotifyWatcher::rootLost() {
  forget("", true);
  bool log = false;
  {
    std::lock_guard lk(mutex_);
    rootMissing_ = true;
    readyAt_.reset();
    log = !rootLossLogged_;
    rootLossLogged_ = true;
  }
  if (log) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.rescanInterval).count();
    settings_.log.error(folder_text::kWatchRootLost, pub(static_cast<std::int64_t>(seconds)));
  }
}

// stat follows links, so a root that is a link to a folder counts. Success needs the root's own
// watch: a walk refused at the root returns false and leaves rootMissing_ set.
bool InotifyWatcher::watchRootAgain() {
  struct stat st {};
  if (::stat(settings_.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  watchTree("");
  std::lock_guard lk(mutex_);
  if (!watchOf_.contains("")) return false;
  rootMissing_ = false;
  readyAt_ = std::chrono::steady_clock::now();
  return true;
}

// Each record is a header followed by len bytes of NUL-padded name. at is advanced before the
// record is handled, so every continue lands on the next header. A partial header at the end is
// not read.
bool InotifyWatcher::handleEvents(const char* buffer, std::size_t length) {
  bool changed = false;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += sizeof(inotify_event) + event->len;
    // Overflow carries no usable descriptor. The whole tree is walked again; existing folders get
    // their old descriptors back, and addWatch maps them unchanged.
    if (event->mask & IN_Q_OVERFLOW) {
      // Events were lost, folder creations among them perhaps.
      changed = true;
      watchTree("");
      continue;
    }
    std::string folder;
    {
      std::lock_guard lk(mutex_);
      const auto it = folderOf_.find(event->wd);
      if (it == folderOf_.end()) continue;  // a watch already forgotten
      folder = it->second;
    }
    // IN_IGNORED means the kernel already ended the watch. For the other flags, the inode is still
    // watched wherever it went, so forget ends it. The root is looked for again at once; any other
    // folder is walked afresh at its path.
    if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // The folder this watch was on is no longer at its path: whatever is
      // there now (a new folder, a mounted one) is watched afresh.
      changed = true;
      forget(folder, (event->mask & IN_IGNORED) == 0);
      if (folder.empty()) {
        if (!watchRootAgain()) rootLost();
      } else {
        watchTree(folder);
      }
      continue;
    }
    // Events about the watched folder itself carry no name (len 0). The name is NUL-terminated
    // within its padding.
    const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
    if (event->mask & IN_ISDIR) {
      if (ignoredFolderName(name)) continue;
      changed = true;
      const std::string path = join(folder, name);
      // A folder moved away still exists, so its watches are ended. A deleted one gets IN_IGNORED
      // from the kernel.
      if (event->mask & (IN_MOVED_FROM | IN_DELETE)) forget(path, (event->mask & IN_MOVED_FROM) != 0);
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
        // Stale names at this path are dropped first. A folder moved in from elsewhere in the tree
        // keeps its descriptor, and addWatch then renames its subtree.
        forget(path, false);
        watchTree(path);
      }
      continue;
    }
    if (relevantFile(name)) changed = true;
  }
  return changed;
}

// readyAt_ is also set when inotify is missing; isWatchingEverything still stays false there,
// because fallback_ is set.
void InotifyWatcher::run() {
  watchTree("");
  {
    std::lock_guard lk(mutex_);
    if (watchOf_.contains("") || inotifyFd_ < 0) {
      readyAt_ = std::chrono::steady_clock::now();
    }
  }
  {
    bool missing;
    {
      std::lock_guard lk(mutex_);
      missing = inotifyFd_ >= 0 && !watchOf_.contains("");
    }
    if (missing) rootLost();
  }
  // Aligned so records can be read in place. A read returns whole events only.
  alignas(inotify_event) char buffer[64 * 1024];
  const auto start = std::chrono::steady_clock::now();
  auto nextRescan = start + settings_.rescanInterval;
  auto nextRootLook = start + kRootRetry;
  for (;;) {
    bool fallback, missing;
    {
      std::lock_guard lk(mutex_);
      fallback = fallback_;
      missing = rootMissing_;
    }
    // -1 waits indefinitely. With a 60000 ms rescan interval, root missing and 400 ms since the
    // last look, the timeout is the 600 ms left to the next root look.
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    auto wakeAt = std::chrono::steady_clock::time_point::max();
    if (fallback || missing) wakeAt = nextRescan;
    if (missing) wakeAt = std::min(wakeAt, nextRootLook);
    if (wakeAt != std::chrono::steady_clock::time_point::max()) {
      timeout = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count()));
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    // Without inotify, only the eventfd is polled.
    const int ready = ::poll(fds, inotifyFd_ >= 0 ? 2 : 1, timeout);
    // An interrupted poll just loops. Any other error ends the thread without a callback.
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;  // asked to stop
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      handling_ = true;
      bool changed = false;
      // Reads until the non-blocking descriptor is empty, so a burst spread over several reads
      // becomes one onChange call. handling_ keeps hasPendingEvents true until that call returns.
      for (;;) {
        const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        changed = handleEvents(buffer, static_cast<std::size_t>(n)) || changed;
      }
      if (changed) onChange_();
      handling_ = false;
    }
    // Uses the flags read at the top of this pass, so a root found by handleEvents in the same
    // pass is not looked for again.
    if (missing && std::chrono::steady_clock::now() >= nextRootLook) {
      if (watchRootAgain()) onChange_();
      nextRootLook = std::chrono::steady_clock::now() + kRootRetry;
    }
    // The next deadline counts from the end of the rescan, so a slow onRescan does not cause
    // back-to-back rescans.
    if ((fallback || missing) && std::chrono::steady_clock::now() >= nextRescan) {
      watchFolders(onRescan_());
      nextRescan = std::chrono::steady_clock::now() + settings_.rescanInterval;
    }
  }
}

}  // namespace kv
