// The local folder as a destination: the shared contract (with and without
// the kernel's no-replace rename, and through the forwarding wrappers), what
// only a local folder can show (links, a folder replaced under us), and real
// full file systems under the copier and the sidecar phase.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "archive/Catalog.h"
#include "archive/ResourceCopier.h"
#include "archive/SidecarPhase.h"
#include "archive/ZovarIviduvaError.h"
#include "platform/linux/archive/LocalFolderFileSystem.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/archive/DestinationFiles.h"
#include "tests/support/archive/FakePhotoSource.h"
#include "tests/support/archive/FaultyDestination.h"
#include "tests/support/archive/LocalFolderDestination.h"
#include "tests/support/archive/contract/DestinationFileSystemContract.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The doubles keep the contract too when they change nothing.
test::DestinationFactory wrapped(test::DestinationFactory inner, std::string name,
                                 std::function<std::shared_ptr<DestinationFileSystem>(std::shared_ptr<DestinationFileSystem>)> wrap) {
  // Returns a factory whose two constructors build the inner factory's destination and pass it
  // through wrap. Both lambdas hold copies of inner and wrap, so the factory stays valid after the
  // arguments are gone.
  test::DestinationFactory factory;
  factory.name = std::move(name);
  factory.fresh = [inner, wrap] { return wrap(inner.fresh()); };
  factory.missingRoot = [inner, wrap] { return wrap(inner.missingRoot()); };
  return factory;
}

using test::DestinationFileSystemContract;

// Four runs of the shared destination contract: the default local folder; one with
// useNoReplaceFlag off, which checks for the name and then renames; and the default folder behind
// the plain forwarding wrapper and behind a FaultyDestination with no faults set.
// test::destinationName names each instance.
INSTANTIATE_TEST_SUITE_P(
    Local, DestinationFileSystemContract,
    ::testing::Values(test::localFolderFactory(),
                      test::localFolderFactory({.useNoReplaceFlag = false}, "LocalFolderCheckThenRename"),
                      wrapped(test::localFolderFactory(), "ForwardingWrapper",
                              [](auto inner) { return std::make_shared<DestinationFileSystemWrapper>(inner); }),
                      wrapped(test::localFolderFactory(), "FaultyDestinationWithoutFaults",
                              [](auto inner) { return std::make_shared<test::FaultyDestination>(inner); })),
    test::destinationName);

// The root is a "Photos" folder inside a fresh temporary folder, so tests can put files and link
// targets beside the root, outside the archive.
class LocalFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = test::makeTemporaryFolder("kelvane-local");
    root = folder / "Photos";
    fs::create_directory(root);
    destination = std::make_shared<LocalFolderFileSystem>(root);
  }
  // std::filesystem::remove_all removes links themselves and does not follow them, so the links
  // made below the root never take their targets with them.
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder, root;
  std::shared_ptr<LocalFolderFileSystem> destination;
};

// Three links below the root: one to a file outside it, one pointing at nothing, and a folder link
// named like a year folder.
TEST_F(LocalFolderTest, LinksBelowTheRootAreNeverFollowed) {
  std::ofstream(folder / "outside.txt") << "not in the archive";
  fs::create_symlink(folder / "outside.txt", root / "link.jpg");
  fs::create_symlink(folder / "nowhere", root / "dangling.jpg");
  fs::create_directory_symlink(folder, root / "2024");

  // stat reports the link itself as other, not the file it points to, and opening it for reading
  // fails.
  EXPECT_EQ(destination->stat("link.jpg")->kind, DestinationEntryInfo::Kind::other);
  EXPECT_THROW(destination->openForReading("link.jpg"), std::system_error);
  // Creating at a dangling link fails, and the next line checks that nothing appeared at the
  // link's target.
  EXPECT_THROW(destination->createExclusive("dangling.jpg"), std::system_error);
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
  EXPECT_THROW(destination->list("2024"), std::system_error);
  // No root entry is a file, so the outside file never shows up as archive content.
  for (const auto& entry : destination->list("")) EXPECT_NE(entry.info.kind, DestinationEntryInfo::Kind::file);
}

