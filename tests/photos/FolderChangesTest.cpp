// What the folder library promises while the folder changes under it: files
// still being written are not taken half-written, assets keep their
// identifiers when files join, leave or move, modification dates move with
// the files, a resource's bytes are only ever the version the scan listed, a
// folder that cannot be read keeps its assets, and paths longer than the
// system takes in one call work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <thread>

#include "platform/linux/photos/FolderFileErrors.h"
#include "tests/photos/FolderLibraryTestSupport.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;

void append(const fs::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << std::string(bytes, 'x');
}

const LibraryAsset* assetWithPrimary(const FolderSnapshot& s, const std::string& name) {
  const auto& c = *s.content;
  for (std::size_t i = 0; i < c.assets->size(); ++i) {
    if (c.info[i].resources.front().name == name) return &(*c.assets)[i];
  }
  return nullptr;
}

// Runs `f` on a thread whose file accesses are checked as another user's
// when this process is root (root reads every folder, whatever its mode).
template <class F>
void asAnotherUser(F f) {
  std::thread t([&] {
    if (::geteuid() == 0) ::setfsuid(65534);
    f();
  });
  t.join();
}

class FolderChangesTest : public FolderLibraryTest {};

TEST_F(FolderChangesTest, AFileStillBeingWrittenIsLeftForALaterScan) {
  writeStill(root / "IMG_0.JPG");
  writeStill(root / "IMG_1.JPG");
  bool writing = true;
  open([&](FolderLibraryOptions& o) {
    // Every file the test writes counts as just written, however slow the
    // machine, and is looked at again at once.
    o.settleTime = std::chrono::minutes(1);
    o.secondLookWait = std::chrono::milliseconds(0);
    // The writer of IMG_1.JPG is still at it when the scan looks again.
    o.beforeSecondLook = [&] {
      if (writing) append(root / "IMG_1.JPG", 10);
    };
  });
  const auto first = library->rescan();
  EXPECT_EQ(first->statistics.stillBeingWritten, 1u);
  EXPECT_TRUE(assetWithPrimary(*first, "IMG_0.JPG")) << "a file that did not change again is taken";
  EXPECT_FALSE(assetWithPrimary(*first, "IMG_1.JPG")) << "never seen finished: left out";
  EXPECT_TRUE(log->contains("still being written"));

  writing = false;
  const auto second = library->rescan();
  EXPECT_EQ(second->statistics.stillBeingWritten, 0u);
  ASSERT_TRUE(assetWithPrimary(*second, "IMG_1.JPG"));
  const auto id = AssetID{assetWithPrimary(*second, "IMG_1.JPG")->localIdentifier};
  const auto before = records();

  // Rewritten in place, and still being written at the next scan: the asset
  // stays as the last scan saw it, and its bytes are not handed out as that
  // version.
  writing = true;
  writeStill(root / "IMG_1.JPG", StillFile{.title = "rewritten"});
  const auto third = library->rescan();
  EXPECT_EQ(third->statistics.stillBeingWritten, 1u);
  EXPECT_EQ(assetWithPrimary(*third, "IMG_1.JPG")->modificationDate,
            assetWithPrimary(*second, "IMG_1.JPG")->modificationDate);
  const auto resources = resourcesOf(id);
  const auto d = drain(source->data(resources.at(0), false));
  ASSERT_TRUE(d.error);
  EXPECT_THAT(zovarError(d.error).text(), ::testing::HasSubstr("changed since the photo folder was looked at"));

  writing = false;
  library->rescan();
  const auto after = records();
  EXPECT_NE(named(after, "IMG_1.JPG").modifiedAt, named(before, "IMG_1.JPG").modifiedAt);
  EXPECT_EQ(library->textsOf({id.raw.substr(0, 36)})[0]->title, "rewritten");
  EXPECT_EQ(drain(source->data(resourcesOf(id).at(0), false)).bytes, readBytes(root / "IMG_1.JPG"));
}

