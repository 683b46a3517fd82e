// The share's file system through libsmbclient against a real smbd on
// 127.0.0.1 (no tunnel): names, exclusive create, renames that must not
// replace (also when the name is taken while the rename is on its way),
// replacing renames that never leave the name empty, flushes that reach the
// server's disk, read-backs that come from the server, a full share, and a
// server that stops answering, a link that swallows everything, or a server
// that dies in the middle of a call. (A slow link: NASLinkPeerTest, through
// the tunnel.)
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "archive/ShareErrors.h"
#include "platform/linux/naslink/SMBLibrary.h"
#include "platform/linux/naslink/SMBShareFileSystem.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/naslink/DelayProxy.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::vector<std::uint8_t> readAll(DestinationReadableFile& f) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const std::size_t n = f.read(buf);
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
}

std::vector<std::uint8_t> onDisk(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int codeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

class SMBShareFileSystemPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_SAMBA_PEER();
    start({});
  }
  void TearDown() override {
    for (auto& s : sessions) s->close();
    if (session) session->close();
    fsys.reset();
    session.reset();
    samba.reset();
  }

  void start(test::SambaPeer::Options options, std::chrono::milliseconds limit = std::chrono::seconds(4)) {
    if (session) session->close();
    samba = std::make_unique<test::SambaPeer>(options);
    session = SMBSession::make(SMBURL{"127.0.0.1", static_cast<std::uint16_t>(samba->port()), samba->share()},
                               samba->user(), samba->password(), SMBSession::Options{limit});
    fsys = std::make_shared<SMBShareFileSystem>(session, "");
  }

  // A session of its own to this test's server through `proxy`.
  std::shared_ptr<SMBShareFileSystem> through(const test::DelayProxy& proxy, std::chrono::milliseconds limit,
                                              SMBShareFileSystem::Options options = {}) {
    auto own = SMBSession::make(SMBURL{"127.0.0.1", proxy.port(), samba->share()}, samba->user(), samba->password(),
                                SMBSession::Options{limit});
    sessions.push_back(own);
    return std::make_shared<SMBShareFileSystem>(own, "", options);
  }

  void put(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    auto f = fsys->createExclusive(path);
    f->write(bytes);
    f->flush();
    f->close();
  }

  std::unique_ptr<test::SambaPeer> samba;
  std::shared_ptr<SMBSession> session;
  std::shared_ptr<SMBShareFileSystem> fsys;
  std::vector<std::shared_ptr<SMBSession>> sessions;
};

// libsmbclient makes its sockets without close-on-exec: every descriptor of
// a connection to the server must have it, so that no program started from
// this process (by any means) keeps the connection.
TEST_F(SMBShareFileSystemPeerTest, EveryDescriptorOfAConnectionIsClosedOnExec) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { fsys->stat(""); });
  for (auto& t : threads) t.join();
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != samba->port()) {
      continue;
    }
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GE(found, 2) << "a connection's socket and our copy of it";
}

TEST_F(SMBShareFileSystemPeerTest, NamesArriveOnTheServerExactlyAsGiven) {
  std::vector<std::string> names;
  for (int c = 0x20; c < 0x7F; ++c) {
    if (c == '/') continue;
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "n%02x-", c);
    names.push_back(std::string(prefix) + static_cast<char>(c) + ".jpg");
  }
  // Reserved characters next to each other, at the ends, percent signs that
  // look like escapes, and dots and spaces at the end.
  for (std::string n : {"a?b.jpg", "?*<>|\":\\.jpg", "%41%2F.jpg", "100% #1&2=3;4@5.jpg", "end.", "end ", " lead"}) {
    names.push_back(n);
  }
  names.push_back("Caf\xC3\xA9.jpg");    // NFC: é as one code point
  names.push_back("Cafe\xCC\x81.jpg");   // NFD: e + combining acute
  names.push_back("\xE6\x97\xA5\xE6\x9C\xAC.heic");

  fsys->makeFolders("2024/05");
  for (std::size_t i = 0; i < names.size(); ++i) put("2024/05/" + names[i], {static_cast<std::uint8_t>(i)});

  // A space or a period at the end goes as its private-range stand-in (the
  // server would list the name only by a mangled short name); every other
  // name arrives exactly.
  std::set<std::string> expected(names.begin(), names.end());
  expected.erase("end.");
  expected.erase("end ");
  expected.insert("end\xEF\x80\xA9");
  expected.insert("end\xEF\x80\xA8");
  std::set<std::string> onServer;
  for (auto& e : fs::directory_iterator(samba->shareFolder() / "2024/05")) onServer.insert(e.path().filename().string());
  EXPECT_EQ(onServer, expected);

  std::set<std::string> listed;
  for (auto& e : fsys->list("2024/05")) listed.insert(e.name);
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));

  for (std::size_t i = 0; i < names.size(); ++i) {
    auto f = fsys->openForReading("2024/05/" + names[i]);
    EXPECT_EQ(readAll(*f), std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}) << names[i];
  }
}

