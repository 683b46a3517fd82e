// The destinations of the share's peer executable: folders on a real smbd
// on 127.0.0.1 (one server for the whole run), reached through the share's
// file system over one SMB session. The archive's file-touching suites
// (copier, sidecar phase, sync, verification, thread pools) and the
// destination contract run against it exactly as they run against a local
// folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "naslink/DestinationSubfolder.h"
#include "platform/linux/naslink/SMBShareFileSystem.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/archive/DestinationFactory.h"
#include "tests/support/archive/contract/DestinationFileSystemContract.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// The server and the session every destination of this run shares. Started
// before the first test, or the whole run is skipped when this machine
// cannot run a Samba peer.
class SharedSamba : public ::testing::Environment {
 public:
  void SetUp() override {
    KV_REQUIRE_SAMBA_PEER();
    std::lock_guard lock(mu_);
    samba_ = std::make_unique<SambaPeer>();
    session_ = SMBSession::make(SMBURL{"127.0.0.1", static_cast<std::uint16_t>(samba_->port()), samba_->share()},
                                samba_->user(), samba_->password(), SMBSession::Options{std::chrono::seconds(10)});
  }
  void TearDown() override {
    std::lock_guard lock(mu_);
    if (session_) session_->close();
    session_.reset();
    samba_.reset();
  }

  // A folder of its own on the share ("d<n>"), and the file system rooted at
  // "d<n>/Photos" (made when `withRoot`); the folder goes with the file system.
  static std::shared_ptr<DestinationFileSystem> make(bool withRoot, bool asSubfolder = false) {
    std::lock_guard lock(mu_);
    if (!samba_) throw std::runtime_error("the Samba peer is not running");
    const std::string folder = "d" + std::to_string(++counter_);
    const std::string root = folder + "/Photos";
    SMBShareFileSystem(session_, "").makeFolders(withRoot ? root : folder);
    const fs::path onServer = samba_->shareFolder() / folder;
    if (asSubfolder) {
      // As the application reaches its destination: a folder below a file
      // system rooted higher up.
      auto share = std::shared_ptr<SMBShareFileSystem>(new SMBShareFileSystem(session_, folder),
                                                       [onServer](SMBShareFileSystem* share) {
                                                         delete share;
                                                         std::error_code ec;
                                                         fs::remove_all(onServer, ec);
                                                       });
      return std::make_shared<DestinationSubfolder>(share, "Photos");
    }
    return std::shared_ptr<SMBShareFileSystem>(new SMBShareFileSystem(session_, root),
                                               [onServer](SMBShareFileSystem* share) {
                                                 delete share;
                                                 std::error_code ec;
                                                 fs::remove_all(onServer, ec);
                                               });
  }

 private:
  static inline std::mutex mu_;
  static inline std::unique_ptr<SambaPeer> samba_;
  static inline std::shared_ptr<SMBSession> session_;
  static inline int counter_ = 0;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new SharedSamba);

DestinationFactory smbShareFactory() {
  DestinationFactory factory;
  factory.name = "SMBShare";
  factory.fresh = [] { return SharedSamba::make(true); };
  factory.missingRoot = [] { return SharedSamba::make(false); };
  return factory;
}

}  // namespace

std::vector<DestinationFactory> destinationFactories() { return {smbShareFactory()}; }

DestinationFactory smbSubfolderFactory() {
  DestinationFactory factory;
  factory.name = "SMBShareSubfolder";
  factory.fresh = [] { return SharedSamba::make(true, true); };
  factory.missingRoot = [] { return SharedSamba::make(false, true); };
  return factory;
}

INSTANTIATE_TEST_SUITE_P(SMB, DestinationFileSystemContract,
                         ::testing::Values(smbShareFactory(), smbSubfolderFactory()), destinationName);

}  // namespace kv::test
