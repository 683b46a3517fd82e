/*
 * Runs a private dbus-daemon from a fresh temporary folder and python-dbusmock children against
 * it. The constructor writes the daemon's configuration and calls startDaemon, which polls until a
 * connection to the socket succeeds. Every child goes through spawn, which puts it in its own
 * process group, sends its output to a per-child log and gives it an environment whose system and
 * session bus addresses both point at the private socket. The start methods add a child to mocks_
 * and then poll until it owns its bus name. stop, the destructor and stopBus end mocks before the
 * daemon, and restart reuses the same folder, configuration and address.
 */
#include "tests/support/core/PrivateBus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/linux/core/DBusConnection.h"

extern char** environ;

namespace kv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Absolute paths: access checks exactly these files, and posix_spawn runs them without searching
// PATH.
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
// Not whatever python3 is first on PATH: the system's, where python3-dbusmock is.
constexpr const char* kPython = "/usr/bin/python3";

// Reads a child's whole log so that it can be quoted in an exception message.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process's environment with the bus variables replaced.
std::vector<std::string> environmentFor(const std::string& address) {
  // Both bus variables are dropped and then appended once each, so a child never sees two values,
  // whatever this process had set.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.emplace_back(v);
  }
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  return env;
}

// The pointers refer into the buffers of `strings`, so that vector must outlive the result and
// must not change while it is in use; the trailing nullptr ends the list, as posix_spawn requires
// for argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Computed once per process by the static local; the first missing item is reported, and an empty
// string means the peer tests can run.
std::string PrivateBus::missingPrerequisite() {
  static const std::string why = [] {
    if (::access(kDaemon, X_OK) != 0) return std::string(kDaemon) + " is not installed (dbus, scripts/install-deps)";
    if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
    pid_t pid = 0;
    std::string py = kPython, c = "-c", code = "import dbusmock";
    char* argv[] = {py.data(), c.data(), code.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid, kPython, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A failed spawn, a failed wait, a signal or any non-zero exit of `python3 -c "import
    // dbusmock"` all count as dbusmock being unavailable.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::string("python3-dbusmock is not installed for ") + kPython + " (scripts/install-deps)";
    }
    return std::string();
  }();
  return why;
}