// Only links below the root are refused. A root path that passes through a link works like the
// real folder and reaches the same volume.
TEST_F(LocalFolderTest, TheRootMayBeReachedThroughALink) {
  fs::create_directory_symlink(root, folder / "via-link");
  LocalFolderFileSystem linked(folder / "via-link");
  EXPECT_EQ(linked.stat("")->kind, DestinationEntryInfo::Kind::folder);
  // Writing one file into an empty root leaves exactly one root entry, its year folder "2024".
  test::writeText(linked, "2024/06/a.jpg", "x");
  EXPECT_EQ(linked.list("").size(), 1u);
  EXPECT_EQ(linked.volumeIdentity(), destination->volumeIdentity());
}

// Moving the root away and then making an empty folder at its path looks like an unmounted share
// whose mount point remains. With nothing at the path, the identity is empty, and the new folder's
// identity differs from the old one.
TEST_F(LocalFolderTest, AFolderMadeInTheRootsPlaceIsAnotherVolume) {
  const auto before = destination->volumeIdentity();
  ASSERT_TRUE(before);
  fs::rename(root, folder / "unmounted");
  EXPECT_FALSE(destination->volumeIdentity());
  fs::create_directory(root);
  const auto after = destination->volumeIdentity();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
}

// The month folders do not exist, so createExclusive fails. The message must hold "create" and the
// relative path, and must not hold the temporary folder's path.
TEST_F(LocalFolderTest, ErrorsNeverNameTheRootItself) {
  try {
    destination->createExclusive("2024/06/a.jpg");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("create 2024/06/a.jpg"), std::string::npos) << e.what();
  }
}

// A real file system that runs out of space: a small tmpfs (needs root).
class FullShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = test::makeTemporaryFolder("kelvane-full");
    mountPoint = folder / "tiny";
    fs::create_directories(mountPoint);
    catalog = loop.run([&]() -> Async<std::shared_ptr<Catalog>> { co_return co_await Catalog::openInMemory(loop.executor()); });
  }
  void TearDown() override {
    // MNT_DETACH unmounts lazily, so the unmount does not fail while something still holds the
    // mount. Only after it are the mount point and its folder removed.
    if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
    catalog.reset();
    fs::remove_all(folder);
  }
  // Mounts a tmpfs of `size` at mountPoint; skips the test where that is not
  // allowed (fails in CI, which runs as root).
  bool mount(const char* size) {
    // The size option is the tmpfs mount string, for example "size=1m". On success the destination
    // is a "Photos" folder inside the mount.
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size) == 0) {
      mounted = true;
      fs::create_directories(mountPoint / "Photos");
      destination = std::make_shared<LocalFolderFileSystem>(mountPoint / "Photos");
      return true;
    }
    // errno is saved at once, before getenv and the string work that follow can change it. Outside
    // CI a failed mount only returns false, and the caller skips the test.
    const int code = errno;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") ADD_FAILURE() << "cannot mount a tmpfs in CI: " << std::strerror(code);
    return false;
  }

  test::TestLoop loop;
  fs::path folder, mountPoint;
  bool mounted = false;
  std::shared_ptr<LocalFolderFileSystem> destination;
  std::shared_ptr<Catalog> catalog;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
};

