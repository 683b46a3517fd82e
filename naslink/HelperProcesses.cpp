#include "naslink/HelperProcesses.h"

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

// Called directly: the C library's declarations of these lack C linkage in C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

struct Executable {
  std::optional<std::pair<dev_t, ino_t>> file;  // absent when nothing is at the path now
  std::string path;                             // canonical
};

Executable describe(const fs::path& executable) {
  Executable e;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(executable, ec);
  e.path = ec ? executable.string() : canonical.string();
  struct stat st {};
  if (::stat(executable.c_str(), &st) == 0) e.file = std::make_pair(st.st_dev, st.st_ino);
  return e;
}

std::optional<uid_t> realUid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      try {
        return static_cast<uid_t>(std::stoul(line.substr(4)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

bool runs(pid_t pid, const Executable& helper) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  struct stat st {};
  if (helper.file && ::stat(exe.c_str(), &st) == 0 && st.st_dev == helper.file->first &&
      st.st_ino == helper.file->second) {
    return true;
  }
  // A helper whose file was replaced since it started (the application was
  // updated) links to its old path marked as deleted.
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  std::string target(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  return target == helper.path;
}

struct Stat {
  pid_t parent = 0;
  unsigned long long startTime = 0;
};

// The parent and the start time of `pid` (fields 4 and 22 of its stat line).
std::optional<Stat> statOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> rest;  // from field 3 on
  for (std::string f; fields >> f;) rest.push_back(f);
  if (rest.size() < 20) return std::nullopt;
  try {
    return Stat{static_cast<pid_t>(std::stol(rest[1])), std::stoull(rest[19])};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> ownerMarkOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = std::string(HelperProcesses::kOwnerVariable) + "=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

bool markedOwnerRuns(const std::string& mark) {
  const auto colon = mark.find(':');
  if (colon == std::string::npos) return false;
  try {
    const auto pid = static_cast<pid_t>(std::stol(mark.substr(0, colon)));
    const auto started = std::stoull(mark.substr(colon + 1));
    const auto stat = statOf(pid);
    return stat && stat->startTime == started;
  } catch (const std::exception&) {
    return false;
  }
}

// Left behind: its owner no longer runs, or, unmarked, its parent is gone.
bool isStray(pid_t pid) {
  if (const auto mark = ownerMarkOf(pid)) return !markedOwnerRuns(*mark);
  const auto stat = statOf(pid);
  return stat && stat->parent == 1;
}

// A pidfd for every matching process; the caller closes them.
std::vector<std::pair<pid_t, int>> matching(const fs::path& executable) {
  const Executable helper = describe(executable);
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  std::vector<std::pair<pid_t, int>> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(name));
    } catch (const std::exception&) {
      continue;
    }
    if (pid == self) continue;
    // Pin the process first: the checks below then either describe this very
    // process, or it has ended and the pidfd's signals go nowhere.
    const int fd = pidfdOpen(pid);
    if (fd < 0) continue;
    if (realUid(pid) == me && runs(pid, helper)) {
      found.emplace_back(pid, fd);
    } else {
      ::close(fd);
    }
  }
  ::closedir(proc);
  return found;
}

// Waits until every pidfd reports its process ended, or `limit` passes.
// Returns the pidfds still running.
std::vector<int> waitForEnds(std::vector<int> fds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fds.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
    const int r = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    std::vector<int> still;
    for (const auto& p : polls) {
      if (p.revents != 0) {
        ::close(p.fd);
      } else {
        still.push_back(p.fd);
      }
    }
    fds.swap(still);
  }
  return fds;
}

}  // namespace

std::string HelperProcesses::ownMark() {
  const auto stat = statOf(::getpid());
  return std::to_string(::getpid()) + ":" + std::to_string(stat ? stat->startTime : 0);
}

void HelperProcesses::markOwnHelpers() { ::setenv(kOwnerVariable, ownMark().c_str(), 1); }

namespace {

std::size_t end(const std::filesystem::path& executable, std::chrono::milliseconds grace, bool straysOnly) {
  try {
    std::vector<int> fds;
    for (auto [pid, fd] : matching(executable)) {
      // The pidfd was opened before this look: a process that ended since
      // cannot be mistaken for another one.
      if (straysOnly && !isStray(pid)) {
        ::close(fd);
        continue;
      }
      if (pidfdSignal(fd, SIGTERM) == 0) {
        fds.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    const std::size_t signalled = fds.size();
    std::vector<int> stubborn = waitForEnds(std::move(fds), grace);
    for (int fd : stubborn) pidfdSignal(fd, SIGKILL);
    for (int fd : waitForEnds(std::move(stubborn), std::chrono::seconds(1))) ::close(fd);
    return signalled;
  } catch (const std::exception&) {
    return 0;  // nothing more can be cleaned up
  }
}

}  // namespace

std::size_t HelperProcesses::endAll(const std::filesystem::path& executable, std::chrono::milliseconds grace) {
  return end(executable, grace, false);
}

std::size_t HelperProcesses::endStrays(const std::filesystem::path& executable, std::chrono::milliseconds grace) {
  return end(executable, grace, true);
}

}  // namespace kv
