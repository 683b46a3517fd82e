// A sync of a generated folder library into a temporary destination, the
// way the application wires it: the lazy photo source over the folder
// library, the metadata script source over the Linux script runner, the
// archive engine. The archive must be complete and its sidecars must carry
// the titles and keywords written into the photos (read back by exiftool).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "archive/ArchiveEngine.h"
#include "archive/Catalog.h"
#include "photos/LazyPhotoSource.h"
#include "photos/PhotosScriptMetadataSource.h"
#include "platform/linux/archive/LocalFolderFileSystem.h"
#include "platform/linux/photos/FolderPhotoLibrary.h"
#include "platform/linux/photos/FolderScriptRunner.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;

// The one place that builds an engine for a destination folder.
std::shared_ptr<ArchiveEngine> engineFor(std::shared_ptr<PhotoSource> source,
                                         std::shared_ptr<PhotosMetadataSource> metadata,
                                         std::shared_ptr<Catalog> catalog, const fs::path& destination,
                                         ArchiveEngineServices services) {
  // The engine always gets default ArchiveEngineOptions and a LocalFolderFileSystem rooted at the
  // destination; the executor, clock, log and spool folder all arrive through the services the
  // test fills in.
  return ArchiveEngine::make(std::move(source), std::move(metadata), std::move(catalog),
                             std::make_shared<LocalFolderFileSystem>(destination), ArchiveEngineOptions{},
                             std::move(services));
}

// Runs a shell command and collects its standard output. A non-zero exit records a non-fatal
// failure showing the command and its output, but the output is still returned so the caller can
// go on parsing it.
std::string run(const std::string& command) {
  // If popen fails, the pipe is null, the read loop is skipped and the status is set to -1, so the
  // exit check below fails instead of reading from a null stream.
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe && !feof(pipe)) output.append(buffer, fread(buffer, 1, sizeof buffer, pipe));
  // pclose yields the child's wait status, which WIFEXITED and WEXITSTATUS decode.
  const int status = pipe ? pclose(pipe) : -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
  return output;
}

// Turns a JSON tag value into a list of strings so a tag given as one string or as an array
// compares the same way: "sea" gives {"sea"} and ["sea","sun"] gives {"sea","sun"}. Non-string
// array elements become their JSON text; null, numbers and objects give an empty list.
std::vector<std::string> strings(const nlohmann::json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& v : value) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