TEST_F(FullShareTest, ACopyIntoAFullFileSystemIsShareFullAndLeavesNothing) {
  // The resource is 3 << 20 = 3,145,728 bytes, three times the 1 MiB tmpfs, so a write is sure to
  // run out of space.
  if (!mount("size=1m")) GTEST_SKIP() << "cannot mount a tmpfs here; run as root to cover a real full share";
  auto source = std::make_shared<test::FakePhotoSource>(loop.executor(), clock.get());
  const auto asset = test::makeAsset("asset-big", fromUnixSeconds(1'717'200'000.0), "IMG_BIG.MOV");
  auto resource = test::makeResource(asset, ResourceType::original, "IMG_BIG.MOV", test::patternBytes(3 << 20, 11));
  source->addAsset(asset, {resource});
  const ResourceRow row = loop.run([&]() -> Async<ResourceRow> {
    co_await catalog->upsertAssets({asset});
    co_await catalog->recordResources(asset.id, {resource.descriptor});
    // A due time of 1e12 seconds makes every pending row due. at(0) throws if the catalog handed
    // out none.
    co_return (co_await catalog->pendingResources(fromUnixSeconds(1e12), 10)).at(0);
  });
  ResourceCopier copier;
  copier.source = source;
  copier.destination = destination;
  copier.catalog = catalog;
  copier.spoolDirectory = folder / "spool";
  copier.clock = clock;
  // The copier and row are captured by value, so they live inside the coroutine as long as the
  // task does.
  auto task = Task<CopyOutcome>::spawn(loop.executor(), [copier, row]() -> Async<CopyOutcome> {
    co_return co_await copier.copy(row);
  });
  loop.runUntil([&] { return task.isFinished(); });
  try {
    task.get();
    FAIL() << "the copy did not fail";
  } catch (const ZovarIviduvaError& e) {
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::shareFull);
    // The needed bytes cover at least the whole resource.
    EXPECT_GE(e.neededBytes(), 3 << 20);
  }
  EXPECT_TRUE(test::allFiles(*destination).empty()) << "only the folders remain";
}

TEST_F(FullShareTest, ASidecarIntoAFullFileSystemIsShareFull) {
  // The 16 KiB tmpfs is filled next with up to 64 pages of 4,096 bytes, flushed one by one. The
  // loop stops once the stream fails, so the file system is full before the phase starts.
  if (!mount("size=16k")) GTEST_SKIP() << "cannot mount a tmpfs here; run as root to cover a real full share";
  const auto asset = test::makeAsset("A", fromUnixSeconds(1'615'000'000.0), "IMG_0001.HEIC");
  loop.run([&]() -> Async<void> {
    co_await catalog->upsertAssets({asset});
    // One 10-byte resource is recorded and marked verified with a 64-character digest, so the
    // phase has a verified resource to act on.
    co_await catalog->recordResources(
        asset.id, {ResourceDescriptor{asset.id, ResourceType::original, "IMG_0001.HEIC", "public.heic", 10, std::nullopt}});
    for (const auto& r : co_await catalog->pendingResources(fromUnixSeconds(1e12), 10))
      co_await catalog->updateState(*r.id, ResourceState::verified, std::string(64, 'a'), 10, clock->now(),
                                    std::nullopt);
  });
  // The month folder is made before the filler, so only the phase's own file write meets the full
  // file system.
  destination->makeFolders("2021/03");
  {
    std::ofstream filler(mountPoint / "filler", std::ios::binary);
    const std::string page(4096, 'f');
    for (int i = 0; i < 64 && filler; ++i) filler.write(page.data(), page.size()), filler.flush();
  }
  SidecarPhase phase;
  phase.catalog = catalog;
  phase.destination = destination;
  phase.clock = clock;
  auto task = Task<SidecarPhaseResult>::spawn(loop.executor(), [phase]() -> Async<SidecarPhaseResult> {
    co_return co_await phase.run(nullptr);
  });
  loop.runUntil([&] { return task.isFinished(); });
  try {
    task.get();
    FAIL() << "the phase did not fail";
  } catch (const ZovarIviduvaError& e) {
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::shareFull);
    // This failure carries no byte count: neededBytes is 0, unlike the copier's.
    EXPECT_EQ(e.neededBytes(), 0);
  }
  // The failed write must leave no temporary file behind.
  EXPECT_TRUE(test::partialFiles(*destination).empty());
}

}  // namespace
}  // namespace kv