TEST_F(SMBShareFileSystemPeerTest, ExclusiveCreateRefusesATakenNameAndLeavesItAlone) {
  put("IMG_1.JPG", {1, 2, 3});
  EXPECT_EQ(codeOf([&] { fsys->createExclusive("IMG_1.JPG"); }), EEXIST);
  EXPECT_EQ(codeOf([&] { fsys->createExclusive("img_1.jpg"); }), EEXIST) << "the share ignores case";
  EXPECT_EQ(onDisk(samba->shareFolder() / "IMG_1.JPG"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SMBShareFileSystemPeerTest, RenameNoReplaceNeverOverwritesAndRenameReplaces) {
  put("a.partial", {1});
  put("a.jpg", {2});
  EXPECT_EQ(codeOf([&] { fsys->renameNoReplace("a.partial", "a.jpg"); }), EEXIST);
  EXPECT_EQ(onDisk(samba->shareFolder() / "a.jpg"), std::vector<std::uint8_t>{2});
  EXPECT_EQ(onDisk(samba->shareFolder() / "a.partial"), std::vector<std::uint8_t>{1});

  fsys->renameNoReplace("a.partial", "b.jpg");
  EXPECT_EQ(onDisk(samba->shareFolder() / "b.jpg"), std::vector<std::uint8_t>{1});
  EXPECT_FALSE(fsys->stat("a.partial"));

  fsys->rename("b.jpg", "a.jpg");
  EXPECT_EQ(onDisk(samba->shareFolder() / "a.jpg"), std::vector<std::uint8_t>{1});
  EXPECT_FALSE(fs::exists(samba->shareFolder() / "b.jpg"));
}

// A file that appears at the target while the rename is on its way to the
// server (after any look the caller made) is refused, and nothing is
// removed: neither the file that appeared nor the one being moved.
TEST_F(SMBShareFileSystemPeerTest, ARenameWithoutReplacingLeavesAFileThatAppearedMeanwhile) {
  test::DelayProxy proxy(static_cast<std::uint16_t>(samba->port()), std::chrono::milliseconds(0));
  auto files = through(proxy, std::chrono::seconds(4));
  put("IMG_1.HEIC.partial", {1, 2, 3});
  ASSERT_FALSE(files->stat("IMG_1.HEIC")) << "the name is free when looked at";
  std::atomic<bool> placed{false};
  proxy.onRequest([&](const std::string& command, std::uint64_t) {
    if (command == "set-info" && !placed.exchange(true)) {
      std::ofstream(samba->shareFolder() / "IMG_1.HEIC") << "someone else's";
    }
    return test::DelayProxy::Verdict::pass;
  });
  EXPECT_EQ(codeOf([&] { files->renameNoReplace("IMG_1.HEIC.partial", "IMG_1.HEIC"); }), EEXIST);
  proxy.onRequest(nullptr);
  const std::string foreign = "someone else's";
  EXPECT_EQ(onDisk(samba->shareFolder() / "IMG_1.HEIC"), std::vector<std::uint8_t>(foreign.begin(), foreign.end()));
  EXPECT_EQ(onDisk(samba->shareFolder() / "IMG_1.HEIC.partial"), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A replacing rename cut off at each of its requests in turn (and beyond
// its last): afterwards the name holds the old file or the new one, never
// neither, and a file not moved is still at its own name.
TEST_F(SMBShareFileSystemPeerTest, AReplacingRenameCutAnywhereLeavesTheOldOrTheNewFileAtTheName) {
  test::DelayProxy proxy(static_cast<std::uint16_t>(samba->port()), std::chrono::milliseconds(0));
  const std::vector<std::uint8_t> before{1}, after{2};
  for (std::uint64_t cutAt = 0; cutAt < 10; ++cutAt) {
    SCOPED_TRACE("cut at request " + std::to_string(cutAt));
    auto files = through(proxy, std::chrono::seconds(4));
    const std::string name = "IMG_" + std::to_string(cutAt) + ".xmp";
    put(name, before);
    put(name + ".partial", after);
    files->stat(name);  // connected before the count starts
    std::uint64_t seen = 0;
    std::atomic<bool> cut{false};
    proxy.onRequest([&](const std::string& command, std::uint64_t) {
      if (command == "negotiate" || command == "session-setup" || command == "tree-connect") {
        return test::DelayProxy::Verdict::pass;
      }
      if (seen++ != cutAt || cut.exchange(true)) return test::DelayProxy::Verdict::pass;
      return test::DelayProxy::Verdict::cut;
    });
    const int code = codeOf([&] { files->rename(name + ".partial", name); });
    proxy.onRequest(nullptr);
    const fs::path at = samba->shareFolder() / name;
    ASSERT_TRUE(fs::exists(at)) << "the name was left empty (rename: " << code << ")";
    const auto now = onDisk(at);
    EXPECT_TRUE(now == before || now == after);
    if (now == before) {
      EXPECT_EQ(onDisk(samba->shareFolder() / (name + ".partial")), after) << "the new file was lost";
    } else {
      EXPECT_FALSE(fs::exists(samba->shareFolder() / (name + ".partial")));
    }
    if (!cut) EXPECT_EQ(code, 0);
  }
}

// A flushed file is on the server's disk: the last write before the flush
// returns asks the server to write through.
TEST_F(SMBShareFileSystemPeerTest, AFlushAsksTheServerToPutTheFileOnItsDisk) {
  test::DelayProxy proxy(static_cast<std::uint16_t>(samba->port()), std::chrono::milliseconds(0));
  struct Row {
    const char* name;
    std::size_t bytes;  // written in one piece before the flush
  };
  for (const Row& row : {Row{"gathered", 5000}, Row{"sent already", 3u << 20}}) {
    SCOPED_TRACE(row.name);
    auto files = through(proxy, std::chrono::seconds(4), SMBShareFileSystem::Options{1u << 20, 1u << 20});
    auto f = files->createExclusive(std::string(row.name) + ".partial");
    f->write(randomBytes(row.bytes, 5));
    const auto before = proxy.writesThrough();
    f->flush();
    EXPECT_EQ(proxy.writesThrough(), before + 1) << "no write-through request before the flush returned";
    f->close();
    EXPECT_EQ(onDisk(samba->shareFolder() / (std::string(row.name) + ".partial")), randomBytes(row.bytes, 5));
  }
}

TEST_F(SMBShareFileSystemPeerTest, TheReadBackComesFromTheServer) {
  // Larger than the read-ahead and the server's largest read, so that the
  // read-back takes several requests.
  const auto data = randomBytes((9u << 20) + 12345, 7);
  auto f = fsys->createExclusive("big.mov");
  for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
    f->write(std::span(data).subspan(at, std::min<std::size_t>(1 << 20, data.size() - at)));
  }
  f->close();
  EXPECT_EQ(fsys->stat("big.mov")->size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(readAll(*fsys->openForReading("big.mov")), data);

  // A byte changed in the server's copy between close and read-back is seen.
  {
    std::fstream disk(samba->shareFolder() / "big.mov", std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(5'000'000);
    disk.put(static_cast<char>(data[5'000'000] ^ 0x5A));
  }
  auto changed = readAll(*fsys->openForReading("big.mov"));
  ASSERT_EQ(changed.size(), data.size());
  EXPECT_NE(changed, data);
  EXPECT_EQ(changed[5'000'000], data[5'000'000] ^ 0x5A);
}

// A copy's own file, read back through its open handle, reads the server's
// bytes too (a byte changed on the server's disk after the flush is seen,
// a file cut short there reads back short), and while it is open no other
// client may write to it, rename or remove it (nor open it at all without
// letting it be renamed): the bytes read back are the ones that get the
// final name.
TEST_F(SMBShareFileSystemPeerTest, AWrittenFileReadBackThroughItsHandleComesFromTheServer) {
  const auto data = randomBytes((9u << 20) + 777, 8);
  auto write = [&](const std::string& name) {
    auto f = fsys->createExclusive(name);
    for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
      f->write(std::span(data).subspan(at, std::min<std::size_t>(1 << 20, data.size() - at)));
    }
    f->flush();
    return f;
  };

  auto f = write("changed.mov.partial");
  {
    std::fstream disk(samba->shareFolder() / "changed.mov.partial", std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(6'000'000);
    disk.put(static_cast<char>(data[6'000'000] ^ 0x5A));
  }
  auto changed = readAll(*fsys->readWritten(*f, "changed.mov.partial", static_cast<std::int64_t>(data.size())));
  ASSERT_EQ(changed.size(), data.size());
  EXPECT_EQ(changed[6'000'000], data[6'000'000] ^ 0x5A);

  // Another client (a second session) is refused.
  auto other = SMBSession::make(SMBURL{"127.0.0.1", static_cast<std::uint16_t>(samba->port()), samba->share()},
                                samba->user(), samba->password(), SMBSession::Options{std::chrono::seconds(10)});
  SMBShareFileSystem otherFiles(other, "");
  auto refused = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::system_error&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { otherFiles.rename("changed.mov.partial", "elsewhere.mov"); }));
  EXPECT_TRUE(refused([&] { otherFiles.remove("changed.mov.partial"); }));
  EXPECT_TRUE(refused([&] { otherFiles.openForReading("changed.mov.partial"); }));
  fsys->moveWritten(*f, "changed.mov.partial", "changed.mov", false);
  EXPECT_EQ(readAll(*otherFiles.openForReading("changed.mov")), changed);
  other->close();

  auto g = write("short.mov.partial");
  std::filesystem::resize_file(samba->shareFolder() / "short.mov.partial", 4'000'000);
  auto cut = readAll(*fsys->readWritten(*g, "short.mov.partial", static_cast<std::int64_t>(data.size())));
  EXPECT_EQ(cut.size(), 4'000'000u);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), data.begin()));
}

// Writes and reads of every size around the file's write buffer and read-ahead
// (smaller, equal, larger, across the end) keep the bytes whole and in order.
TEST_F(SMBShareFileSystemPeerTest, PiecesOfAnySizeAroundTheBuffersKeepTheBytesInOrder) {
  SMBShareFileSystem::Options small;
  small.writeBuffer = 4096;
  small.readAhead = 4096;
  SMBShareFileSystem files(session, "", small);
  const auto data = randomBytes(50'000, 11);
  const std::size_t sizes[] = {1, 4095, 4096, 4097, 10'000, 3, 8192, 0, 700};

  auto w = files.createExclusive("pieces.bin");
  for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
    w->write(std::span(data).subspan(at, n));
    at += n;
  }
  w->close();
  ASSERT_EQ(onDisk(samba->shareFolder() / "pieces.bin"), data);

  for (std::size_t start = 0; start < std::size(sizes); ++start) {
    SCOPED_TRACE(start);
    auto r = files.openForReading("pieces.bin");
    std::vector<std::uint8_t> got;
    for (std::size_t i = start;; ++i) {
      std::vector<std::uint8_t> piece(std::max<std::size_t>(sizes[i % std::size(sizes)], 1));
      const std::size_t n = r->read(piece);
      if (n == 0) break;
      ASSERT_LE(n, piece.size());
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(n));
      ASSERT_LE(got.size(), data.size());
    }
    EXPECT_EQ(got, data);
    std::vector<std::uint8_t> after(4096);
    EXPECT_EQ(r->read(after), 0u);  // the end stays the end
  }
}

TEST_F(SMBShareFileSystemPeerTest, FoldersListingsStatAndErrors) {
  fsys->makeFolders("2023/01");
  fsys->makeFolders("2023/01");  // again: fine
  put("2023/01/x.jpg", std::vector<std::uint8_t>(1000, 9));
  EXPECT_EQ(fsys->stat("2023/01")->kind, DestinationEntryInfo::Kind::folder);
  const auto info = fsys->stat("2023/01/x.jpg");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, DestinationEntryInfo::Kind::file);
  EXPECT_EQ(info->size, 1000);
  EXPECT_NEAR(info->modified, static_cast<double>(std::time(nullptr)), 120);
  EXPECT_FALSE(fsys->stat("2023/02"));
  EXPECT_EQ(fsys->list("2023"), (std::vector<DestinationFolderEntry>{{"01", *fsys->stat("2023/01")}}));

  EXPECT_EQ(codeOf([&] { fsys->makeFolders("2023/01/x.jpg/y"); }), ENOTDIR);
  EXPECT_EQ(codeOf([&] { fsys->createExclusive("2099/01/a.jpg"); }), ENOENT);
  EXPECT_EQ(codeOf([&] { fsys->openForReading("missing.jpg"); }), ENOENT);
  EXPECT_EQ(codeOf([&] { fsys->remove("missing.jpg"); }), ENOENT);
  EXPECT_EQ(codeOf([&] { fsys->stat("../etc"); }), EINVAL);
  fsys->remove("2023/01/x.jpg");
  EXPECT_FALSE(fs::exists(samba->shareFolder() / "2023/01/x.jpg"));

  // Texts name the call and the path below the root, nothing of the server.
  try {
    fsys->openForReading("2023/01/gone.jpg");
    FAIL();
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("2023/01/gone.jpg"), std::string::npos) << what;
    for (const std::string& secret : {std::string("127.0.0.1"), std::to_string(samba->port()), samba->user(),
                                      samba->password(), std::string("smb://")}) {
      EXPECT_EQ(what.find(secret), std::string::npos) << what;
    }
  }

  // A file system rooted at a folder sees only what is below it; a missing
  // root is ENOENT, never made.
  SMBShareFileSystem below(session, "2023");
  EXPECT_EQ(below.list("").size(), 1u);
  SMBShareFileSystem missing(session, "nowhere");
  EXPECT_EQ(codeOf([&] { missing.makeFolders("a"); }), ENOENT);
  EXPECT_FALSE(fs::exists(samba->shareFolder() / "nowhere"));

  EXPECT_GT(*fsys->freeSpace(), 0);
  EXPECT_EQ(fsys->volumeIdentity(), fsys->volumeIdentity());
  EXPECT_NE(fsys->volumeIdentity(), below.volumeIdentity());
}

