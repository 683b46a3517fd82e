// A photo folder full of damaged media, scanned and archived the way the
// application does it (the folder library reading metadata through its
// helper, the archive engine copying into a local destination): every file
// is archived whole, files exiv2 aborts or spins on cost their metadata
// only, are named once in the log and are read again only once they change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "archive/ArchiveEngine.h"
#include "archive/Catalog.h"
#include "photos/LazyPhotoSource.h"
#include "photos/PhotoKitSource.h"
#include "platform/linux/archive/LocalFolderFileSystem.h"
#include "platform/linux/photos/FolderLibraryTexts.h"
#include "platform/linux/photos/FolderPhotoLibrary.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/photos/DamagedMedia.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;

// The fixture writes every intact and damaged sample, plus the two files exiv2 aborts or spins on,
// into Pictures/Damaged before any test opens the library.
class DamagedMediaTest : public ::testing::Test {
 protected:
  DamagedMediaTest() {
    // The zone in force is saved, and local-time conversions in this process are pinned to UTC;
    // the destructor restores the saved zone.
    if (const char* tz = std::getenv("TZ")) savedZone_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    // The two sample groups are walked as one initializer list. Their order decides the order of
    // `samples`.
    for (auto&& group : {intactMedia(), damagedMedia()}) {
      for (const auto& s : group) samples.push_back(s);
    }
    samples.push_back(exiv2AbortingMkv());
    samples.push_back(exiv2SpinningAvi());
    // Every sample, sidecars included, is written under its own name. The tests count files
    // against samples.size().
    for (const auto& s : samples) writeText(pictures / "Damaged" / s.name, s.bytes);
  }
  ~DamagedMediaTest() override {
    // The library is released first, before the zone is put back.
    library.reset();
    // If TZ was unset at the start, savedZone_ is empty and TZ is removed again instead of being
    // left as UTC.
    if (savedZone_) setenv("TZ", savedZone_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

  // A library as after a start of the application.
  void open() {
    // Calling open() again drops the previous library, the way an application restart would. The
    // metadata cache file stays on disk between the two.
    library.reset();
    FolderLibraryOptions options;
    options.folder = std::make_shared<FixedLibraryFolder>(pictures);
    // The cache file sits under the temporary folder, so it survives open() calls; this is what
    // lets the restart check expect zero reads.
    options.cacheFile = temp.path() / "support" / std::string(MetadataCache::fileName);
    options.log = KVLog::make(log, KVLog::photokit);
    options.metadataReader = fs::path(KELVANE_METADATA_READER_PATH);
    // This bound ends the reader on the file it spins on; the "unreadable" log line then names
    // that file.
    options.metadataTimeBudget = std::chrono::seconds(2);
    options.settleTime = std::chrono::milliseconds(0);  // the files were just written
    library = std::make_shared<FolderPhotoLibrary>(options);
  }

  // The files named in "could not read the metadata" lines, one entry per line.
  std::multiset<std::string> namedUnreadable() const {
    // Each log line counts once, so a file named at two scans appears twice in the result.
    std::multiset<std::string> out;
    for (const auto& e : log->entries()) {
      if (e.format != folder_text::kMetadataUnreadable) continue;
      // The first argument carries a path. Only its file name is kept, so it compares directly
      // with the sample names.
      out.insert(fs::path(e.args.at(0).text).filename().string());
    }
    return out;
  }

  // Declared before `pictures`, because that member's initializer reads temp.path(); members are
  // initialized in declaration order.
  TemporaryFolder temp{"kelvane-damaged-media"};
  fs::path pictures = temp.path() / "Pictures";
  std::vector<MediaSample> samples;
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  std::shared_ptr<FolderPhotoLibrary> library;

 private:
  // Empty when TZ was not set when the fixture was built.
  std::optional<std::string> savedZone_;
};

TEST_F(DamagedMediaTest, EveryFileIsArchivedWholeAndNoReadBringsTheScanDown) {
  open();
  TestLoop loop;
  auto lib = library;
  // The lazy source gets the library through a factory that returns the one already opened.
  auto source = std::make_shared<LazyPhotoSource>([lib] { return lib; }, KVLog::make(log, KVLog::photokit));
  auto catalog =
      loop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(loop.executor()); });
  const fs::path destination = temp.path() / "NAS";
  fs::create_directories(destination);
  ArchiveEngineServices services;
  services.executor = loop.executor();
  services.clock = std::make_shared<ManualClock>();
  services.log = KVLog::make(log, KVLog::archive);
  services.spoolDirectory = temp.path() / "spool";
  auto engine = ArchiveEngine::make(source, nullptr, catalog, std::make_shared<LocalFolderFileSystem>(destination),
                                    ArchiveEngineOptions{}, services);
  // The whole sync is bounded at 120 seconds, so a read that hangs fails the test instead of
  // stalling it.
  const auto summary = loop.run(
      [engine]() -> Async<RunSummary> { co_return co_await engine->sync(RunTrigger::manual, nullptr); },
      std::chrono::seconds(120));

  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  // Contents are compared as multisets. File names and paths therefore do not matter, but
  // duplicate contents do. Sidecars are left out on both sides.
  std::multiset<std::vector<std::uint8_t>> archived, media;
  for (const auto& e : fs::recursive_directory_iterator(destination)) {
    if (e.is_regular_file() && e.path().extension() != ".xmp") archived.insert(readBytes(e.path()));
  }
  for (const auto& s : samples) {
    if (!s.name.ends_with(".xmp")) media.insert(std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.end()));
  }
  EXPECT_EQ(archived.size(), media.size()) << "every photo and video, each its own asset";
  EXPECT_TRUE(archived == media) << "byte for byte";

  const auto unreadable = namedUnreadable();
  EXPECT_EQ(unreadable.count(exiv2AbortingMkv().name), 1u);
  EXPECT_EQ(unreadable.count(exiv2SpinningAvi().name), 1u);
  // Beyond the two known files, every file the log names must be named exactly once.
  for (const auto& name : std::set<std::string>(unreadable.begin(), unreadable.end())) {
    EXPECT_EQ(unreadable.count(name), 1u) << name << " is named once";
  }
}

