#pragma once
// A real Samba smbd on 127.0.0.1 at a free high port, with its own smb.conf,
// state and share folder in a temporary folder, for the NAS link's peer
// tests. The share "photos" belongs to a Unix user made for the tests
// ("kvtest", created if missing) whose SMB password is `password()`. It is
// set up as a NAS serving Mac clients is: the characters SMB names cannot
// hold arrive as their private-range stand-ins and are stored as the
// original characters (vfs_catia).
//
// With `shareBytes`, the share folder is a tmpfs of that size (a share that
// fills up). With `guestLogins`, the server lets a login with an unknown user
// name in as its guest, and the share takes guests (a NAS with guest access
// switched on). `pause`/`resume` stop and continue smbd and the children that
// serve the connections (SIGSTOP/SIGCONT to its process group); `kill` ends
// them at once.
//
// Started by the constructor, stopped (its process group killed) and removed
// by the destructor, also when a test fails. Throws std::runtime_error when
// the server does not come up within a few seconds.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "naslink/Subprocess.h"

namespace kv::test {

class SambaPeer {
 public:
  struct Options {
    std::optional<std::uint64_t> shareBytes;
    bool guestLogins = false;
  };

  SambaPeer();
  explicit SambaPeer(Options options);
  ~SambaPeer();
  SambaPeer(const SambaPeer&) = delete;
  SambaPeer& operator=(const SambaPeer&) = delete;

  int port() const { return port_; }
  const std::string& share() const { return share_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The folder the share serves, as the server sees it.
  const std::filesystem::path& shareFolder() const { return shareFolder_; }

  void start();
  void stop();
  void pause();
  void resume();
  void kill();

  // Why this machine cannot run the peer tests, or empty.
  static std::string missingPrerequisite();

 private:
  Options options_;
  bool tmpfs_ = false;
  std::filesystem::path dir_;
  std::filesystem::path shareFolder_;
  int port_ = 0;
  std::string share_ = "photos";
  std::string user_ = "kvtest";
  std::string password_ = "s3cret-Pass";
  std::shared_ptr<Subprocess> smbd_;
};

}  // namespace kv::test

// For a fixture's SetUp: skips the test when this machine cannot run the
// Samba peer, except in CI (CI=true), where the peer suites must run and the
// test fails instead.
#define KV_REQUIRE_SAMBA_PEER()                                                              \
  do {                                                                                        \
    if (auto why = ::kv::test::SambaPeer::missingPrerequisite(); !why.empty()) {            \
      const char* ci = std::getenv("CI");                                                     \
      if (ci && std::string(ci) == "true") FAIL() << "peer tests cannot run in CI: " << why; \
      GTEST_SKIP() << "peer tests not run: " << why;                                          \
    }                                                                                         \
  } while (false)