TEST_F(SMBShareFileSystemPeerTest, AFullShareIsOutOfSpace) {
  start({.shareBytes = 2u << 20});
  const auto free = fsys->freeSpace();
  ASSERT_TRUE(free);
  EXPECT_LE(*free, 2 << 20);
  auto f = fsys->createExclusive("video.mov");
  std::exception_ptr failure;
  try {
    const auto chunk = randomBytes(1 << 20, 3);
    for (int i = 0; i < 4; ++i) f->write(chunk);
    f->close();
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure) << "4 MiB fitted into a 2 MiB share";
  EXPECT_TRUE(isOutOfSpaceError(failure)) << errorText(failure);
}

TEST_F(SMBShareFileSystemPeerTest, FilesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 10; ++i) {
          const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
          const auto data = randomBytes(100'000 + static_cast<std::size_t>(i) * 7919, static_cast<unsigned>(t * 100 + i));
          put(name + ".partial", data);
          if (readAll(*fsys->openForReading(name + ".partial")) != data) ++failures;
          fsys->renameNoReplace(name + ".partial", name + ".jpg");
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fsys->list("").size(), 40u);
  // Each thread (and the test's own) works on a connection of its own: the
  // session allows more.
  EXPECT_LE(session->connectionsMade(), 5u);
}

