/*
 * Runs a private smbd for tests. The constructor builds a temporary folder tree and, when asked,
 * mounts a tmpfs over the share folder. It then makes sure the Unix user exists and owns the
 * share, writes an smb.conf that points all of Samba's state into that tree, registers the user's
 * SMB password and starts the server. start spawns smbd in the foreground, drains its output on a
 * detached thread and polls the TCP port until it accepts. stop and kill reset smbd_, so any later
 * stop, kill, pause or resume does nothing; the destructor stops the server, detaches the tmpfs
 * and removes the tree.
 */
#include "tests/naslink/peer/SambaPeer.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel pick an unused port; the acceptor closes on return, so the
// port is only free at that moment, not reserved.
int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Readiness probe: true only when a TCP connect to the loopback port succeeds; any error, such as
// a refused connection, gives false.
bool canConnect(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// Runs a helper to completion, with optional stdin, and throws with its captured output if it
// takes over 30 seconds or does not end as Termination{0, false}.
void run(const std::string& exe, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  SpawnOptions o;
  o.executable = exe;
  o.arguments = std::move(args);
  o.stdinData = std::move(input);
  auto r = runToCompletion(o, std::chrono::seconds(30));
  if (r.timedOut || r.termination != Termination{0, false}) {
    throw std::runtime_error(exe + " failed: " + r.output);
  }
}

}  // namespace

// Checks the executables, then the VFS module, then root, and returns the first failure's message;
// an empty string means every check passed.
std::string SambaPeer::missingPrerequisite() {
  for (const char* exe : {"/usr/sbin/smbd", "/usr/bin/smbpasswd", "/usr/bin/smbclient"}) {
    if (::access(exe, X_OK) != 0) return std::string(exe) + " is not installed (scripts/install-deps)";
  }
  if (::access("/usr/lib/x86_64-linux-gnu/samba/vfs/catia.so", R_OK) != 0) {
    return "Samba's VFS modules are not installed (samba-vfs-modules, scripts/install-deps)";
  }
  if (::geteuid() != 0) return "the peer tests make a Unix user and run smbd, which needs root";
  return {};
}

SambaPeer::SambaPeer() : SambaPeer(Options{}) {}

SambaPeer::SambaPeer(Options options) : options_(options) {
  // The pid and a fresh port number make the folder name differ between processes and between
  // peers in one process; remove_all clears any leftover folder of the same name.
  dir_ = fs::temp_directory_path() / ("kv-smb-" + std::to_string(::getpid()) + "-" + std::to_string(freePort()));
  fs::remove_all(dir_);
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log", "share"}) {
    fs::create_directories(dir_ / sub);
  }
  shareFolder_ = dir_ / "share";
  // A second freePort call, so the server's port is picked separately from the number in the
  // folder name.
  port_ = freePort();
  if (options_.shareBytes) {
    const std::string size = "size=" + std::to_string(*options_.shareBytes);
    // Needs root; tmpfs_ records the mount so the destructor unmounts it.
    if (::mount("tmpfs", shareFolder_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      throw std::runtime_error("cannot mount a tmpfs for the share: " + std::string(std::strerror(errno)));
    }
    tmpfs_ = true;
  }

  // The user is made only when missing, so reruns reuse it; chown runs every time because the
  // share folder, or its tmpfs, is new.
  if (::getpwnam(user_.c_str()) == nullptr) {
    run("/usr/sbin/useradd", {"--no-create-home", "--shell", "/usr/sbin/nologin", user_});
  }
  run("/usr/bin/chown", {user_, shareFolder_.string()});

  const std::string d = dir_.string();
  std::ofstream(dir_ / "smb.conf") << "[global]\n"
                                   << "  smb ports = " << port_ << "\n"
                                   << "  interfaces = 127.0.0.1\n"
                                   << "  bind interfaces only = yes\n"
                                   << "  private dir = " << d << "/private\n"
                                   << "  lock directory = " << d << "/lock\n"
                                   << "  state directory = " << d << "/state\n"
                                   << "  cache directory = " << d << "/cache\n"
                                   << "  pid directory = " << d << "/pid\n"
                                   << "  ncalrpc dir = " << d << "/ncalrpc\n"
                                   << "  log file = " << d << "/log/smbd.log\n"
                                   << "  passdb backend = tdbsam:" << d << "/passdb.tdb\n"
                                   << "  server role = standalone server\n"
                                   << "  map to guest = " << (options_.guestLogins ? "bad user" : "never") << "\n"
                                   << "  load printers = no\n"
                                   << "  disable spoolss = yes\n"
                                   << "  disable netbios = yes\n"
                                   << "[" << share_ << "]\n"
                                   << "  path = " << shareFolder_.string() << "\n"
                                   << "  vfs objects = catia\n"
                                   << "  catia:mappings = 0x22:0xf020,0x2a:0xf021,0x3a:0xf022,0x3c:0xf023,"
                                      "0x3e:0xf024,0x3f:0xf025,0x5c:0xf026,0x7c:0xf027\n"
                                   << "  read only = no\n"
                                   << (options_.guestLogins ? "  guest ok = yes\n" : "  valid users = " + user_ + "\n");
  // With -s, smbpasswd reads the new password twice from stdin, hence the two newline-terminated
  // copies; -c makes it use this tree's passdb.
  run("/usr/bin/smbpasswd", {"-c", (dir_ / "smb.conf").string(), "-s", "-a", user_},
      password_ + "\n" + password_ + "\n");
  start();
}

SambaPeer::~SambaPeer() {
  stop();
  // MNT_DETACH detaches the mount even while files are still open; like remove_all's error code,
  // its result is ignored.
  if (tmpfs_) ::umount2(shareFolder_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void SambaPeer::start() {
  SpawnOptions o;
  o.executable = "/usr/sbin/smbd";
  o.arguments = {"--foreground", "--no-process-group", "--debug-stdout", "-s", (dir_ / "smb.conf").string()};
  smbd_ = Subprocess::spawn(o);
  // Nobody reads its chatter; let it go to the pipe's buffer and beyond.
  std::thread([p = smbd_] {
    char buf[4096];
    while (::read(p->outputFd(), buf, sizeof buf) > 0) {
    }
  }).detach();
  // Polls every 50 ms for up to 15 s; if smbd exits early or time runs out, stop() cleans up
  // before the throw.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!canConnect(port_)) {
    if (!smbd_->isRunning() || std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("smbd did not start listening on 127.0.0.1:" + std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SambaPeer::pause() {
  if (smbd_) smbd_->signal(SIGSTOP);
}

void SambaPeer::resume() {
  if (smbd_) smbd_->signal(SIGCONT);
}

// Unlike stop, there is no graceful terminate: SIGKILL, reap, then wait up to 5 s for the port to
// refuse connections, and return even if it never does.
void SambaPeer::kill() {
  if (!smbd_) return;
  smbd_->signal(SIGKILL);
  smbd_->wait();
  smbd_.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (canConnect(port_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SambaPeer::stop() {
  if (!smbd_) return;
  smbd_->signal(SIGCONT);  // a paused server cannot end
  smbd_->terminate(std::chrono::seconds(3));
  smbd_.reset();
  // smbd forks a child per connection; it leaves with its parent, but make sure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (canConnect(port_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kv::test
