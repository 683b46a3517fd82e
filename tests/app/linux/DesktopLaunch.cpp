/*
 * Supplies the shared helpers for these desktop tests. A sh script records its arguments
 * NUL-separated into a file, and recordedArguments polls for that file; because the script writes
 * to "<record>.tmp" and renames it, the reader only ever sees a complete record. launchThroughGio
 * starts an entry through GDesktopAppInfo. runCommand spawns a tool with stdout and stderr
 * captured and LC_ALL=C, and desktopFileProblems is built on it. TempXdg saves each variable in
 * set before changing it, and its destructor restores them and removes the folder.
 */
#include "tests/app/linux/DesktopLaunch.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// The process environment, copied into each spawned command.
extern char** environ;

namespace kv::test {

namespace fs = std::filesystem;

namespace {

// `text` in single quotes for sh.
std::string shellQuoted(const std::string& text) {
  // Inside single quotes sh takes every character literally except a single quote, which is
  // closed, escaped and reopened: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

void writeRecordingProgram(const fs::path& path, const fs::path& record) {
  fs::create_directories(path.parent_path());
  // The record path is quoted because the test folders may hold any character sh treats specially.
  const std::string r = shellQuoted(record.string());
  // printf '%s\0' ends each argument with a NUL, which no argument can contain, so newlines and
  // spaces survive; mv then makes the finished record appear in one step.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " << r << ".tmp && mv " << r << ".tmp "
                      << r << "\n";
  // Owner rwx and group r-x, replacing whatever the new file got, so the script can be executed.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

std::optional<std::vector<std::string>> recordedArguments(const fs::path& record) {
  // The program runs on its own after GIO starts it, so the file is polled every 10 ms for up to
  // 10 seconds; if it never appears, the result is nullopt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(record, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::vector<std::string> args;
  std::string text = s.str();
  std::size_t start = 0;
  // Splits at each NUL: "a\0b\0" gives {"a", "b"}; an empty file gives no arguments.
  for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', start)) {
    args.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

std::optional<std::string> launchThroughGio(const fs::path& file, const std::vector<std::string>& uris) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return "GIO does not take the entry " + file.string();
  GList* list = nullptr;
  // The list points into the strings of uris rather than copying them; it is only used during the
  // launch call below.
  for (const auto& uri : uris) list = g_list_append(list, const_cast<char*>(uri.c_str()));
  GError* error = nullptr;
  // No launch context is passed.
  const bool launched = g_app_info_launch_uris(G_APP_INFO(info), list, nullptr, &error);
  // Frees the list nodes only; the strings stay owned by uris.
  g_list_free(list);
  g_object_unref(info);
  if (launched) return std::nullopt;
  // GIO may fail without filling in an error, hence the fallback text.
  std::string why = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return "GIO could not start the entry: " + why;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipeFds[2];
  // On failure the result keeps status -1 and empty output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  // posix_spawnp takes non-const char pointers, so the arguments are copied into strings that can
  // hand out mutable data.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env;
  // Any LC_ALL is dropped and LC_ALL=C added, so tools print the untranslated text that callers
  // such as defaultHandler search for.
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, so a tool cannot wait for input. stdout and stderr both go into the pipe.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t pid = 0;
  // The pipe was made O_CLOEXEC, so the child keeps only the copies made on 1 and 2.
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The parent closes its write end right after spawning; read below sees end of file only once
  // every write end is closed.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The spawn failed, so the result keeps status -1.
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buf[4096];
  // Reads until end of file; EINTR is retried and any other error stops reading with what was read
  // so far.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that did not exit normally, e.g. one killed by a signal, reports 128.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return result;
}

bool onPath(const std::string& program) {
  // Returns a newly allocated full path, or null when the program is not found.
  gchar* found = g_find_program_in_path(program.c_str());
  g_free(found);
  return found != nullptr;
}

std::string desktopFileProblems(const fs::path& file) {
  // With the tool missing, the check passes unless CI is "true", where the message makes the
  // caller's expectation fail.
  if (!onPath("desktop-file-validate")) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") return "desktop-file-validate is not installed (scripts/install-deps)";
    return {};
  }
  auto r = runCommand({"desktop-file-validate", file.string()});
  // An entry counts as valid only when the tool exits 0 and prints nothing, so warnings fail too.
  if (r.status == 0 && r.output.empty()) return {};
  return r.output.empty() ? "desktop-file-validate failed" : r.output;
}

TempXdg::TempXdg(const std::string& name) {
  // The process id and the name make the folder distinct per run and per use; remove_all clears
  // anything left there before.
  root_ = fs::temp_directory_path() / ("kv-xdg-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(root_);
  // All four folders are created before the variables point at them.
  for (const auto& d : {configHome(), configDirs(), dataHome(), dataDirs()}) fs::create_directories(d);
  set("XDG_CONFIG_HOME", configHome().string());
  set("XDG_CONFIG_DIRS", configDirs().string());
  set("XDG_DATA_HOME", dataHome().string());
  set("XDG_DATA_DIRS", dataDirs().string());
  // GIO tells the session bus about what it starts; no bus here, and no
  // bus started for it either.
  set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
}

TempXdg::~TempXdg() {
  // Restores every variable that set changed, including the session bus address; one saved without
  // a value is unset again.
  for (auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The error_code overload keeps the destructor from throwing.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempXdg::set(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  // The old value is taken before setenv replaces it; nullopt records that the variable was unset.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name, value.c_str(), 1);
}

}  // namespace kv::test