std::string sha256(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// Copy workers through one session, each on its own thread: the files arrive
// whole (on the server and read back), the calls ran on several connections
// at once, and never on more than the session allows.
TEST_F(SMBShareFileSystemPeerTest, CopyWorkersRunSideBySideOnSeveralConnections) {
  struct Row {
    std::size_t connections;
    int threads;
  };
  for (const Row row : {Row{6, 6}, Row{2, 5}}) {
    SCOPED_TRACE("connections " + std::to_string(row.connections));
    auto own = SMBSession::make(session->url(), samba->user(), samba->password(),
                                SMBSession::Options{std::chrono::seconds(10), row.connections});
    auto files = std::make_shared<SMBShareFileSystem>(own, "", SMBShareFileSystem::Options{1 << 20, 1 << 20});
    const std::string folder = "c" + std::to_string(row.connections);
    files->makeFolders(folder);
    std::mutex mu;
    std::map<std::string, std::string> digests;  // name -> digest of what was sent
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < row.threads; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < 6; ++i) {
            const std::string name = folder + "/w" + std::to_string(t) + "-" + std::to_string(i);
            const auto data = randomBytes((1u << 20) + static_cast<std::size_t>(t * 7919 + i * 104729),
                                          static_cast<unsigned>(1000 + t * 10 + i));
            auto f = files->createExclusive(name + ".partial");
            // Written in pieces, with a flush between, as the copier does.
            const std::size_t half = data.size() / 2;
            f->write({data.data(), half});
            f->flush();
            f->write({data.data() + half, data.size() - half});
            f->close();
            const auto back = sha256(readAll(*files->openForReading(name + ".partial")));
            if (back != sha256(data)) ++failures;
            files->renameNoReplace(name + ".partial", name + ".jpg");
            std::lock_guard lk(mu);
            digests[name + ".jpg"] = sha256(data);
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(digests.size(), static_cast<std::size_t>(row.threads * 6));
    for (const auto& [name, digest] : digests) EXPECT_EQ(sha256(onDisk(samba->shareFolder() / name)), digest) << name;
    EXPECT_EQ(files->list(folder).size(), digests.size());
    EXPECT_LE(own->connectionsMade(), row.connections);
    if (smb::Library::instance().concurrent()) {
      EXPECT_GT(own->connectionsMade(), 1u);
    } else {
      EXPECT_EQ(own->connectionsMade(), 1u);
    }
    own->close();
  }
}

// Calls in flight on several connections when the server stops answering, or
// when the session is closed: every one of them ends (within the limit, or at
// once), and the session answers again once the server is back.
TEST_F(SMBShareFileSystemPeerTest, EveryCallInFlightEndsWhenTheServerStopsOrTheSessionCloses) {
  struct Row {
    const char* name;
    bool closeSession;
  };
  for (const Row row : {Row{"stalled", false}, Row{"closed", true}}) {
    SCOPED_TRACE(row.name);
    start({});
    constexpr int kThreads = 4;
    // Each thread opens its file while the server answers: on its own
    // connection.
    std::vector<std::unique_ptr<DestinationWritableFile>> open(kThreads);
    {
      std::vector<std::thread> openers;
      for (int t = 0; t < kThreads; ++t) {
        openers.emplace_back([&, t] { open[t] = fsys->createExclusive("f" + std::to_string(t) + ".partial"); });
      }
      for (auto& t : openers) t.join();
    }
    ASSERT_TRUE(session->canCut());
    ASSERT_GT(session->liveConnections(), smb::Library::instance().concurrent() ? 1u : 0u);

    samba->pause();
    const auto begin = Steady::now();
    std::vector<int> codes(kThreads, 0);
    std::vector<Steady::duration> took(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        codes[t] = codeOf([&] {
          open[t]->write(randomBytes(6 << 20, static_cast<unsigned>(t)));
          open[t]->flush();
        });
        took[t] = Steady::now() - begin;
      });
    }
    if (row.closeSession) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      session->close();
    }
    for (auto& t : writers) t.join();
    samba->resume();
    const auto bound = row.closeSession ? std::chrono::seconds(2) : session->timeLimit() + std::chrono::seconds(3);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_NE(codes[t], 0) << "writer " << t << " succeeded";
      const auto error = std::make_exception_ptr(std::system_error(codes[t], std::generic_category()));
      EXPECT_TRUE(isUnavailableError(error)) << "writer " << t << ": " << codes[t];
      EXPECT_LT(took[t], bound) << "writer " << t;
    }
    if (row.closeSession) {
      EXPECT_EQ(codeOf([&] { fsys->stat("x"); }), ENOTCONN);
      EXPECT_EQ(session->liveConnections(), 0u);
    } else {
      EXPECT_FALSE(fsys->stat("x"));
    }
    open.clear();
  }
}

