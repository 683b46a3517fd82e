// Changes in the photo folder reach the photo source's change streams:
// inotify for new files, changed files and new folders (watched as they
// appear), and the periodic rescan when not every folder can be watched.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/photos/FolderLibraryTestSupport.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class FolderWatchTest : public FolderLibraryTest {
 protected:
  class Counter final : public PhotoLibraryChangeObserver {
   public:
    void photoLibraryDidChange() override {
      last = Clock::now().time_since_epoch().count();
      ++count;
    }
    std::atomic<int> count{0};
    std::atomic<Clock::rep> last{0};
  };

  void TearDown() override {
    if (library) library->unregisterChangeObserver(&counter);
  }

  void openWatched(std::function<void(FolderLibraryOptions&)> tweak = {}) {
    open(std::move(tweak));
    library->registerChangeObserver(&counter);
  }

  // Lets the changes made so far be read and reported, so that what comes
  // next is heard only through the step that follows.
  void settle() {
    loop.runUntil([&] {
      const auto quiet = Clock::now() - Clock::time_point(Clock::duration(counter.last.load()));
      return !library->hasUnreadChanges() && quiet > std::chrono::milliseconds(300);
    });
  }

  // Makes a change and waits for the change event a fresh stream receives.
  void expectChange(const std::function<void()>& change, const char* what) {
    settle();
    auto changes = source->libraryChanges();
    change();
    auto next = Task<bool>::spawn(loop.executor(), [changes]() -> Async<bool> { co_return (co_await changes.next()).has_value(); });
    loop.runUntil([&] { return next.isFinished(); }, std::chrono::seconds(30));
    EXPECT_TRUE(next.get()) << what;
  }

  Counter counter;
};

TEST_F(FolderWatchTest, NewFilesChangedFilesAndNewFoldersAreChanges) {
  writeStill(root / "2024/IMG_1.JPG");
  openWatched();
  EXPECT_EQ(records().size(), 1u);
  loop.runUntil([&] { return library->isWatchingChanges(); });

  expectChange([&] { writeStill(root / "2024/IMG_2.JPG"); }, "a new file");
  EXPECT_EQ(records().size(), 2u) << "the next enumeration sees it without being told";

  expectChange([&] { writeStill(root / "2024/IMG_1.JPG", StillFile{.rating = 5}); }, "a changed file");
  EXPECT_TRUE(named(records(), "IMG_1.JPG").isFavorite);

  const auto watched = library->watchedFolders();
  expectChange([&] { fs::create_directories(root / "2025/January"); }, "a new folder");
  loop.runUntil([&] { return library->watchedFolders() == watched + 2; });
  expectChange([&] { writeStill(root / "2025/January/IMG_3.JPG"); }, "a file in a new folder");
  EXPECT_EQ(named(records(), "IMG_3.JPG").albums, (std::vector<std::string>{"2025", "January"}));

  expectChange([&] { fs::remove(root / "2024/IMG_2.JPG"); }, "a removed file");
  EXPECT_EQ(records().size(), 2u);
  EXPECT_TRUE(library->isWatchingChanges());
}

// Watches follow folders, not names: a folder renamed away, and one made at
// its old name, and the library's root replaced, must all be heard.
TEST_F(FolderWatchTest, RenamedReplacedAndVanishedFoldersAreWatchedAfresh) {
  writeStill(root / "2024/a/IMG_1.JPG");
  openWatched();
  EXPECT_EQ(records().size(), 1u);
  loop.runUntil([&] { return library->isWatchingChanges(); });

  expectChange([&] { fs::rename(root / "2024/a", root / "2024/b"); }, "a folder renamed");
  expectChange([&] { writeStill(root / "2024/b/IMG_2.JPG"); }, "a file in the renamed folder");
  expectChange([&] { fs::create_directories(root / "2024/a"); }, "a new folder at the old name");
  expectChange([&] { writeStill(root / "2024/a/IMG_3.JPG"); }, "a file in the new folder at the old name");
  EXPECT_EQ(named(records(), "IMG_3.JPG").albums, (std::vector<std::string>{"2024", "a"}));

  // The root itself: renamed away, then a new folder at its path.
  const auto old = root.parent_path() / "Pictures.old";
  expectChange([&] { fs::rename(root, old); }, "the root renamed away");
  loop.runUntil([&] { return !library->isWatchingChanges(); });
  EXPECT_TRUE(log->contains("the photo library's folder is gone"));
  expectChange([&] { fs::create_directories(root); }, "a new root");
  loop.runUntil([&] { return library->isWatchingChanges(); });
  expectChange([&] { writeStill(root / "IMG_4.JPG"); }, "a file in the new root");
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(FolderWatchTest, EveryStreamHearsOfAChange) {
  openWatched();
  auto first = source->libraryChanges();
  loop.runUntil([&] { return library->isWatchingChanges(); });
  expectChange([&] { writeMovie(root / "clip.mov"); }, "the fresh stream");
  auto next = Task<bool>::spawn(loop.executor(), [first]() -> Async<bool> { co_return (co_await first.next()).has_value(); });
  loop.runUntil([&] { return next.isFinished(); });
  EXPECT_TRUE(next.get()) << "the older stream";
}

TEST_F(FolderWatchTest, WithoutEnoughWatchesTheFolderIsRescannedAndThatIsLoggedOnce) {
  writeStill(root / "a/IMG_1.JPG");
  writeStill(root / "b/IMG_2.JPG");
  openWatched([](FolderLibraryOptions& o) {
    o.watchLimit = 1;  // the root only
    o.rescanInterval = std::chrono::milliseconds(200);
  });
  EXPECT_EQ(records().size(), 2u);
  loop.runUntil([&] { return log->contains("cannot watch every folder of the photo library"); });
  EXPECT_FALSE(library->isWatchingChanges());
  EXPECT_EQ(library->watchedFolders(), 1u);

  expectChange([&] { writeStill(root / "b/IMG_3.JPG"); }, "a file where no watch is, found by the rescan");
  expectChange([&] { writeStill(root / "c/d/IMG_4.JPG"); }, "a new folder");
  loop.runUntil([&] { return records().size() == 4u; });

  int fallbackLines = 0;
  for (const auto& e : log->entries()) fallbackLines += e.format.starts_with("cannot watch every folder") ? 1 : 0;
  EXPECT_EQ(fallbackLines, 1);
}

}  // namespace
}  // namespace kv
