// What the archive engine relies on from a photo source, checked against the
// photo source over each photo library: the in-memory iCloud-like library
// and the folder library on a generated folder. Each library holds the same
// three assets, in the album "Trips": IMG_1.JPG (a photo with an edited
// rendition), IMG_2.HEIC (a Live Photo) and clip.mov (a video).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "photos/PhotoKitMapping.h"
#include "platform/linux/photos/FolderPhotoLibrary.h"
#include "tests/photos/PhotoKitTestSupport.h"
#include "tests/support/photos/ForwardingPhotoLibrary.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;

// One library under test, with the operations the contract tests use to change it and the bytes
// they expect back; SetUp builds a fresh world for each test from the suite's factory.
class LibraryWorld {
 public:
  virtual ~LibraryWorld() = default;
  virtual std::shared_ptr<PhotoLibrary> library() = 0;
  // The bytes the source must deliver for one resource.
  virtual std::vector<std::uint8_t> contentOf(const std::string& asset, ResourceType type) = 0;
  // Changes something the archive keeps about an asset (its favourite mark).
  virtual void markFavourite(const std::string& asset) = 0;
  virtual void remove(const std::string& asset) = 0;
  // Makes a change the library reports; returns once it can be made.
  virtual void change(TestLoop& loop) = 0;
  // Makes IMG_1.JPG's original big enough for many chunks, and holds its
  // delivery after the first chunk until `release` (a consumer can then
  // stop while the request is surely under way).
  virtual void enlarge() = 0;
  // Does nothing by default: FixtureWorld's enlarge() stalls the fixture resource instead of
  // holding a thread, so it has nothing to let go.
  virtual void release() {}
};

// Lets the first chunk of every request through and holds the library's
// thread in the next one until released. Only for libraries that deliver on
// threads of their own.
class HoldAfterFirstChunk final : public ForwardingPhotoLibrary {
 public:
  using ForwardingPhotoLibrary::ForwardingPhotoLibrary;

