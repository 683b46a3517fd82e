/*
 * Asks dpkg-query whether a package owns a path by running it as a child process with all three
 * standard streams on /dev/null, so only its exit status is used.
 */
#include "platform/linux/app/PackageOwnership.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace kv {

bool installedByPackageManager(const std::filesystem::path& file) {
  // Empty and relative paths give false without spawning anything.
  if (file.empty() || !file.is_absolute()) return false;
  std::string program = "dpkg-query";
  std::string flag = "--search";
  std::string path = file.string();
  char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp looks the program up in PATH; if it cannot be started, the answer is false.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  pid_t r;
  // The wait is retried when a signal interrupts it; only a normal exit with status 0 counts as
  // owned.
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kv
