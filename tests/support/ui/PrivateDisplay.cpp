/*
 * Starts a private Xvfb server as a child in its own process group, learns its display number over
 * a pipe, and ends it again. The constructor spawns the server and blocks until it answers,
 * exportDisplay saves and overrides two environment variables, and the destructor restores those
 * saved values before signalling the whole group.
 */
#include "tests/support/ui/PrivateDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace kv::test {

namespace {
constexpr const char* kXvfb = "/usr/bin/Xvfb";
}

std::string PrivateDisplay::missingPrerequisite() {
  if (::access(kXvfb, X_OK) != 0) return "Xvfb is not installed (package xvfb)";
  return {};
}

PrivateDisplay::PrivateDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The write end stays open in the child, and its descriptor number tells Xvfb where to write its
  // display number.
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args = {kXvfb, "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group whose id equals its pid, which is the group
  // that kill(-pid_, ...) signals below.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = ::posix_spawn(&pid_, kXvfb, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("could not start Xvfb");
  }
  // Xvfb writes the display number and a line feed once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.empty() || number.back() != '\n') {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each poll gets only the time left before the shared 20-second deadline, and a timeout or a
    // poll error stops the wait.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not name its display in time");
  }
  // Drops the line feed, so an answer of "12\n" becomes the display name ":12".
  number.pop_back();
  display_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PrivateDisplay::exportDisplay() {
  for (auto [name, value] : {std::pair{"DISPLAY", display_}, std::pair{"QT_QPA_PLATFORM", std::string("xcb")}}) {
    const char* old = std::getenv(name);
    // Records the previous value, or nullopt when the variable was unset, so the destructor can
    // restore or remove it.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
}

}  // namespace kv::test
