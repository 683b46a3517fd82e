// Two syncs of a photo folder into a real smbd on 127.0.0.1, with what a
// folder does between them: a file half written at the first sync (its
// writer stalled) and finished after it, a file still being written at the
// first sync, a file added with an older time (cp -p), a folder renamed with
// a new file put in it, and metadata rewritten with the file's time kept.
// After the second sync the share holds every file's final bytes at the name
// the catalog gives it, the half-written copy is not the current one, and no
// file the first sync wrote was overwritten.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "archive/ArchiveEngine.h"
#include "archive/Catalog.h"
#include "archive/Sha256.h"
#include "photos/LazyPhotoSource.h"
#include "photos/PhotosScriptMetadataSource.h"
#include "platform/linux/naslink/SMBShareFileSystem.h"
#include "platform/linux/photos/FolderPhotoLibrary.h"
#include "platform/linux/photos/FolderScriptRunner.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;

std::string digestOf(const std::vector<std::uint8_t>& bytes) {
  Sha256 sha;
  sha.update(std::span<const std::uint8_t>(bytes));
  return sha.finishHex();
}

std::string textOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below a folder, by relative path, with its digest.
std::map<std::string, std::string> digestsBelow(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).generic_string()] = digestOf(readBytes(e.path()));
  }
  return out;
}