// A call that runs out of time has its own connection cut, and only that one:
// a file open on another connection reads on to its end.
TEST_F(SMBShareFileSystemPeerTest, OnlyTheConnectionOfTheCallThatRanOutOfTimeIsCut) {
  if (!smb::Library::instance().concurrent()) GTEST_SKIP() << "calls take turns on one gate here";
  const auto data = randomBytes(5 << 20, 7);
  put("r.jpg", data);
  auto reading = fsys->openForReading("r.jpg");
  std::vector<std::uint8_t> first(1 << 20);
  ASSERT_EQ(reading->read(first), first.size());

  int code = 0;
  std::string why;
  std::thread slow([&] {
    try {
      // This thread's own connection is made first, within the usual limit.
      fsys->stat("r.jpg");
      ASSERT_EQ(session->liveConnections(), 2u);
      session->run(
          "slow", "",
          [&](SMBCCTX* ctx) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            struct stat st {};
            const std::string url = session->urlOf({"r.jpg"});
            return smbc_getFunctionStat(ctx)(ctx, url.c_str(), &st) == 0;
          },
          std::nullopt, std::chrono::milliseconds(300));
    } catch (const std::system_error& e) {
      code = e.code().value();
      why = e.what();
    }
  });
  slow.join();
  EXPECT_EQ(code, ETIMEDOUT) << why;
  std::vector<std::uint8_t> all(first);
  const auto rest = readAll(*reading);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(sha256(all), sha256(data));
  EXPECT_EQ(fsys->stat("r.jpg")->size, 5 << 20);
}