TEST(EndToEndSyncTest, AFolderLibraryBecomesACompleteArchiveWithItsTexts) {
  // Everything after the archive checks reads the sidecars through exiftool, so the test stops
  // here if it cannot be run.
  ASSERT_EQ(std::system("exiftool -ver >/dev/null 2>&1"), 0) << "exiftool is missing (libimage-exiftool-perl)";
  TemporaryFolder temp("kelvane-e2e");
  const fs::path pictures = temp.path() / "Pictures";
  const fs::path destination = temp.path() / "NAS" / "Photos";
  fs::create_directories(destination);

  // IMG_1.JPG and IMG_1 (1).MOV share a content identifier despite their different names, so they
  // are expected to form one asset. With IMG_2, the DSC_1 JPEG/NEF pair and clip.mov, that gives
  // the 4 assets from 6 files checked below.
  writeStill(pictures / "Trips/IMG_1.JPG",
             StillFile{.dateTimeOriginal = "2024:05:01 12:34:56", .offset = "+02:00",
                       .contentIdentifier = "C0FFEE00-1111-4222-8333-444455556666", .rating = 5, .title = "Beach",
                       .caption = "At sunset", .keywords = {"sea", "sun"}});
  writeMovie(pictures / "Trips/IMG_1 (1).MOV", MovieFile{.contentIdentifier = "C0FFEE00-1111-4222-8333-444455556666"});
  writeStill(pictures / "Trips/IMG_2.JPG", StillFile{.dateTimeOriginal = "2024:05:02 09:00:00"});
  // IMG_2's title and keyword come only from its sidecar, not from the photo itself.
  writeSidecar(pictures / "Trips/IMG_2.JPG.xmp", SidecarFile{.title = "Harbour", .keywords = {"boats"}});
  // The keyword is stored as a single Latin-1 byte sequence; the end of the test expects its
  // two-byte UTF-8 form.
  writeStill(pictures / "Camera/DSC_1.JPG", StillFile{.iptcKeywords = {"M\xFC" "hle"}});
  writeStill(pictures / "Camera/DSC_1.NEF");
  writeMovie(pictures / "Camera/clip.mov", MovieFile{.headerCreated = 1'700'000'000.0});

  TestLoop loop;
  // Declared after the loop, so it is destroyed before it: pending metadata scripts are waited for
  // while the loop still exists.
  struct ScriptsFinishFirst {
    ~ScriptsFinishFirst() { PhotosScriptMetadataSource::waitForScripts(); }  // the loop ends after them
  } scriptsFinishFirst;
  auto log = std::make_shared<CapturingLog>();
  FolderLibraryOptions options;
  options.folder = std::make_shared<FixedLibraryFolder>(pictures);
  // The cache file lives outside the Pictures folder, so it is never scanned as part of the
  // library.
  options.cacheFile = temp.path() / "support" / std::string(MetadataCache::fileName);
  options.log = KVLog::make(log, KVLog::photokit);
  options.metadataReader = fs::path(KELVANE_METADATA_READER_PATH);
  auto library = std::make_shared<FolderPhotoLibrary>(options);
  // The lazy source and the script runner are given the same library, so photos and their texts
  // come from one scan.
  auto source = std::make_shared<LazyPhotoSource>([library] { return library; }, KVLog::make(log, KVLog::photokit));
  auto metadata = std::make_shared<PhotosScriptMetadataSource>(std::make_shared<FolderScriptRunner>(library),
                                                               KVLog::make(log, KVLog::photosMetadata));
  // The catalog is kept in memory on the loop's executor; its totals are read back through the
  // same loop below.
  auto catalog = loop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(loop.executor()); });

  ArchiveEngineServices services;
  services.executor = loop.executor();
  services.clock = std::make_shared<ManualClock>();
  services.log = KVLog::make(log, KVLog::archive);
  services.spoolDirectory = temp.path() / "spool";
  auto engine = engineFor(source, metadata, catalog, destination, services);
  // A manual sync, allowed up to 60 seconds of loop time before loop.run gives up.
  const auto summary = loop.run([engine]() -> Async<RunSummary> { co_return co_await engine->sync(RunTrigger::manual, nullptr); },
                                std::chrono::seconds(60));

  // On failure, every captured log line is printed to show why the run did not complete.
  EXPECT_EQ(summary.outcome, RunOutcome::complete) << [&] {
    std::string lines;
    for (const auto& l : log->lines()) lines += l + "\n";
    return lines;
  }();
  // Assets, not files: the live pair and the JPEG/RAW pair each count once.
  EXPECT_EQ(summary.assetsSeen, 4);
  const auto totals = loop.run([catalog]() -> Async<ArchiveTotals> { co_return co_await catalog->totals(); });
  EXPECT_EQ(totals.resourcesPending, 0);
  EXPECT_EQ(totals.resourcesFailed, 0);
  EXPECT_EQ(totals.assetsFullyVerified, 4);

  // Every file of the library was copied, byte for byte.
  std::map<std::string, std::vector<std::uint8_t>> copies;
  // Files are split into .xmp sidecars and copies. Copies are keyed by file name only, so two
  // copies with the same name would collapse into one; the size check at the end catches that.
  std::vector<fs::path> sidecars;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().extension() == ".xmp") {
      sidecars.push_back(entry.path());
    } else {
      copies[entry.path().filename().string()] = readBytes(entry.path());
    }
  }
  // Only contents are compared, not archive names or layout: the multiset of copied bytes must
  // equal the multiset of the six library files.
  std::multiset<std::vector<std::uint8_t>> archived, library_;
  for (const auto& [_, bytes] : copies) archived.insert(bytes);
  for (const char* file : {"Trips/IMG_1.JPG", "Trips/IMG_1 (1).MOV", "Trips/IMG_2.JPG", "Camera/DSC_1.JPG", "Camera/DSC_1.NEF",
                           "Camera/clip.mov"}) {
    library_.insert(readBytes(pictures / file));
  }
  EXPECT_EQ(archived, library_);
  EXPECT_EQ(copies.size(), 6u);

  // The sidecars say what the photos said, as another tool reads them.
  ASSERT_EQ(sidecars.size(), 4u);
  // -j gives JSON output, -struct keeps structured tags whole and -XMP:all limits the output to
  // XMP tags; each path is single-quoted for the shell.
  std::string command = "exiftool -q -j -struct -XMP:all";
  for (const auto& s : sidecars) command += " '" + s.string() + "'";
  const auto tags = nlohmann::json::parse(run(command));
  std::map<std::string, nlohmann::json> byTitle;
  // Sidecars without a Title all land under "(none)" and overwrite one another; only the titled
  // ones are looked up by name.
  for (const auto& t : tags) byTitle[t.value("Title", std::string("(none)"))] = t;
  ASSERT_TRUE(byTitle.contains("Beach")) << tags.dump(1);
  EXPECT_EQ(byTitle["Beach"].value("Description", std::string()), "At sunset");
  EXPECT_EQ(strings(byTitle["Beach"]["Subject"]), (std::vector<std::string>{"sea", "sun"}));
  EXPECT_EQ(byTitle["Beach"]["Rating"], 5);
  // The album comes from the folder the photo sits in, Trips.
  EXPECT_EQ(strings(byTitle["Beach"]["HierarchicalSubject"]), std::vector<std::string>{"Albums|Trips"});
  ASSERT_TRUE(byTitle.contains("Harbour"));
  EXPECT_EQ(strings(byTitle["Harbour"]["Subject"]), std::vector<std::string>{"boats"});
  // The DSC_1 sidecar has no title to look it up by, so every sidecar's Subject is searched for
  // the converted keyword.
  bool mill = false;
  for (const auto& t : tags) {
    mill = mill || strings(t.value("Subject", nlohmann::json())) == std::vector<std::string>{"M\xC3\xBChle"};
  }
  EXPECT_TRUE(mill) << "the Latin-1 IPTC keyword arrives as UTF-8";
}

}  // namespace
}  // namespace kv