TEST_F(DamagedMediaTest, IntactFilesAmongThemKeepTheirMetadata) {
  open();
  auto source = PhotoKitSource::make(library, KVLog::make(log, KVLog::photokit));
  TestLoop loop;
  const auto records = loop.run([source]() -> Async<std::vector<AssetRecord>> { co_return co_await source->assets(); });
  std::map<std::string, AssetRecord> byName;
  // Records are keyed by their original file name; a later record with the same name would replace
  // an earlier one.
  for (const auto& r : records) byName[r.originalFilename] = r;
  struct Case {
    std::string file;
    // When empty, the creation time must match the file's modification time to within one second.
    std::optional<double> createdAt;  // else the file's time
    std::int64_t width, height;
    std::optional<double> duration;
  };
  // The expected creation time, in Unix seconds, for the samples that carry one.
  const double noon = 1714566896.0;
  const std::vector<Case> cases{
      {"jpeg-intact.jpg", noon, 48, 32, std::nullopt},  {"tiff-intact.tif", noon, 48, 32, std::nullopt},
      {"dng-intact.dng", noon, 48, 32, std::nullopt},   {"heic-intact.heic", std::nullopt, 48, 32, std::nullopt},
      {"mov-intact.mov", noon, 1920, 1080, 4.5},        {"mp4-intact.mp4", noon, 1920, 1080, 4.5},
      {"mkv-intact.mkv", std::nullopt, 1920, 1080, 4.5}, {"avi-intact.avi", std::nullopt, 1920, 1080, 4.499},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(byName.contains(c.file));
    const auto& r = byName[c.file];
    struct stat st {};
    ASSERT_EQ(::stat((pictures / "Damaged" / c.file).c_str(), &st), 0);
    // The modification time is built from seconds and nanoseconds, so it can be compared within
    // the one-second tolerance.
    const double fileTime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (c.createdAt) {
      // This is exact equality, so the read time must match to the last bit.
      EXPECT_EQ(toUnixSeconds(r.createdAt), *c.createdAt);
    } else {
      EXPECT_NEAR(toUnixSeconds(r.createdAt), fileTime, 1.0);
    }
    EXPECT_EQ(r.pixelWidth, c.width);
    EXPECT_EQ(r.pixelHeight, c.height);
    EXPECT_EQ(r.durationSeconds, c.duration);
  }
  // The scan counts every file it saw, .xmp sidecars included, so the total equals every sample
  // written.
  EXPECT_EQ(library->lastScan()->statistics.files, samples.size()) << "the sidecars too";
}

TEST_F(DamagedMediaTest, AFileTheReaderDiesOnIsReadAgainOnlyOnceItChanges) {
  open();
  const auto first = library->rescan();
  // The first scan reads every sample, including the ones the reader fails on.
  EXPECT_EQ(first->statistics.filesRead, samples.size());
  const auto named = namedUnreadable();
  ASSERT_EQ(named.count(exiv2AbortingMkv().name), 1u);

  // Nothing has changed, so the second scan reads no file, not even the one that failed.
  EXPECT_EQ(library->rescan()->statistics.filesRead, 0u) << "the next scan";
  // The reopened library starts from the cache file written before, so it too reads nothing.
  open();
  EXPECT_EQ(library->rescan()->statistics.filesRead, 0u) << "after a restart";
  // No new log line names any file, so each unreadable file stays named only once.
  EXPECT_EQ(namedUnreadable(), named) << "named once, not at every scan";

  // Changed (the same damage, one byte longer): read, and named, again.
  writeText(pictures / "Damaged" / exiv2AbortingMkv().name, exiv2AbortingMkv().bytes + std::string(1, '\0'));
  // Only the file whose bytes changed is read again.
  EXPECT_EQ(library->rescan()->statistics.filesRead, 1u);
  // Its second failure adds a second log line for it.
  EXPECT_EQ(namedUnreadable().count(exiv2AbortingMkv().name), 2u);
}

}  // namespace
}  // namespace kv