// Each case: the files before, then a restart and a change; the asset named
// by `after` must have the identifier the asset named by `before` had.
TEST_F(FolderChangesTest, AssetsKeepTheirIdentifiersWhenFilesJoinLeaveOrMove) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> change;
    const char* beforeName;  // path of the asset's primary file before
    const char* afterName;   // and after
  };
  const std::string idA = "A1111111-2222-4333-8444-555555555555";
  const std::string idB = "B1111111-2222-4333-8444-555555555555";
  const std::vector<Case> cases = {
      {"a JPEG joins a lone RAW", [](const fs::path& r) { writeStill(r / "x.NEF"); },
       [](const fs::path& r) { writeStill(r / "x.JPG"); }, "x.NEF", "x.JPG"},
      {"a still joins a lone video", [](const fs::path& r) { writeMovie(r / "x.MOV"); },
       [](const fs::path& r) { writeStill(r / "x.HEIC"); }, "x.MOV", "x.HEIC"},
      {"the JPEG of a pair goes",
       [](const fs::path& r) {
         writeStill(r / "x.JPG");
         writeStill(r / "x.NEF");
       },
       [](const fs::path& r) { fs::remove(r / "x.JPG"); }, "x.JPG", "x.NEF"},
      {"moved to another folder", [](const fs::path& r) { writeStill(r / "a/x.JPG"); },
       [](const fs::path& r) {
         fs::create_directories(r / "b");
         fs::rename(r / "a/x.JPG", r / "b/x.JPG");
       },
       "a/x.JPG", "b/x.JPG"},
      {"a pair split by its content identifiers: the primary keeps it",
       [&](const fs::path& r) {
         writeMovie(r / "IMG_1.MOV", MovieFile{.contentIdentifier = idA});
         writeStill(r / "IMG_1.JPG", StillFile{.contentIdentifier = idA});
       },
       [&](const fs::path& r) { writeMovie(r / "IMG_1.MOV", MovieFile{.contentIdentifier = idB}); }, "IMG_1.JPG",
       "IMG_1.JPG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root);
    c.before(root);
    open();
    const auto first = library->rescan();
    const auto* was = assetWithPrimary(*first, fs::path(c.beforeName).filename().string());
    ASSERT_TRUE(was);
    const std::string id = was->localIdentifier;
    open();  // a restart: the identifiers come from the cache file
    c.change(root);
    const auto second = library->rescan();
    const auto* is = assetWithPrimary(*second, fs::path(c.afterName).filename().string());
    ASSERT_TRUE(is);
    EXPECT_EQ(is->localIdentifier, id);
    EXPECT_NE(is->modificationDate, was->modificationDate);
    std::set<std::string> ids;
    for (const auto& a : *second->content->assets) EXPECT_TRUE(ids.insert(a.localIdentifier).second) << "unique";
  }
}

TEST_F(FolderChangesTest, AFileLeavingAnAssetMovesItsDateAndListsItsFilesAgain) {
  writeText(root / "IMG_1.AAE", "<plist/>");
  writeStill(root / "IMG_E1.JPG");
  writeStill(root / "IMG_1.JPG");  // the newest write
  const auto before = records();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(resourcesOf(before[0].id).size(), 3u);
  fs::remove(root / "IMG_1.AAE");
  library->rescan();
  const auto after = records();
  EXPECT_NE(after.at(0).modifiedAt, before[0].modifiedAt)
      << "the newest file is the same, but the asset's files are not";
  EXPECT_EQ(resourcesOf(after[0].id).size(), 2u);
}

// The albums are the folders: a folder renamed moves no time of the files
// in it, but its assets are not what they were.
TEST_F(FolderChangesTest, AFolderRenamedMovesTheDatesOfTheAssetsInIt) {
  writeStill(root / "Trip/IMG_1.JPG");
  const auto before = records().at(0);
  fs::rename(root / "Trip", root / "Trip 2024");
  library->rescan();
  const auto after = records().at(0);
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.albums, std::vector<std::string>{"Trip 2024"});
  EXPECT_NE(after.modifiedAt, before.modifiedAt);
}