void keepTime(const fs::path& file, const std::function<void()>& change) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  change();
  setModified(file, static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

TEST(FolderShareSyncPeerTest, ASecondSyncArchivesEveryFileAsItEndedAndOverwritesNothing) {
  KV_REQUIRE_SAMBA_PEER();
  TemporaryFolder temp("kelvane-folder-share");
  const fs::path pictures = temp.path() / "Pictures";
  SambaPeer samba;
  auto session = SMBSession::make(SMBURL{"127.0.0.1", static_cast<std::uint16_t>(samba.port()), samba.share()},
                                  samba.user(), samba.password(), SMBSession::Options{std::chrono::seconds(10)});
  SMBShareFileSystem(session, "").makeFolders("Photos");
  auto share = std::make_shared<SMBShareFileSystem>(session, "Photos");
  const fs::path onServer = samba.shareFolder() / "Photos";

  // The library before the first sync.
  writeStill(pictures / "Trip/IMG_1.JPG", StillFile{.dateTimeOriginal = "2024:05:01 10:00:00"});
  writeStill(pictures / "Trip/IMG_2.JPG", StillFile{.dateTimeOriginal = "2024:05:01 11:00:00", .title = "Old title"});
  writeStill(pictures / "Home/IMG_3.JPG", StillFile{.dateTimeOriginal = "2024:05:02 09:00:00"});
  // A copy whose writer stalled half way: taken as it is (nothing tells).
  StillFile large{.dateTimeOriginal = "2024:05:03 08:00:00", .caption = std::string(60'000, 'c')};
  writeStill(temp.path() / "full/IMG_4.JPG", large);
  const auto full = readBytes(temp.path() / "full/IMG_4.JPG");
  {
    std::ofstream half(pictures / "Home/IMG_4.JPG", std::ios::binary);
    half.write(reinterpret_cast<const char*>(full.data()), static_cast<std::streamsize>(full.size() / 2));
  }
  // A copy still going on while the first sync looks.
  writeStill(pictures / "Home/IMG_5.JPG", StillFile{.dateTimeOriginal = "2024:05:03 09:00:00"});
  bool writing = true;

  TestLoop loop;
  struct ScriptsFinishFirst {
    ~ScriptsFinishFirst() { PhotosScriptMetadataSource::waitForScripts(); }
  } scriptsFinishFirst;
  auto log = std::make_shared<CapturingLog>();
  FolderLibraryOptions options;
  options.folder = std::make_shared<FixedLibraryFolder>(pictures);
  options.cacheFile = temp.path() / "support" / std::string(MetadataCache::fileName);
  options.log = KVLog::make(log, KVLog::photokit);
  options.metadataReader = fs::path(KELVANE_METADATA_READER_PATH);
  // Every file the test writes counts as just written; the writer of
  // IMG_5.JPG is still at it when the first sync looks again.
  options.settleTime = std::chrono::minutes(1);
  options.secondLookWait = std::chrono::milliseconds(0);
  options.beforeSecondLook = [&] {
    if (writing) {
      std::ofstream(pictures / "Home/IMG_5.JPG", std::ios::binary | std::ios::app) << "more";
    }
  };
  auto library = std::make_shared<FolderPhotoLibrary>(options);
  auto source = std::make_shared<LazyPhotoSource>([library] { return library; }, KVLog::make(log, KVLog::photokit));
  auto metadata = std::make_shared<PhotosScriptMetadataSource>(std::make_shared<FolderScriptRunner>(library),
                                                               KVLog::make(log, KVLog::photosMetadata));
  auto catalog =
      loop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(loop.executor()); });
  ArchiveEngineServices services;
  services.executor = loop.executor();
  services.clock = std::make_shared<ManualClock>(fromUnixSeconds(1'800'000'000.0));
  services.log = KVLog::make(log, KVLog::archive);
  services.spoolDirectory = temp.path() / "spool";
  auto sync = [&] {
    auto engine = ArchiveEngine::make(source, metadata, catalog, share, ArchiveEngineOptions{}, services);
    return loop.run([engine]() -> Async<RunSummary> { co_return co_await engine->sync(RunTrigger::manual, nullptr); },
                    std::chrono::seconds(120));
  };
  auto logText = [&] {
    std::string lines;
    for (const auto& l : log->lines()) lines += l + "\n";
    return lines;
  };

  const RunSummary first = sync();
  EXPECT_EQ(first.outcome, RunOutcome::complete) << logText();
  EXPECT_EQ(first.filesStillBeingWritten, 1);
  const auto afterFirst = digestsBelow(onServer);
  const std::string halfDigest = digestOf(readBytes(pictures / "Home/IMG_4.JPG"));

  // Between the syncs.
  writing = false;
  {
    std::ofstream rest(pictures / "Home/IMG_4.JPG", std::ios::binary | std::ios::app);
    rest.write(reinterpret_cast<const char*>(full.data() + full.size() / 2),
               static_cast<std::streamsize>(full.size() - full.size() / 2));
  }
  writeStill(pictures / "Home/IMG_6.JPG", StillFile{.dateTimeOriginal = "2024:05:04 09:00:00"});
  setModified(pictures / "Home/IMG_6.JPG", 1'500'000'000.0);  // an older time than anything synced
  fs::rename(pictures / "Trip", pictures / "Trip 2024");
  writeStill(pictures / "Trip 2024/IMG_7.JPG", StillFile{.dateTimeOriginal = "2024:05:01 12:00:00"});
  keepTime(pictures / "Trip 2024/IMG_2.JPG", [&] {
    writeStill(pictures / "Trip 2024/IMG_2.JPG",
               StillFile{.dateTimeOriginal = "2024:05:01 11:00:00", .title = "New title"});
  });
  library->rescan();

  const RunSummary second = sync();
  EXPECT_EQ(second.outcome, RunOutcome::complete) << logText();
  EXPECT_EQ(second.filesStillBeingWritten, 0);
  const auto afterSecond = digestsBelow(onServer);

  // Nothing the first sync wrote was overwritten or removed.
  for (const auto& [path, digest] : afterFirst) {
    ASSERT_TRUE(afterSecond.contains(path)) << path << " is gone";
    if (!path.ends_with(".xmp")) EXPECT_EQ(afterSecond.at(path), digest) << path << " was overwritten";
  }

  // Every library file's final bytes are at the name the catalog gives it.
  const auto rows = loop.run([catalog]() -> Async<std::vector<ResourceRow>> { co_return co_await catalog->verifiedResources(); });
  std::map<std::string, std::string> current;  // digest -> path on the share
  for (const auto& r : rows) current[*r.sha256] = r.relativePath;
  for (const char* file : {"Trip 2024/IMG_1.JPG", "Trip 2024/IMG_2.JPG", "Home/IMG_3.JPG", "Home/IMG_4.JPG",
                           "Home/IMG_5.JPG", "Home/IMG_6.JPG", "Trip 2024/IMG_7.JPG"}) {
    const std::string digest = digestOf(readBytes(pictures / file));
    ASSERT_TRUE(current.contains(digest)) << file << " is not archived as it is now";
    EXPECT_EQ(afterSecond.at(current.at(digest)), digest) << file;
  }
  EXPECT_EQ(rows.size(), 7u) << "one current copy per file";
  // The half-written copy stays on the share, but not as the current one.
  EXPECT_FALSE(current.contains(halfDigest));
  bool halfKept = false;
  for (const auto& [path, digest] : afterSecond) halfKept = halfKept || digest == halfDigest;
  EXPECT_TRUE(halfKept);

  // The rewritten metadata reached the sidecar of the current copy.
  const std::string rewritten = current.at(digestOf(readBytes(pictures / "Trip 2024/IMG_2.JPG")));
  EXPECT_NE(textOf(onServer / (rewritten + ".xmp")).find("New title"), std::string::npos);
  // The renamed folder is the album now.
  EXPECT_NE(textOf(onServer / (current.at(digestOf(readBytes(pictures / "Trip 2024/IMG_1.JPG"))) + ".xmp"))
                .find("Trip 2024"),
            std::string::npos);

  session->close();
}

}  // namespace
}  // namespace kv
