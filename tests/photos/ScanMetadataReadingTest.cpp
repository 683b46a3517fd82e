// What a scan of the photo folder makes of each answer of the metadata
// reader (kept, kept as unreadable and named once, or read again at the next
// scan), and that it saves what it read as it goes, so that a scan killed
// half-way resumes where it was.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/linux/photos/FolderLibraryTexts.h"
#include "platform/linux/photos/FolderScan.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;
using Outcome = FileMetadataRead::Outcome;

// A reader double: answers by file name and counts what it was asked.
class ScriptedReader {
 public:
  explicit ScriptedReader(std::function<FileMetadataRead(const std::string&)> answer) : answer_(std::move(answer)) {}

  MetadataReadFunction function() {
    return [this](const fs::path& file, MediaFileKind) {
      const std::string name = file.filename().string();
      {
        std::lock_guard lock(mutex_);
        ++reads_[name];
      }
      return answer_(name);
    };
  }
  int reads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = reads_.find(name);
    return it == reads_.end() ? 0 : it->second;
  }
  int total() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [_, count] : reads_) n += count;
    return n;
  }

 private:
  std::function<FileMetadataRead(const std::string&)> answer_;
  mutable std::mutex mutex_;
  std::map<std::string, int> reads_;
};

class ScanMetadataReadingTest : public ::testing::Test {
 protected:
  ScanMetadataReadingTest() { fs::create_directories(root); }

  // One scan with a cache loaded from its file, as after a restart when
  // `restart` is set, else with the cache of the last scan.
  std::shared_ptr<FolderSnapshot> scan(ScriptedReader& reader, bool restart = false) {
    if (restart || !cache) cache = std::make_unique<MetadataCache>(cacheFile, KVLog::make(log, KVLog::photokit));
    FolderScanSettings settings;
    settings.log = KVLog::make(log, KVLog::photokit);
    settings.settleTime = std::chrono::milliseconds(0);  // the files were just written
    settings.readMetadata = reader.function();
    return scanFolder(root, *cache, settings);
  }

  std::size_t lines(std::string_view format) const {
    std::size_t n = 0;
    for (const auto& e : log->entries()) n += e.format == format;
    return n;
  }

  TemporaryFolder temp{"kelvane-scan-reading"};
  fs::path root = temp.path() / "Pictures";
  fs::path cacheFile = temp.path() / "support" / "PhotoFolderMetadata.sqlite";
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  std::unique_ptr<MetadataCache> cache;
};

TEST_F(ScanMetadataReadingTest, WhatAScanKeepsDependsOnWhyAReadFailed) {
  FileMetadata titled;
  titled.title = "Harbour";
  struct Case {
    const char* name;
    FileMetadataRead answer;
    bool readAgain;           // at the next scan and after a restart
    std::string_view logged;  // the line of each scan that reads it
  };
  const std::vector<Case> cases{
      {"read", FileMetadataRead::readAs(titled), false, {}},
      {"unreadable", FileMetadataRead::unreadableBecause("the reader crashed (SIGABRT)"), false,
       folder_text::kMetadataUnreadable},
      {"not opened", FileMetadataRead::notOpenedBecause(EMFILE), true, folder_text::kMetadataNotOpened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(cacheFile.parent_path());
    cache.reset();
    log->clear();
    writeText(root / "IMG_1.JPG", "not really a photo");
    setModified(root / "IMG_1.JPG", 1600000000.0);
    ScriptedReader reader([&](const std::string&) { return c.answer; });

    const auto first = scan(reader);
    ASSERT_EQ(first->content->assets->size(), 1u) << "listed whatever its metadata";
    const auto& asset = first->content->assets->front();
    EXPECT_EQ(toUnixSeconds(*asset.creationDate), 1600000000.0) << "no date read: the file's time";
    EXPECT_EQ(first->content->info.front().title, c.answer.outcome == Outcome::read ? titled.title : std::nullopt);
    const std::size_t expectedLines = c.logged.empty() ? 0 : 1;
    EXPECT_EQ(c.logged.empty() ? 0 : lines(c.logged), expectedLines);
    if (c.answer.outcome == Outcome::unreadable) {
      const auto entries = log->entries();
      const auto entry = *std::find_if(entries.begin(), entries.end(), [](const CapturedLogEntry& e) {
        return e.format == folder_text::kMetadataUnreadable;
      });
      EXPECT_NE(entry.message.find("<private>"), std::string::npos) << "the file name is private";
      EXPECT_NE(entry.revealedMessage.find("IMG_1.JPG"), std::string::npos);
      EXPECT_NE(entry.message.find("SIGABRT"), std::string::npos) << "the reason is not";
    }

    scan(reader);
    scan(reader, /*restart=*/true);
    const int again = c.readAgain ? 3 : 1;
    EXPECT_EQ(reader.reads("IMG_1.JPG"), again);
    EXPECT_EQ(c.logged.empty() ? 0 : lines(c.logged), expectedLines * again) << "named once per read";

    // Changed: read again, whatever came of the last read.
    writeText(root / "IMG_1.JPG", "not really a photo, changed");
    scan(reader);
    EXPECT_EQ(reader.reads("IMG_1.JPG"), again + 1);
  }
}

// How many files the cache file holds (another connection, as a later start
// of the application would open it).
int savedFiles(const fs::path& file) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM files", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

TEST_F(ScanMetadataReadingTest, AScanKilledHalfWayResumesWhereItWas) {
  constexpr int kFiles = 60;
  constexpr int kKilledAt = 36;  // the read that never returns
  struct Case {
    const char* name;
    std::size_t everyFiles;
    std::chrono::milliseconds every;
  };
  const std::vector<Case> cases{
      {"saved every ten files", 10, std::chrono::hours(1)},
      {"saved every moment", 1'000'000, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(cacheFile.parent_path());
    cache.reset();
    for (int i = 0; i < kFiles; ++i) writeText(root / ("IMG_" + std::to_string(1000 + i) + ".JPG"), "x");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The scan, killed by its reader: before dying, the reader waits for
      // the files read so far to reach the cache file (it never will if the
      // scan saves only at its end).
      int reads = 0;
      MetadataCache childCache(cacheFile, Logger());
      FolderScanSettings settings;
      settings.metadataThreads = 1;
      settings.settleTime = std::chrono::milliseconds(0);
      settings.saveEveryFiles = c.everyFiles;
      settings.saveEvery = c.every;
      settings.readMetadata = [&](const fs::path& file, MediaFileKind) {
        if (++reads == kKilledAt) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (savedFiles(cacheFile) < 30 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          ::_exit(0);
        }
        FileMetadata m;
        m.title = file.filename().string();
        return FileMetadataRead::readAs(m);
      };
      scanFolder(root, childCache, settings);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ScriptedReader reader([](const std::string& name) {
      FileMetadata m;
      m.title = name;
      return FileMetadataRead::readAs(m);
    });
    const auto resumed = scan(reader, /*restart=*/true);
    EXPECT_LE(reader.total(), kFiles - 30) << "what was read before the kill is not read again";
    EXPECT_GE(reader.total(), kFiles - kKilledAt + 1) << "what was not read is";
    ASSERT_EQ(resumed->content->info.size(), static_cast<std::size_t>(kFiles));
    for (const auto& info : resumed->content->info) {
      EXPECT_EQ(info.title, info.resources.front().name) << "each file's own metadata";
    }
  }
}

}  // namespace
}  // namespace kv