// A server that stops answering (SIGSTOP) or dies in the middle of a call:
// the call ends within the time limit as "unavailable", and the next call
// after the server is back works on a new connection.
TEST_F(SMBShareFileSystemPeerTest, AServerThatStopsAnsweringEndsEveryCallWithinTheLimit) {
  const auto limit = session->timeLimit();
  const auto margin = std::chrono::seconds(3);
  put("r.jpg", randomBytes(3 << 20, 1));

  // Each row opens what it needs while the server answers, then the server
  // stops and the call is made.
  struct Row {
    const char* name;
    std::function<std::function<void()>()> prepare;
  };
  const std::vector<Row> rows = {
      {"write", [&]() -> std::function<void()> {
         std::shared_ptr<DestinationWritableFile> f = fsys->createExclusive("w.partial");
         return [f] {
           f->write(randomBytes(6 << 20, 2));
           f->flush();
         };
       }},
      {"close", [&]() -> std::function<void()> {
         std::shared_ptr<DestinationWritableFile> f = fsys->createExclusive("c.partial");
         f->write(randomBytes(1000, 2));
         return [f] { f->close(); };
       }},
      {"read", [&]() -> std::function<void()> {
         std::shared_ptr<DestinationReadableFile> f = fsys->openForReading("r.jpg");
         return [f] { readAll(*f); };
       }},
      {"stat", [&]() -> std::function<void()> {
         fsys->stat("r.jpg");
         return [&] { fsys->stat("r.jpg"); };
       }},
      {"rename", [&]() -> std::function<void()> {
         fsys->stat("r.jpg");
         return [&] { fsys->renameNoReplace("r.jpg", "r2.jpg"); };
       }},
      {"check", [&]() -> std::function<void()> {
         session->check();
         return [&] { session->check(); };
       }},
      {"connect", [&]() -> std::function<void()> {
         session->close();
         session = SMBSession::make(session->url(), samba->user(), samba->password(),
                                    SMBSession::Options{session->timeLimit()});
         fsys = std::make_shared<SMBShareFileSystem>(session, "");
         return [&] { fsys->list(""); };
       }},
  };
  for (const auto& r : rows) {
    auto call = r.prepare();
    ASSERT_TRUE(r.name == std::string("connect") || session->canCut()) << r.name;
    samba->pause();
    const auto begin = Steady::now();
    std::exception_ptr failure;
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    const auto took = Steady::now() - begin;
    samba->resume();
    ASSERT_TRUE(failure) << r.name << " succeeded against a stopped server";
    EXPECT_TRUE(isUnavailableError(failure)) << r.name << ": " << errorText(failure);
    EXPECT_LT(took, limit + margin) << r.name;
    // The server is back: the next call works, on a new connection.
    EXPECT_EQ(fsys->stat("r.jpg")->size, 3 << 20) << r.name;
  }
  EXPECT_GE(session->connectionsMade(), 1u);
}