  // Counts chunks per request with a shared counter. From the second chunk on, while holding_ is
  // set, the wrapped handler blocks the delivering library thread on released_ until release().
  // The first chunk always passes, so a consumer can read it before stopping.
  std::int32_t requestData(const LibraryResource& resource, const DataRequestOptions& options, DataReceivedHandler onData,
                           DataCompletionHandler onCompletion) override {
    auto chunks = std::make_shared<int>(0);
    return ForwardingPhotoLibrary::requestData(
        resource, options,
        [this, chunks, onData = std::move(onData)](std::vector<std::uint8_t> chunk) {
          // Testing holding_ before locking keeps requests that are not held off the mutex; the
          // wait's predicate tests it again under the lock, so a release() that lands between the
          // two is not missed.
          if (++*chunks > 1 && holding_) {
            std::unique_lock lk(mutex_);
            released_.wait(lk, [&] { return !holding_; });
          }
          onData(std::move(chunk));
        },
        std::move(onCompletion));
  }
  void hold() { holding_ = true; }
  void release() {
    std::lock_guard lk(mutex_);
    holding_ = false;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::atomic<bool> holding_{false};
};

// The three assets in the in-memory library. ids_ maps each file name to its local identifier, and
// contents_ holds each resource's expected bytes under "<name>/<stored type>".
class FixtureWorld final : public LibraryWorld {
 public:
  FixtureWorld(Executor executor, Clock* clock) : fixture_(std::make_shared<FixturePhotoLibrary>(executor, clock)) {
    // IMG_2.HEIC and clip.mov are created one and two seconds after IMG_1.JPG, which makes
    // IMG_1.JPG the oldest for the oldest-first check.
    const Date created = fromUnixSeconds(1'714'566'896.0);
    add("IMG_1.JPG", fixtureAsset("11111111-0000-4000-8000-000000000001/L0/001", created),
        {{LibraryResourceType::photo, "IMG_1.JPG"}, {LibraryResourceType::fullSizePhoto, "IMG_E1.JPG"}});
    add("IMG_2.HEIC",
        fixtureAsset("11111111-0000-4000-8000-000000000002/L0/001", addSeconds(created, Seconds(1)), MediaType::image,
                     media_subtype::photoLive),
        {{LibraryResourceType::photo, "IMG_2.HEIC"}, {LibraryResourceType::pairedVideo, "IMG_2.MOV"}});
    add("clip.mov", fixtureAsset("11111111-0000-4000-8000-000000000003/L0/001", addSeconds(created, Seconds(2)), MediaType::video),
        {{LibraryResourceType::video, "clip.mov"}});
    std::vector<std::string> members;
    // ids_ is ordered by file name, so the album members come out as IMG_1.JPG, IMG_2.HEIC,
    // clip.mov, because upper case sorts before lower case.
    for (const auto& [_, id] : ids_) members.push_back(id);
    fixture_->addAlbum({"ALBUM/L0/040", "Trips"}, members);
  }

  std::shared_ptr<PhotoLibrary> library() override { return fixture_; }
  std::vector<std::uint8_t> contentOf(const std::string& asset, ResourceType type) override {
    return contents_.at(asset + "/" + std::string(storedString(type)));
  }
  void markFavourite(const std::string& asset) override {
    fixture_->updateAsset(ids_.at(asset), [](LibraryAsset& a) {
      a.isFavorite = true;
      // The favourite flag alone leaves the modification date untouched, but the contract also
      // expects modifiedAt to move, so the date is pushed 60 seconds on. It is dereferenced
      // without a check, so the asset must have one.
      a.modificationDate = addSeconds(*a.modificationDate, Seconds(60));
    });
  }
  void remove(const std::string& asset) override { fixture_->removeAsset(ids_.at(asset)); }
  void change(TestLoop&) override { fixture_->notifyChange(); }
  void enlarge() override {
    // With 4096-byte chunks, a stallAfterBytes of 8192 is two chunks, far short of the million.
    // contents_ takes the new bytes too, so contentOf still matches what a full delivery would
    // give.
    auto big = pattern(1'000'000, 9);
    contents_["IMG_1.JPG/original"] = big;
    fixture_->changeResource(ids_.at("IMG_1.JPG"), LibraryResourceType::photo, [&](FixtureResource& r) {
      r.content = big;
      r.chunkSize = 4096;
      r.stallAfterBytes = 8192;  // a download still under way
    });
  }

 private:
  // The seed carries on from the number of resources already stored, so every resource gets its
  // own length and bytes. IMG_1.JPG's two resources use seeds 1 and 2 (3017 and 3034 bytes),
  // IMG_2.HEIC's use 3 and 4 (3051 and 3068), and clip.mov's uses 5 (3085).
  void add(const std::string& name, LibraryAsset asset, std::vector<std::pair<LibraryResourceType, std::string>> files) {
    ids_[name] = asset.localIdentifier;
    std::vector<FixtureResource> resources;
    unsigned seed = static_cast<unsigned>(contents_.size()) + 1;
    for (const auto& [type, file] : files) {
      auto bytes = pattern(3000 + seed * 17, seed);
      // The key uses the source's type, mapped from the library's, to match the ResourceDescriptor
      // type contentOf is called with. The mapping's result is dereferenced, so each type passed
      // here must map.
      contents_[name + "/" + std::string(storedString(*photokit::mapResourceType(type)))] = bytes;
      resources.push_back(fixtureResource(type, file, bytes));
      ++seed;
    }
    fixture_->addAsset(std::move(asset), std::move(resources));
  }

  std::shared_ptr<FixturePhotoLibrary> fixture_;
  std::map<std::string, std::string> ids_;
  std::map<std::string, std::vector<std::uint8_t>> contents_;
};

// The same three assets as files under a temporary Pictures/Trips folder, read by
// FolderPhotoLibrary and handed to the source through HoldAfterFirstChunk.
class FolderWorld final : public LibraryWorld {
 public:
  FolderWorld() {
    trips_ = temp_.path() / "Pictures" / "Trips";
    writeStill(trips_ / "IMG_1.JPG", StillFile{.dateTimeOriginal = "2024:05:01 12:34:56", .offset = "+00:00"});
    // contentOf lists this file as IMG_1.JPG's edited resource, so the library has to pair it with
    // IMG_1.JPG by its name.
    writeStill(trips_ / "IMG_E1.JPG");
    writeStill(trips_ / "IMG_2.HEIC", StillFile{.dateTimeOriginal = "2024:05:01 12:34:57", .offset = "+00:00"});
    writeMovie(trips_ / "IMG_2.MOV");
    writeMovie(trips_ / "clip.mov", MovieFile{.headerCreated = 1'714'566'898.0});
    FolderLibraryOptions o;
    o.folder = std::make_shared<FixedLibraryFolder>(temp_.path() / "Pictures");
    o.cacheFile = temp_.path() / "cache.sqlite";
    o.chunkSize = 4096;
    o.settleTime = std::chrono::milliseconds(0);  // the files were just written
    folder_ = std::make_shared<FolderPhotoLibrary>(o);
    held_ = std::make_shared<HoldAfterFirstChunk>(folder_);
  }
  // Releasing first lets a library thread blocked in the wrapper return before held_, folder_ and
  // the temporary folder are destroyed after this body.
  ~FolderWorld() override { held_->release(); }

  std::shared_ptr<PhotoLibrary> library() override { return held_; }
  std::vector<std::uint8_t> contentOf(const std::string& asset, ResourceType type) override {
    static const std::map<std::string, std::string> files{
        {"IMG_1.JPG/original", "IMG_1.JPG"}, {"IMG_1.JPG/edited", "IMG_E1.JPG"},  {"IMG_2.HEIC/original", "IMG_2.HEIC"},
        {"IMG_2.HEIC/liveVideo", "IMG_2.MOV"}, {"clip.mov/original", "clip.mov"},
    };
    // Reads the file as it is now, so after enlarge() the expected bytes include the appended
    // tail.
    return readBytes(trips_ / files.at(asset + "/" + std::string(storedString(type))));
  }
  void markFavourite(const std::string& asset) override {
    // The sidecar's rating of 5 gives the favourite mark. Its modification time of 1'800'000'000
    // seconds, later than every creation time here, changes modifiedAt once rescan() reads it.
    writeSidecar(trips_ / (asset + ".xmp"), SidecarFile{.rating = 5});
    setModified(trips_ / (asset + ".xmp"), 1'800'000'000.0);
    folder_->rescan();
  }
  void remove(const std::string& asset) override {
    fs::remove(trips_ / asset);
    folder_->rescan();
  }
  void change(TestLoop& loop) override {
    // A file written before the library watches the folder could go unreported, and the
    // change-stream test would then wait for a change that never comes.
    loop.runUntil([&] { return folder_->isWatchingChanges(); });
    writeStill(trips_ / "IMG_3.JPG");
  }
  void enlarge() override {
    // Bytes after the end of the image are still part of the file.
    std::ofstream(trips_ / "IMG_1.JPG", std::ios::binary | std::ios::app) << std::string(1 << 20, 'x');
    folder_->rescan();
    held_->hold();
  }
  void release() override { held_->release(); }

 private:
  TemporaryFolder temp_{"kelvane-contract"};
  fs::path trips_;
  std::shared_ptr<FolderPhotoLibrary> folder_;
  std::shared_ptr<HoldAfterFirstChunk> held_;
};

using WorldFactory = std::function<std::unique_ptr<LibraryWorld>(Executor, Clock*)>;

// Every test runs against a fresh world whose library is wrapped in a ForwardingPhotoLibrary; the
// tests read its request, completion and cancellation counts.
class PhotoSourceContractTest : public ::testing::TestWithParam<std::pair<const char*, WorldFactory>> {
 protected:
  void SetUp() override {
    world = GetParam().second(loop.executor(), &clock);
    counted = std::make_shared<ForwardingPhotoLibrary>(world->library());
    source = PhotoKitSource::make(counted, Logger());
  }
  void TearDown() override {
    // Same order as PhotoKitTest's destructor: drop the source, then poll, so whatever its release
    // leaves on the loop runs before the world goes.
    source.reset();
    loop.poll();
  }

  std::vector<AssetRecord> assets(std::vector<std::int64_t>* progress = nullptr) {
    auto s = source;
    return loop.run([s, progress]() -> Async<std::vector<AssetRecord>> {
      co_return co_await s->assets([progress](std::int64_t n) {
        if (progress) progress->push_back(n);
      });
    });
  }
  std::vector<ResourceDescriptor> resources(const AssetID& id) {
    auto s = source;
    return loop.run([s, id]() -> Async<std::vector<ResourceDescriptor>> { co_return co_await s->resources(id); });
  }
  Drained drain(const ResourceDescriptor& r) {
    auto task = drainStream(loop.executor(), source->data(r, true));
    loop.runUntil([&] { return task.isFinished(); });
    return task.get();
  }
  // A missing name records a non-fatal failure and returns a default record, so the rest of the
  // test still runs.
  static AssetRecord named(const std::vector<AssetRecord>& all, const std::string& name) {
    for (const auto& r : all) {
      if (r.originalFilename == name) return r;
    }
    ADD_FAILURE() << "no asset " << name;
    return {};
  }

  TestLoop loop;
  ManualClock clock;
  std::unique_ptr<LibraryWorld> world;
  std::shared_ptr<ForwardingPhotoLibrary> counted;
  std::shared_ptr<PhotoKitSource> source;
};

TEST_P(PhotoSourceContractTest, AuthorizationAnswersWithoutAsking) {
  auto s = source;
  EXPECT_EQ(loop.run([s]() -> Async<PhotoAuthorization> { co_return co_await s->authorizationStatus(); }),
            PhotoAuthorization::authorized);
}

TEST_P(PhotoSourceContractTest, EveryAssetOnceWithEveryField) {
  std::vector<std::int64_t> progress;
  const auto all = assets(&progress);
  ASSERT_EQ(all.size(), 3u);
  // The last progress count reported must reach the number of assets.
  EXPECT_EQ(progress.back(), 3);
  std::set<AssetID> ids;
  for (const auto& r : all) {
    EXPECT_TRUE(ids.insert(r.id).second) << "identifiers are unique";
    EXPECT_FALSE(r.id.raw.empty());
    EXPECT_GT(toUnixSeconds(r.createdAt), 1.0e9);
    EXPECT_GE(r.modifiedAt, r.createdAt);
    EXPECT_EQ(r.albums, std::vector<std::string>{"Trips"});
  }
  EXPECT_EQ(named(all, "IMG_1.JPG").kind, AssetKind::photo);
  EXPECT_EQ(named(all, "IMG_2.HEIC").kind, AssetKind::livePhoto);
  EXPECT_EQ(named(all, "clip.mov").kind, AssetKind::video);
  EXPECT_TRUE(named(all, "clip.mov").durationSeconds.has_value());
  // The creation times in both worlds put IMG_1.JPG first.
  EXPECT_EQ(all[0].originalFilename, "IMG_1.JPG") << "oldest first";
}

// The listing in pages is the listing of assets(): the same records in the
// same order, no page larger than asked for or empty, the same progress, and
// the resources it read are there for the per-asset listing afterwards.
TEST_P(PhotoSourceContractTest, PagesHandOverTheSameListing) {
  std::vector<std::int64_t> wholeProgress;
  const auto whole = assets(&wholeProgress);
  ASSERT_EQ(whole.size(), 3u);
  // Sizes 1 and 2 force more than one page for three assets; 1000 lets them all fit in one.
  for (std::size_t pageSize : {std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
    SCOPED_TRACE(pageSize);
    std::vector<std::int64_t> progress;
    std::vector<std::size_t> sizes;
    std::vector<AssetRecord> paged;
    auto s = source;
    loop.run([&, s]() -> Async<void> {
      co_await s->assetPages([&](std::int64_t n) { progress.push_back(n); }, pageSize,
                             [&](AssetPage page) -> Async<void> {
                               sizes.push_back(page.size());
                               paged.insert(paged.end(), page.begin(), page.end());
                               co_return;
                             });
    });
    EXPECT_EQ(paged, whole);
    EXPECT_EQ(progress, wholeProgress);
    for (std::size_t n : sizes) {
      EXPECT_GT(n, 0u);
      EXPECT_LE(n, pageSize);
    }
    // The paged listing leaves one cached resource list per asset, which the resources() call
    // below can use.
    EXPECT_EQ(source->cachedResourceLists(), whole.size());
    EXPECT_FALSE(resources(whole[0].id).empty());
  }
}

TEST_P(PhotoSourceContractTest, ModificationTimeFollowsChanges) {
  const auto before = named(assets(), "IMG_2.HEIC");
  world->markFavourite("IMG_2.HEIC");
  const auto after = named(assets(), "IMG_2.HEIC");
  EXPECT_EQ(after.id, before.id);
  EXPECT_TRUE(after.isFavorite);
  EXPECT_NE(after.modifiedAt, before.modifiedAt);
}

TEST_P(PhotoSourceContractTest, ResourcesAndTheirBytes) {
  const auto all = assets();
  struct Expect {
    std::string asset;
    std::vector<ResourceType> types;
  };
  for (const auto& e : std::vector<Expect>{{"IMG_1.JPG", {ResourceType::original, ResourceType::edited}},
                                           {"IMG_2.HEIC", {ResourceType::original, ResourceType::liveVideo}},
                                           {"clip.mov", {ResourceType::original}}}) {
    const auto list = resources(named(all, e.asset).id);
    std::vector<ResourceType> types;
    for (const auto& r : list) {
      types.push_back(r.type);
      EXPECT_NE(r.originalFilename.find('.'), std::string::npos) << "the name carries the extension";
      const auto d = drain(r);
      EXPECT_TRUE(d.ended) << e.asset;
      EXPECT_EQ(d.bytes, world->contentOf(e.asset, r.type)) << e.asset << " " << storedString(r.type);
    }
    EXPECT_EQ(types, e.types) << e.asset;
  }
  // Reading every stream to its end must not cancel any library request.
  EXPECT_EQ(counted->cancellations(), 0);
}

TEST_P(PhotoSourceContractTest, SeveralStreamsAtOnce) {
  const auto all = assets();
  std::vector<Task<Drained>> tasks;
  std::vector<std::vector<std::uint8_t>> expected;
  for (const auto* name : {"IMG_1.JPG", "IMG_2.HEIC", "clip.mov"}) {
    for (const auto& r : resources(named(all, name).id)) {
      // All streams are opened before any is driven, so their requests run together. They are then
      // awaited in order, and a later one may already have finished.
      tasks.push_back(drainStream(loop.executor(), source->data(r, true)));
      expected.push_back(world->contentOf(name, r.type));
    }
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    loop.runUntil([&] { return tasks[i].isFinished(); });
    EXPECT_EQ(tasks[i].get().bytes, expected[i]);
  }
}

TEST_P(PhotoSourceContractTest, AConsumerThatStopsEndsTheRequest) {
  // Enlarged before the listing, so the listing and the resource list already see the bigger
  // original.
  world->enlarge();
  const auto all = assets();
  const auto original = resources(named(all, "IMG_1.JPG").id).at(0);
  auto stream = source->data(original, true);
  // Reading exactly one chunk shows the request is under way before cancel().
  loop.run([stream]() -> Async<bool> { co_return (co_await stream.next()).has_value(); });
  stream.cancel();
  // Released after the cancel so the held thread can finish its callback; the loop then runs until
  // every request the library started has completed.
  world->release();
  loop.runUntil([&] { return counted->completions() == counted->requests(); });
  EXPECT_EQ(counted->cancellations(), 1);
}

TEST_P(PhotoSourceContractTest, EveryChangeStreamHearsOfChanges) {
  assets();
  // Two subscriptions are taken before the change, and each must get it, not just the first.
  auto first = source->libraryChanges();
  auto second = source->libraryChanges();
  world->change(loop);
  for (auto* s : {&first, &second}) {
    auto stream = *s;
    auto next = Task<bool>::spawn(loop.executor(), [stream]() -> Async<bool> { co_return (co_await stream.next()).has_value(); });
    loop.runUntil([&] { return next.isFinished(); });
    EXPECT_TRUE(next.get());
  }
}

TEST_P(PhotoSourceContractTest, AnAssetThatWentAwayFailsItsListing) {
  const auto all = assets();
  const auto id = named(all, "clip.mov").id;
  resources(id);  // uses up the enumeration's list
  world->remove("clip.mov");
  try {
    // The first resources() call used the enumeration's list, so this one goes to the library,
    // which no longer has the asset.
    resources(id);
    FAIL() << "expected downloadFailed";
  } catch (const ZovarIviduvaError& e) {
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::downloadFailed);
    EXPECT_EQ(e.asset(), id);
  }
  EXPECT_EQ(assets().size(), 2u);
}

// Runs every contract test once per world, each named by its pair's label; the folder world
// ignores the loop's executor and the clock.
INSTANTIATE_TEST_SUITE_P(
    Libraries, PhotoSourceContractTest,
    ::testing::Values(std::make_pair("Fixture",
                                     WorldFactory([](Executor ex, Clock* clock) -> std::unique_ptr<LibraryWorld> {
                                       return std::make_unique<FixtureWorld>(ex, clock);
                                     })),
                      std::make_pair("Folder", WorldFactory([](Executor, Clock*) -> std::unique_ptr<LibraryWorld> {
                                       return std::make_unique<FolderWorld>();
                                     }))),
    [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace kv
