#include "platform/linux/photos/InotifyWatcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "photos/LibraryError.h"
#include "platform/linux/photos/FolderLibraryTexts.h"
#include "platform/linux/photos/MediaFileKind.h"

namespace kv {

namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                        IN_EXCL_UNLINK;

bool ignoredFolderName(std::string_view name) {
  if (name == ".hidden") return false;
  return name.starts_with('.') || name == "@eaDir";
}

bool relevantFile(std::string_view name) {
  return !name.starts_with('.') && mediaFileKind(name) != MediaFileKind::other;
}

std::string join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

InotifyWatcher::InotifyWatcher(Settings settings, std::function<void()> onChange, Rescan onRescan)
    : settings_(std::move(settings)), onChange_(std::move(onChange)), onRescan_(std::move(onRescan)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ < 0) {
    fallBack(LibraryError::posix(errno).localizedDescription());
  }
  thread_ = std::thread([this] { run(); });
}

InotifyWatcher::~InotifyWatcher() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool InotifyWatcher::isWatchingEverything() const { return watchingEverythingSince().has_value(); }

std::optional<std::chrono::steady_clock::time_point> InotifyWatcher::watchingEverythingSince() const {
  std::lock_guard lk(mutex_);
  if (fallback_) return std::nullopt;
  return readyAt_;
}

bool InotifyWatcher::hasPendingEvents() const {
  if (inotifyFd_ < 0) return false;
  if (handling_) return true;  // read, but not reported yet
  pollfd fd{inotifyFd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

std::size_t InotifyWatcher::watchCount() const {
  std::lock_guard lk(mutex_);
  return folderOf_.size();
}

void InotifyWatcher::fallBack(const std::string& reason) {
  {
    std::lock_guard lk(mutex_);
    if (fallback_) return;
    fallback_ = true;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.rescanInterval).count();
  settings_.log.error(folder_text::kWatchFallback, pub(reason), pub(static_cast<std::int64_t>(seconds)));
}

bool InotifyWatcher::addWatch(const std::string& relativeFolder) {
  if (inotifyFd_ < 0) return false;
  bool limitReached = false;
  {
    std::lock_guard lk(mutex_);
    if (watched_.contains(relativeFolder)) return true;
    limitReached = settings_.watchLimit && static_cast<int>(folderOf_.size()) >= *settings_.watchLimit;
  }
  int wd = -1;
  int error = ENOSPC;
  if (!limitReached) {
    const auto path = relativeFolder.empty() ? settings_.root : settings_.root / relativeFolder;
    wd = ::inotify_add_watch(inotifyFd_, path.c_str(), kFolderEvents);
    error = errno;
  }
  if (wd < 0) {
    // A folder that vanished meanwhile is no reason to give up watching.
    if (error == ENOENT || error == ENOTDIR) return true;
    fallBack(error == ENOSPC ? "the system's limit of folder watches is reached"
                             : LibraryError::posix(error).localizedDescription());
    return false;
  }
  std::lock_guard lk(mutex_);
  folderOf_[wd] = relativeFolder;
  watched_.insert(relativeFolder);
  return true;
}

void InotifyWatcher::watchTree(const std::string& relativeFolder) {
  std::vector<std::string> stack{relativeFolder};
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    if (!addWatch(folder)) return;
    const auto path = folder.empty() ? settings_.root : settings_.root / folder;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) continue;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == ".." || ignoredFolderName(name)) continue;
      bool isFolder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isFolder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isFolder) stack.push_back(join(folder, name));
    }
    ::closedir(dir);
  }
}

void InotifyWatcher::watchFolders(const std::vector<std::string>& relativeFolders) {
  for (const auto& folder : relativeFolders) {
    {
      std::lock_guard lk(mutex_);
      if (watched_.contains(folder)) continue;
    }
    if (!addWatch(folder)) return;
  }
}

bool InotifyWatcher::handleEvents(const char* buffer, std::size_t length) {
  bool changed = false;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += sizeof(inotify_event) + event->len;
    if (event->mask & IN_Q_OVERFLOW) {
      changed = true;
      continue;
    }
    std::string folder;
    {
      std::lock_guard lk(mutex_);
      const auto it = folderOf_.find(event->wd);
      if (it == folderOf_.end()) continue;
      folder = it->second;
      if (event->mask & IN_IGNORED) {
        watched_.erase(it->second);
        folderOf_.erase(it);
        continue;
      }
    }
    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      changed = true;
      continue;
    }
    const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
    if (event->mask & IN_ISDIR) {
      if (ignoredFolderName(name)) continue;
      changed = true;
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) watchTree(join(folder, name));
      continue;
    }
    if (relevantFile(name)) changed = true;
  }
  return changed;
}

void InotifyWatcher::run() {
  watchTree("");
  {
    std::lock_guard lk(mutex_);
    readyAt_ = std::chrono::steady_clock::now();
  }
  alignas(inotify_event) char buffer[64 * 1024];
  auto nextRescan = std::chrono::steady_clock::now() + settings_.rescanInterval;
  for (;;) {
    bool fallback;
    {
      std::lock_guard lk(mutex_);
      fallback = fallback_;
    }
    int timeout = -1;
    if (fallback) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextRescan - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    const int ready = ::poll(fds, inotifyFd_ >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;  // asked to stop
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      handling_ = true;
      bool changed = false;
      for (;;) {
        const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        changed = handleEvents(buffer, static_cast<std::size_t>(n)) || changed;
      }
      if (changed) onChange_();
      handling_ = false;
    }
    if (fallback && std::chrono::steady_clock::now() >= nextRescan) {
      watchFolders(onRescan_());
      nextRescan = std::chrono::steady_clock::now() + settings_.rescanInterval;
    }
  }
}

}  // namespace kv