// A link that swallows everything without closing: each call ends one limit
// after its last byte moved (a write's bytes first fill what the kernels
// buffer), and once the link carries again the next call works.
TEST_F(SMBShareFileSystemPeerTest, ALinkThatSwallowsEverythingEndsEachCallOneLimitAfterItsLastByte) {
  test::DelayProxy proxy(static_cast<std::uint16_t>(samba->port()), std::chrono::milliseconds(0));
  const auto limit = std::chrono::seconds(2);
  auto files = through(proxy, limit);
  put("r.jpg", randomBytes(3 << 20, 1));
  struct Row {
    const char* name;
    std::function<std::function<void()>()> prepare;  // opens what the call needs while the link carries
  };
  const std::vector<Row> rows = {
      {"stat", [&]() -> std::function<void()> {
         files->stat("r.jpg");
         return [&] { files->stat("r.jpg"); };
       }},
      {"write", [&]() -> std::function<void()> {
         std::shared_ptr<DestinationWritableFile> f = files->createExclusive("w.partial");
         return [f] {
           f->write(randomBytes(6 << 20, 2));
           f->flush();
         };
       }},
      {"read", [&]() -> std::function<void()> {
         std::shared_ptr<DestinationReadableFile> f = files->openForReading("r.jpg");
         return [f] { readAll(*f); };
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto call = r.prepare();
    proxy.blackHole(true);
    const auto begin = Steady::now();
    std::exception_ptr failure;
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    const auto took = Steady::now() - begin;
    proxy.blackHole(false);
    ASSERT_TRUE(failure) << "succeeded through a black hole";
    EXPECT_TRUE(isUnavailableError(failure)) << errorText(failure);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::milliseconds(1500));
    EXPECT_EQ(files->stat("r.jpg")->size, 3 << 20);
  }
}

TEST_F(SMBShareFileSystemPeerTest, AServerThatDiesEndsTheCallAtOnce) {
  put("r.jpg", randomBytes(3 << 20, 1));
  auto reading = fsys->openForReading("r.jpg");
  samba->kill();
  const auto begin = Steady::now();
  std::exception_ptr failure;
  try {
    readAll(*reading);
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_TRUE(isUnavailableError(failure)) << errorText(failure);
  EXPECT_LT(Steady::now() - begin, std::chrono::seconds(2));
  EXPECT_TRUE(isUnavailableError(std::make_exception_ptr(std::system_error(
      codeOf([&] { fsys->stat("r.jpg"); }), std::generic_category()))));

  samba->start();
  EXPECT_EQ(fsys->stat("r.jpg")->size, 3 << 20);
}

TEST_F(SMBShareFileSystemPeerTest, ClosingTheSessionEndsACallUnderWayAtOnce) {
  auto writing = fsys->createExclusive("w.partial");
  samba->pause();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    session->close();
  });
  const auto begin = Steady::now();
  const int code = codeOf([&] {
    writing->write(randomBytes(6 << 20, 2));
    writing->flush();
  });
  closer.join();
  samba->resume();
  EXPECT_NE(code, 0);
  EXPECT_LT(Steady::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(codeOf([&] { fsys->stat("x"); }), ENOTCONN);
}

}  // namespace
}  // namespace kv