PrivateBus::PrivateBus() {
  static std::atomic<int> counter{0};
  // The pid keeps parallel test processes apart, and the counter keeps buses within one process
  // apart; for example, the third bus of pid 4242 gets kv-bus-4242-2.
  dir_ = fs::temp_directory_path() / ("kv-bus-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  const fs::path socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  fs::create_directories(dir_ / "services");
  // The temporary ofstream is flushed and closed at the end of this statement, before startDaemon
  // has the daemon read the file.
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>" << address_ << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" << (dir_ / "services").string() << "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  startDaemon();
}

void PrivateBus::startDaemon() {
  const fs::path socket = dir_ / "bus";
  // The log name takes mocks_.size(), so after stopBus has cleared mocks_, a new daemon writes
  // dbus-daemon-0.log again, truncated.
  daemon_ = spawn("dbus-daemon", {kDaemon, "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // The socket file is checked first, so no connection is attempted before the daemon has
    // created it.
    if (fs::exists(socket) && DBusConnection::openAddress(address_)->problem().empty()) break;
    int status = 0;
    if (::waitpid(daemon_.pid, &status, WNOHANG) == daemon_.pid) {
      // The child has already been reaped, so its pid is cleared and stop() will not signal it.
      daemon_.pid = 0;
      throw std::runtime_error("dbus-daemon ended at once: " + readFile(daemon_.log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // When this throws from the constructor, the destructor does not run, so the daemon has to
      // be ended here.
      stop(daemon_);
      throw std::runtime_error("dbus-daemon did not answer on " + address_);
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Mocks are ended before the daemon, and the folder is removed with an error_code so that the
// destructor never throws.
PrivateBus::~PrivateBus() {
  for (auto& m : mocks_) stop(m);
  stop(daemon_);
  for (auto& [name, value] : savedEnvironment_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Saves each previous value, or nullopt when the variable was unset, so that the destructor can
// set it back or unset it. Children get the private address from environmentFor either way.
void PrivateBus::exportAddress() {
  for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* old = std::getenv(name);
    savedEnvironment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, address_.c_str(), 1);
  }
}

PrivateBus::Child PrivateBus::spawn(const std::string& name, const std::vector<std::string>& argv) {
  Child child;
  child.name = name;
  child.log = dir_ / (name + "-" + std::to_string(mocks_.size()) + ".log");
  // Copied because pointers() needs non-const string buffers.
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  auto env = environmentFor(address_);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null. Standard output goes to the log, which is created with
  // mode 0600 and truncated, and standard error is duplicated onto it, so one log holds both
  // streams.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: stopping it reaches what it started, and nothing
  // else.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // A group id of 0 makes the child's pid its group id, which lets stop() signal the group as
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&child.pid, argv.front().c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + argv.front());
  return child;
}

// Opens its own connection and asks the bus daemon NameHasOwner every 50 ms, with a 2 s limit per
// call; a DBusError counts as "not owned yet". It throws, quoting the log, when the child exits or
// after 30 s. The child stays in mocks_, so it is still ended later.
void PrivateBus::waitForOwner(const Child& child, const std::string& busName) {
  auto bus = DBusConnection::openAddress(address_);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    int owned = 0;
    try {
      bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", busName.c_str()); },
                [&](sd_bus_message* m) { return sd_bus_message_read(m, "b", &owned); }, 2000ms);
    } catch (const DBusError&) {
      owned = 0;
    }
    if (owned) return;
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      throw std::runtime_error(child.name + " ended before owning " + busName + ": " + readFile(child.log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(child.name + " did not own " + busName + " in time: " + readFile(child.log));
    }
    std::this_thread::sleep_for(50ms);
  }
}

void PrivateBus::startTemplate(const std::string& templateName, const std::string& busName,
                               const std::string& parameters) {
  std::vector<std::string> argv = {kPython, "-m", "dbusmock", "--template", templateName};
  if (!parameters.empty()) {
    argv.push_back("--parameters");
    argv.push_back(parameters);
  }
  // The mock is added before the wait, so it is ended by stopBus or the destructor even if
  // waitForOwner throws.
  mocks_.push_back(spawn("dbusmock-" + templateName, argv));
  waitForOwner(mocks_.back(), busName);
}

void PrivateBus::startBareMock(const std::string& busName, const std::string& path, const std::string& interface) {
  // `--system` places the mock on the system bus, which in the child's environment is this private
  // bus.
  mocks_.push_back(spawn("dbusmock-bare", {kPython, "-m", "dbusmock", "--system", busName, path, interface}));
  waitForOwner(mocks_.back(), busName);
}

void PrivateBus::startOwnTemplate(const std::string& file, const std::string& busName, const std::string& parameters) {
  std::vector<std::string> argv = {kPython, "-m", "dbusmock", "--template",
                                   std::string(KELVANE_DBUSMOCK_TEMPLATES) + "/" + file};
  if (!parameters.empty()) {
    argv.push_back("--parameters");
    argv.push_back(parameters);
  }
  mocks_.push_back(spawn("dbusmock-" + file, argv));
  waitForOwner(mocks_.back(), busName);
}

// Activation runs /bin/false, which exits with failure, so the bus knows the name but cannot start
// it. The file stays in the services folder, so a daemon started again by restart reads it too.
void PrivateBus::addServiceThatCannotStart(const std::string& busName) {
  std::ofstream(dir_ / "services" / (busName + ".service"))
      << "[D-BUS Service]\nName=" << busName << "\nExec=/bin/false\n";
  // The daemon reads its service folders again on ReloadConfig.
  auto bus = DBusConnection::openAddress(address_);
  bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig"}, {}, {}, 5000ms);
}

void PrivateBus::stopBus() {
  for (auto& m : mocks_) stop(m);
  mocks_.clear();
  stop(daemon_);
  std::error_code ec;
  // Removing the socket file makes the next startDaemon wait for the new daemon's socket instead
  // of finding the old file.
  fs::remove(dir_ / "bus", ec);
}

void PrivateBus::startBus() { startDaemon(); }

void PrivateBus::restart() {
  stopBus();
  startBus();
}

// A pid of zero or less means never started or already ended. SIGTERM goes to the whole group, and
// after 5 s SIGKILL follows with a blocking wait. Clearing the pid makes repeated calls do
// nothing.
void PrivateBus::stop(Child& child) {
  if (child.pid <= 0) return;
  ::kill(-child.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  child.pid = 0;
}

}  // namespace kv::test
