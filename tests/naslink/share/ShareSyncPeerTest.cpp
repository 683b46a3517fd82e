// Whole syncs into a real smbd on 127.0.0.1 through the share's file system,
// for what only a real server shows: the names the layout chose arrive
// exactly, a file that appears at the final name while the copy is being
// moved there is left alone, the read-back comes from the server, a full
// share, and a server that dies or stops answering in the middle of a copy.
// Each test has a server of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "archive/Sha256.h"
#include "archive/ZovarIviduvaError.h"
#include "platform/linux/naslink/SMBShareFileSystem.h"
#include "tests/archive/engine/EngineTestSupport.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/naslink/DelayProxy.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using test::DestinationCall;
using test::makeAsset;
using test::makeResource;
using test::patternBytes;

constexpr std::chrono::seconds kLimit{3};

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  Sha256 sha;
  sha.update(std::span<const std::uint8_t>(bytes));
  return sha.finishHex();
}

std::vector<std::uint8_t> onDisk(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ZovarIviduvaError asEngineError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ZovarIviduvaError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an engine error: " << e.what();
  }
  return ZovarIviduvaError::photosAccessDenied();
}

class ShareSyncPeerTest : public test::EngineTestBase {
 public:
  // The test being set up; its destination factory makes the destination on
  // this test's server.
  static inline ShareSyncPeerTest* current = nullptr;

  std::unique_ptr<test::SambaPeer> samba;
  std::unique_ptr<test::DelayProxy> proxy;  // between the session and the server, when throughProxy()
  std::shared_ptr<SMBSession> session;

 protected:
  virtual test::SambaPeer::Options peerOptions() { return {}; }
  virtual bool throughProxy() { return false; }

  void SetUp() override {
    KV_REQUIRE_SAMBA_PEER();
    samba = std::make_unique<test::SambaPeer>(peerOptions());
    if (throughProxy()) {
      proxy = std::make_unique<test::DelayProxy>(static_cast<std::uint16_t>(samba->port()), std::chrono::milliseconds(0));
    }
    const auto port = static_cast<std::uint16_t>(proxy ? proxy->port() : samba->port());
    session = SMBSession::make(SMBURL{"127.0.0.1", port, samba->share()}, samba->user(), samba->password(),
                               SMBSession::Options{kLimit});
    current = this;
    EngineTestBase::SetUp();
  }

  void TearDown() override {
    if (!samba) return;
    samba->resume();
    EngineTestBase::TearDown();
    share.reset();
    destination.reset();
    base.reset();
    session->close();
    proxy.reset();
    samba.reset();
    current = nullptr;
  }

  // A file below the destination folder as the server stores it.
  fs::path onServer(const std::string& path) const { return samba->shareFolder() / "Photos" / path; }

  // Every file below the destination folder on the server's disk.
  std::set<std::string> serverFiles() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(samba->shareFolder() / "Photos")) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), samba->shareFolder() / "Photos").generic_string());
    }
    return out;
  }
  std::vector<std::string> serverPartials() const {
    std::vector<std::string> out;
    for (const auto& f : serverFiles())
      if (f.ends_with(".partial")) out.push_back(f);
    return out;
  }

  // One photo asset per content, an hour apart.
  void addPhotos(const std::vector<std::pair<std::string, ByteChunk>>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      AssetRecord a = makeAsset("peer-" + std::to_string(i) + "/L0/001",
                                addSeconds(fromUnixSeconds(1'615'000'000.0), Seconds(3600.0 * static_cast<double>(i))),
                                files[i].first, AssetKind::photo);
      source->addAsset(a, {makeResource(a, ResourceType::original, files[i].first, files[i].second)});
      ids.push_back(a.id);
      ++resourceCount;
    }
  }

  void expectEveryVerifiedCopyIntactOnTheServer() {
    for (const auto& r : verifiedRows()) {
      EXPECT_EQ(hexOf(onDisk(onServer(r.relativePath))), *r.sha256) << r.relativePath;
    }
  }

  void expectNoRowCopying() {
    for (const auto& r : allRows()) EXPECT_NE(r.state, ResourceState::copying) << r.relativePath;
  }

  // The server is lost (by `lose`) while the copy of the third file writes:
  // the sync ends as destination-unavailable within its bound (the write is
  // cut one limit after its last byte moved; the look at the share and the
  // removal of the temporary file that follow each find the server gone
  // within half a limit, the time a new connection gets to log in), the rows
  // not proven stay pending, and once `restore` brings the server back the
  // next sync completes with no temporary file left.
  void expectALostServerEndsTheSyncAndTheNextOneCompletes(const std::function<void()>& lose,
                                                          const std::function<void()>& restore) {
    std::vector<std::pair<std::string, ByteChunk>> files;
    for (int i = 0; i < 6; ++i) files.emplace_back("IMG_" + std::to_string(2000 + i) + ".HEIC", patternBytes(3u << 20, i));
    addPhotos(files);
    options.concurrency = 1;
    auto writes = std::make_shared<int>(0);
    auto lostAt = std::make_shared<std::optional<Steady::time_point>>();
    share->setHook([writes, lostAt, lose](DestinationCall call, const std::string& path) {
      if (call == DestinationCall::write && path.ends_with(".HEIC.partial") && ++*writes == 8) {
        lose();
        *lostAt = Steady::now();
      }
    });
    makeEngine();
    const ZovarIviduvaError e = asEngineError(failingSync());
    ASSERT_TRUE(lostAt->has_value()) << "the server was never lost";
    const auto took = Steady::now() - **lostAt;
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::destinationUnavailable) << e.detail();
    EXPECT_LT(took, kLimit + 2 * std::chrono::milliseconds(kLimit) / 2 + std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(verifiedRows().size(), 2u);
    EXPECT_EQ(pendingRows().size(), 4u) << "the rows not proven stay pending";
    expectNoRowCopying();

    share->setHook(nullptr);
    restore();
    makeEngine();
    EXPECT_EQ(sync().outcome, RunOutcome::complete);
    EXPECT_EQ(verifiedRows().size(), 6u);
    EXPECT_TRUE(serverPartials().empty()) << serverPartials().front();
    expectEveryVerifiedCopyIntactOnTheServer();
  }
};