TEST_F(FolderChangesTest, ResourcesCarryTheirVersionAndAreReadOnlyAsThatVersion) {
  StillFile big;
  big.caption = std::string(40'000, 'c');
  writeStill(root / "IMG_1.JPG", big);
  const auto all = records();
  const auto listed = resourcesOf(all.at(0).id).at(0);
  auto versionNow = [&] {
    return library->assetResources(*library->fetchAssetsWithLocalIdentifiers({all[0].id.raw}, {}).firstObject())
        .at(0)
        .contentVersion;
  };
  const auto listedVersion = versionNow();
  ASSERT_FALSE(listedVersion.empty());

  // Rewritten with its time kept: another version, and the old listing's
  // bytes are not handed out.
  struct stat st {};
  ASSERT_EQ(::stat((root / "IMG_1.JPG").c_str(), &st), 0);
  big.title = "new";
  writeStill(root / "IMG_1.JPG", big);
  setModified(root / "IMG_1.JPG", static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
  const auto stale = drain(source->data(listed, false));
  ASSERT_TRUE(stale.error);
  EXPECT_THAT(zovarError(stale.error).text(), ::testing::HasSubstr("PhotoFolderErrorDomain 3"));
  library->rescan();
  EXPECT_NE(versionNow(), listedVersion);
  EXPECT_EQ(drain(source->data(listed, false)).bytes, readBytes(root / "IMG_1.JPG"));

  // Written to while it is read: the request fails instead of handing out a
  // mix of two versions.
  const auto resource = library->assetResources(*library->fetchAssetsWithLocalIdentifiers({all[0].id.raw}, {}).firstObject());
  std::exception_ptr failure;
  bool done = false;
  int chunks = 0;
  library->requestData(
      resource.at(0), {},
      [&](std::vector<std::uint8_t>) {
        if (++chunks == 1) append(root / "IMG_1.JPG", 100);
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  loop.runUntil([&] { return done; });
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const LibraryError& e) {
    EXPECT_TRUE(e.is(LibraryError::folderDomain, folder_error::fileChangedWhileRead)) << e.what();
  }
}

TEST_F(FolderChangesTest, AFolderThatCannotBeReadKeepsItsAssets) {
  writeStill(root / "a/IMG_1.JPG");
  writeStill(root / "a/deeper/IMG_2.JPG");
  writeStill(root / "b/IMG_3.JPG");
  // The other user reaches the library but not that folder, and keeps the
  // cache in memory (it could not write the file).
  fs::permissions(root.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  open([](FolderLibraryOptions& o) { o.cacheFile.reset(); });
  ASSERT_EQ(library->rescan()->content->assets->size(), 3u);
  fs::permissions(root / "a", fs::perms::none);
  std::shared_ptr<const FolderSnapshot> first, second;
  asAnotherUser([&] {
    first = library->rescan();
    second = library->rescan();
  });
  fs::permissions(root / "a", fs::perms::owner_all);
  EXPECT_EQ(first->statistics.unreadableFolders, 1u);
  EXPECT_EQ(first->content->assets->size(), 3u);
  EXPECT_TRUE(assetWithPrimary(*first, "IMG_2.JPG")) << "folders below it too";
  std::vector<std::string> albums;
  const auto& c = *first->content;
  for (const auto& album : c.albums) albums.push_back(album.collection.localizedTitle.value_or(""));
  std::sort(albums.begin(), albums.end());
  EXPECT_EQ(albums, (std::vector<std::string>{"a", "b", "deeper"}));
  EXPECT_EQ(second->content->assets->size(), 3u);
  int lines = 0;
  for (const auto& e : log->entries()) lines += e.format.starts_with("could not read a folder") ? 1 : 0;
  EXPECT_EQ(lines, 1) << "named once";
}

TEST_F(FolderChangesTest, PathsLongerThanTheSystemTakesInOneCall) {
  // Folders of 200 characters, deep enough to pass PATH_MAX.
  const std::string name(200, 'd');
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::size_t length = root.string().size();
  int depth = 0;
  while (length < PATH_MAX + 400) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    length += name.size() + 1;
    ++depth;
  }
  const auto seed = root.parent_path() / "seed.jpg";
  writeStill(seed);
  const auto bytes = readBytes(seed);
  const int file = ::openat(fd, "IMG_1.JPG", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(file);
  ::close(fd);

  struct Quiet final : PhotoLibraryChangeObserver {
    void photoLibraryDidChange() override {}
  } quiet;
  open();
  library->registerChangeObserver(&quiet);
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  const auto read = drain(source->data(resourcesOf(all[0].id).at(0), false));
  if (read.error) ADD_FAILURE() << zovarError(read.error).text();
  EXPECT_EQ(read.bytes, bytes);
  loop.runUntil([&] { return library->watchedFolders() == static_cast<std::size_t>(depth) + 1; });
  EXPECT_TRUE(library->isWatchingChanges()) << "no fallback to rescans for a long path";
  library->unregisterChangeObserver(&quiet);
}

}  // namespace
}  // namespace kv