test::DestinationFactory currentServer() {
  test::DestinationFactory factory;
  factory.name = "SMBShare";
  factory.fresh = []() -> std::shared_ptr<DestinationFileSystem> {
    auto* t = ShareSyncPeerTest::current;
    SMBShareFileSystem(t->session, "").makeFolders("Photos");
    return std::make_shared<SMBShareFileSystem>(t->session, "Photos");
  };
  factory.missingRoot = []() -> std::shared_ptr<DestinationFileSystem> {
    return std::make_shared<SMBShareFileSystem>(ShareSyncPeerTest::current->session, "Missing");
  };
  return factory;
}

TEST_P(ShareSyncPeerTest, TheNamesTheLayoutChoseArriveExactly) {
  std::vector<std::pair<std::string, ByteChunk>> files;
  for (int c = 0x20; c < 0x7F; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "P%02x-%cx.JPG", c, static_cast<char>(c));
    files.emplace_back(name, patternBytes(100 + static_cast<std::size_t>(c), static_cast<std::uint32_t>(c)));
  }
  for (const char* name : {"a?b.JPG", "100%41 #1&2=3;4@5+.JPG", "Caf\xC3\xA9.JPG", "Cafe\xCC\x81.JPG",
                           "\xE6\x97\xA5\xE6\x9C\xAC.HEIC", "\xC3\x85ngstr\xC3\xB6m.JPG"}) {
    files.emplace_back(name, patternBytes(300 + files.size(), static_cast<std::uint32_t>(files.size())));
  }
  addPhotos(files);
  ASSERT_EQ(sync().outcome, RunOutcome::complete);

  const auto rows = verifiedRows();
  ASSERT_EQ(rows.size(), files.size());
  std::set<std::string> expected;
  for (const auto& r : rows) {
    expected.insert(r.relativePath);
    expected.insert(r.relativePath + ".xmp");
  }
  EXPECT_EQ(serverFiles(), expected);
  expectEveryVerifiedCopyIntactOnTheServer();
  // Every printable character the layout lets through is on the server as
  // itself, under the name the library gave.
  std::set<std::string> names;
  for (const auto& f : serverFiles()) names.insert(fs::path(f).filename().string());
  const std::string refused = "/\\:*?\"<>|";
  int passed = 0;
  for (int c = 0x20; c < 0x7F; ++c) {
    if (refused.find(static_cast<char>(c)) != std::string::npos) continue;
    ++passed;
    EXPECT_TRUE(names.count(files[static_cast<std::size_t>(c - 0x20)].first)) << files[static_cast<std::size_t>(c - 0x20)].first;
  }
  EXPECT_EQ(passed, 95 - 9);
  EXPECT_TRUE(names.count("100%41 #1&2=3;4@5+.JPG"));
  EXPECT_TRUE(names.count("Caf\xC3\xA9.JPG"));
}

TEST_P(ShareSyncPeerTest, TheReadBackComesFromTheServer) {
  addPhotos({{"IMG_4000.HEIC", patternBytes(200'000, 1)}, {"IMG_4001.HEIC", patternBytes(200'000, 2)}});
  auto server = samba->shareFolder() / "Photos";
  auto changed = std::make_shared<std::string>();
  share->setHook([server, changed](DestinationCall call, const std::string& path) {
    if (call != DestinationCall::openForReading || !changed->empty() || !path.ends_with(".HEIC.partial")) return;
    std::fstream f(server / path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(150'000);
    const int c = f.get();
    f.seekp(150'000);
    f.put(static_cast<char>(c ^ 0x01));
    *changed = path.substr(0, path.size() - std::string(".partial").size());
  });
  sync();
  ASSERT_FALSE(changed->empty());
  EXPECT_FALSE(fs::exists(onServer(*changed))) << "a copy that read back wrong reached its final name";
  const auto proven = verifiedRows();
  ASSERT_EQ(proven.size(), 1u);
  EXPECT_NE(proven[0].relativePath, *changed);
  expectEveryVerifiedCopyIntactOnTheServer();
  EXPECT_TRUE(serverPartials().empty());
  expectNoRowCopying();
}

TEST_P(ShareSyncPeerTest, AServerKilledMidCopy) {
  expectALostServerEndsTheSyncAndTheNextOneCompletes([this] { samba->kill(); }, [this] { samba->start(); });
}

TEST_P(ShareSyncPeerTest, AServerStoppedMidCopy) {
  expectALostServerEndsTheSyncAndTheNextOneCompletes([this] { samba->pause(); }, [this] { samba->resume(); });
}

INSTANTIATE_TEST_SUITE_P(Peer, ShareSyncPeerTest, ::testing::Values(currentServer()), test::destinationName);

// The session reaches the server through a proxy that can act between a
// request leaving us and the server getting it.
class ShareSyncThroughProxyPeerTest : public ShareSyncPeerTest {
 protected:
  bool throughProxy() override { return true; }
};

// The copy looked at the final name and found it free; then, as its move
// goes to the server, someone else's file appears there. The move must leave
// that file alone (a rename that removes a taken target and renames again
// would delete it), and the copy ends at another name.
TEST_P(ShareSyncThroughProxyPeerTest, AFileThatAppearsAtTheFinalNameDuringTheMoveIsNeverOverwritten) {
  addPhotos({{"IMG_3000.HEIC", patternBytes(5000, 1)}, {"IMG_3001.HEIC", patternBytes(5000, 2)}});
  const fs::path server = samba->shareFolder() / "Photos";
  auto placed = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  proxy->onRequest([server, placed, mu](const std::string& command, std::uint64_t) {
    std::lock_guard lk(*mu);
    if (command != "set-info" || !placed->empty()) return test::DelayProxy::Verdict::pass;
    // The rename about to arrive moves a copy's temporary file to its final
    // name: every photo's final name gets a file of someone else's first.
    for (auto& e : fs::recursive_directory_iterator(server)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".HEIC.partial")) continue;
      const fs::path target = e.path().parent_path() / name.substr(0, name.size() - std::string(".partial").size());
      std::ofstream(target) << "someone else's";
      placed->push_back(fs::relative(target, server).generic_string());
    }
    return test::DelayProxy::Verdict::pass;
  });
  ASSERT_EQ(sync().outcome, RunOutcome::complete);
  std::lock_guard lk(*mu);
  ASSERT_FALSE(placed->empty()) << "no move was caught on its way";
  for (const auto& name : *placed) EXPECT_EQ(onDisk(onServer(name)), test::bytesOf("someone else's")) << name;
  const auto rows = verifiedRows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(std::count(placed->begin(), placed->end(), r.relativePath), 0) << r.relativePath;
  }
  expectEveryVerifiedCopyIntactOnTheServer();
  EXPECT_TRUE(serverPartials().empty());
}

INSTANTIATE_TEST_SUITE_P(Peer, ShareSyncThroughProxyPeerTest, ::testing::Values(currentServer()),
                         test::destinationName);

// A share on a small tmpfs.
class FullShareSyncPeerTest : public ShareSyncPeerTest {
 protected:
  test::SambaPeer::Options peerOptions() override { return {.shareBytes = 4u << 20}; }
};

TEST_P(FullShareSyncPeerTest, AFullShareEndsWithShareFullNamingTheBytesStillToCopy) {
  std::vector<std::pair<std::string, ByteChunk>> files;
  for (int i = 0; i < 12; ++i) files.emplace_back("IMG_" + std::to_string(5000 + i) + ".HEIC", patternBytes(700'000, i));
  addPhotos(files);
  options.concurrency = 1;
  makeEngine();
  const ZovarIviduvaError e = asEngineError(failingSync());
  ASSERT_EQ(e.kind(), ZovarIviduvaError::Case::shareFull) << e.detail();
  std::int64_t pendingSum = 0;
  for (const auto& r : pendingRows()) pendingSum += r.bytes.value_or(0);
  EXPECT_GT(pendingSum, 0);
  EXPECT_EQ(e.neededBytes(), pendingSum);
  EXPECT_EQ(e.situation(), Situation::shareFull);
  EXPECT_GE(verifiedRows().size(), 1u);
  expectEveryVerifiedCopyIntactOnTheServer();
  expectNoRowCopying();
  EXPECT_TRUE(serverPartials().empty());
}

INSTANTIATE_TEST_SUITE_P(Peer, FullShareSyncPeerTest, ::testing::Values(currentServer()), test::destinationName);

}  // namespace
}  // namespace kv
