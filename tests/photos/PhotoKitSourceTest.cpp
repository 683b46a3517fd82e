// The photo source over the in-memory library: enumeration and progress,
// the record and resource mappings, the resource cache, authorization, the
// change fan-out, and the lazy wrapper.
#include <gtest/gtest.h>

#include "photos/LazyPhotoSource.h"
#include "photos/PhotoKitMapping.h"
#include "photos/PhotosTexts.h"
#include "tests/photos/PhotoKitTestSupport.h"
#include "tests/support/photos/ForwardingPhotoLibrary.h"

#include <asio/thread_pool.hpp>

#include <mutex>
#include <set>
#include <thread>

namespace kv {
namespace {

using namespace kv::test;

// Tests PhotoKitSource and LazyPhotoSource against FixturePhotoLibrary, an in-memory library that
// the PhotoKitTest fixture supplies together with a loop, a clock, a log and a ready-made source.
// Each test adds assets, resources and albums to the library, then drives the source through the
// fixture's enumerate, resourcesOf and run helpers. It checks the records, descriptors, errors and
// log lines that come back. Several tests read the library's own counters (fetch options seen,
// resource listings, identifier fetches, observers, authorization requests) to show what the
// source asked the library for, not just what it returned.
const Date kCreated = fromUnixSeconds(1'714'566'896.0);

FixtureResource resource(LibraryResourceType type, const std::string& name) {
  // Every resource gets the same 10-byte pattern, so only the type and the name differ between
  // resources.
  return fixtureResource(type, name, pattern(10));
}

class PhotoKitSourceTest : public PhotoKitTest {};

TEST_F(PhotoKitSourceTest, ProgressEvery250AssetsAndOnceMoreWithTheTotal) {
  struct Case {
    int assets;
    std::vector<std::int64_t> progress;
  };
  // Progress is reported every 250 assets, plus once more with the total, even when that repeats
  // the last report. For example, 500 assets give 250, 500, 500, and 501 give 250, 500, 501. Zero
  // assets still give one report of 0.
  for (const auto& c : std::vector<Case>{{0, {0}}, {249, {249}}, {500, {250, 500, 500}}, {501, {250, 500, 501}}}) {
    // A fresh library and source for each case, so asset counts do not add up across cases.
    library = std::make_shared<FixturePhotoLibrary>(loop.executor(), &clock);
    source = PhotoKitSource::make(library, KVLog::make(log, KVLog::photokit));
    for (int i = 0; i < c.assets; ++i) {
      // Identifiers differ in their first part, and creation dates are one second apart.
      library->addAsset(fixtureAsset("A" + std::to_string(i) + "/L0/001", addSeconds(kCreated, Seconds(i))),
                        {resource(LibraryResourceType::photo, "IMG.JPG")});
    }
    std::vector<std::int64_t> progress;
    EXPECT_EQ(enumerate(&progress).size(), static_cast<std::size_t>(c.assets));
    EXPECT_EQ(progress, c.progress) << c.assets << " assets";
  }
}

TEST_F(PhotoKitSourceTest, EnumeratesHiddenAssetsAndBurstsOldestFirst) {
  // The hidden asset is 60 s older than the other one, so it comes first even though it is added
  // second.
  auto newer = fixtureAsset("NEW/L0/001", addSeconds(kCreated, Seconds(60)));
  auto hidden = fixtureAsset("HID/L0/001", kCreated);
  hidden.isHidden = true;
  library->addAsset(newer, {resource(LibraryResourceType::photo, "B.JPG")});
  library->addAsset(hidden, {resource(LibraryResourceType::photo, "A.JPG")});

  const auto records = enumerate();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id.raw, "HID/L0/001");
  EXPECT_TRUE(records[0].isHidden);
  EXPECT_EQ(records[1].id.raw, "NEW/L0/001");
  // Every fetch the source made asked for hidden assets and all burst members.
  for (const auto& o : library->fetchOptionsSeen()) {
    EXPECT_TRUE(o.includeHiddenAssets);
    EXPECT_TRUE(o.includeAllBurstAssets);
  }
  // The last fetch sorts on creationDate with the flag set to true, which matches the oldest-first
  // order checked above.
  EXPECT_EQ(library->fetchOptionsSeen().back().sort, (FetchSort{"creationDate", true}));
}

TEST_F(PhotoKitSourceTest, RecordMapping) {
  struct Case {
    const char* name;
    LibraryAsset asset;
    std::vector<FixtureResource> resources;
    AssetKind kind;
    std::string filename;
  };
  auto noDate = fixtureAsset("NODATE/L0/001", kCreated);
  // With both dates missing, the record falls back to epoch 0, as checked at the end.
  noDate.creationDate.reset();
  noDate.modificationDate.reset();
  // The primary file is the photo or video resource, or else the first one listed. With no
  // resources, the name is the identifier up to its first slash, or "asset" when that part is
  // empty, plus .jpg or .mov by media type. The Live Photo bit counts only for images, and audio
  // is treated as a photo.
  const std::vector<Case> cases{
      {"the photo, not the adjustment base, is primary",
       fixtureAsset("P1/L0/001", kCreated),
       {resource(LibraryResourceType::adjustmentBasePhoto, "base.JPG"), resource(LibraryResourceType::photo, "IMG_1.JPG")},
       AssetKind::photo,
       "IMG_1.JPG"},
      {"no photo or video: the first resource",
       fixtureAsset("P2/L0/001", kCreated),
       {resource(LibraryResourceType::adjustmentData, "Adjustments.plist"), resource(LibraryResourceType::alternatePhoto, "IMG_2.DNG")},
       AssetKind::photo,
       "Adjustments.plist"},
      {"a video without resources", fixtureAsset("VID9/L0/001", kCreated, MediaType::video), {}, AssetKind::video, "VID9.mov"},
      {"a photo without resources", fixtureAsset("PHO9/L0/001", kCreated), {}, AssetKind::photo, "PHO9.jpg"},
      {"an identifier starting with a slash", fixtureAsset("/L0/001", kCreated), {}, AssetKind::photo, "asset.jpg"},
      {"an identifier without a slash", fixtureAsset("PLAIN", kCreated, MediaType::video), {}, AssetKind::video, "PLAIN.mov"},
      {"the Live Photo bit", fixtureAsset("LIVE/L0/001", kCreated, MediaType::image, media_subtype::photoLive), {}, AssetKind::livePhoto, "LIVE.jpg"},
      {"a video is never a Live Photo",
       fixtureAsset("VLIVE/L0/001", kCreated, MediaType::video, media_subtype::photoLive | media_subtype::videoHighFrameRate),
       {},
       AssetKind::video,
       "VLIVE.mov"},
      {"an audio asset counts as a photo", fixtureAsset("AUD/L0/001", kCreated, MediaType::audio), {}, AssetKind::photo, "AUD.jpg"},
      {"no dates", noDate, {}, AssetKind::photo, "NODATE.jpg"},
  };
  // All assets are added before a single enumeration, so each record is found by its identifier.
  for (const auto& c : cases) {
    library->addAsset(c.asset, c.resources);
  }
  const auto records = enumerate();
  for (const auto& c : cases) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const AssetRecord& r) { return r.id.raw == c.asset.localIdentifier; });
    ASSERT_NE(it, records.end()) << c.name;
    EXPECT_EQ(it->kind, c.kind) << c.name;
    EXPECT_EQ(it->originalFilename, c.filename) << c.name;
    // A duration is present only for video assets.
    EXPECT_EQ(it->durationSeconds.has_value(), c.asset.mediaType == MediaType::video) << c.name;
  }
  const auto dateless = std::find_if(records.begin(), records.end(), [](const AssetRecord& r) { return r.id.raw == "NODATE/L0/001"; });
  EXPECT_EQ(dateless->createdAt, fromUnixSeconds(0));
  EXPECT_EQ(dateless->modifiedAt, fromUnixSeconds(0));
}

TEST_F(PhotoKitSourceTest, RecordCarriesEveryProperty) {
  auto a = fixtureAsset("FULL/L0/001", kCreated, MediaType::video);
  a.modificationDate = addSeconds(kCreated, Seconds(90));
  a.isFavorite = true;
  a.location = Coordinate{-33.8688, 151.2093};
  a.duration = 7.25;
  a.pixelWidth = 1920;
  a.pixelHeight = 1080;
  a.burstIdentifier = "BURST-1";
  library->addAsset(a, {resource(LibraryResourceType::video, "IMG_7.MOV")});
  // The one asset's record must carry every property set above unchanged.
  const auto r = enumerate().at(0);
  EXPECT_EQ(r.createdAt, kCreated);
  EXPECT_EQ(r.modifiedAt, *a.modificationDate);
  EXPECT_TRUE(r.isFavorite);
  EXPECT_EQ(r.location, a.location);
  EXPECT_EQ(r.durationSeconds, 7.25);
  EXPECT_EQ(r.pixelWidth, 1920);
  EXPECT_EQ(r.pixelHeight, 1080);
  EXPECT_EQ(r.burstID, "BURST-1");
}

TEST_F(PhotoKitSourceTest, AlbumsWithTitlesInCollectionOrder) {
  library->addAsset(fixtureAsset("A/L0/001", kCreated), {resource(LibraryResourceType::photo, "A.JPG")});
  library->addAsset(fixtureAsset("B/L0/001", kCreated), {resource(LibraryResourceType::photo, "B.JPG")});
  // Albums without a title or with an empty title are left out. Titles follow the order in which
  // the albums were added.
  library->addAlbum({"AL1/L0/040", "Trips"}, {"A/L0/001", "B/L0/001"});
  library->addAlbum({"AL2/L0/040", std::nullopt}, {"A/L0/001"});
  library->addAlbum({"AL3/L0/040", ""}, {"A/L0/001"});
  library->addAlbum({"AL4/L0/040", "Family"}, {"A/L0/001"});
  const auto records = enumerate();
  EXPECT_EQ(records[0].albums, (std::vector<std::string>{"Trips", "Family"}));
  // B belongs only to Trips.
  EXPECT_EQ(records[1].albums, (std::vector<std::string>{"Trips"}));
}

TEST_F(PhotoKitSourceTest, ResourceTypeMapping) {
  using T = LibraryResourceType;
  struct Case {
    T type;
    std::optional<ResourceType> mapped;
  };
  // Audio and the adjustment base have no mapping. The two raw values cast from integers stand for
  // types the mapping does not know, and they also give nothing.
  const std::vector<Case> cases{
      {T::photo, ResourceType::original},          {T::video, ResourceType::original},
      {T::audio, std::nullopt},                    {T::alternatePhoto, ResourceType::rawAlternate},
      {T::fullSizePhoto, ResourceType::edited},    {T::fullSizeVideo, ResourceType::edited},
      {T::adjustmentData, ResourceType::adjustmentData}, {T::adjustmentBasePhoto, std::nullopt},
      {T::pairedVideo, ResourceType::liveVideo},   {T::fullSizePairedVideo, ResourceType::editedLiveVideo},
      {static_cast<T>(11), std::nullopt},          {static_cast<T>(19), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(photokit::mapResourceType(c.type), c.mapped) << static_cast<int>(c.type);
}

TEST_F(PhotoKitSourceTest, ResourcesKeepTheFirstOfEachTypeInListedOrder) {
  // Six resources go in and three come out: the adjustment base and the audio have no mapping, and
  // the second full-size photo repeats a type.
  library->addAsset(fixtureAsset("E/L0/001", kCreated, MediaType::image, media_subtype::photoLive),
                    {resource(LibraryResourceType::adjustmentBasePhoto, "base.HEIC"),
                     resource(LibraryResourceType::photo, "IMG_1.HEIC"),
                     resource(LibraryResourceType::fullSizePhoto, "IMG_E1.HEIC"),
                     resource(LibraryResourceType::fullSizePhoto, "IMG_E1_second.HEIC"),
                     resource(LibraryResourceType::pairedVideo, "IMG_1.MOV"),
                     resource(LibraryResourceType::audio, "IMG_1.m4a")});
  const auto got = resourcesOf("E/L0/001");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, ResourceType::original);
  EXPECT_EQ(got[0].originalFilename, "IMG_1.HEIC");
  EXPECT_EQ(got[1].type, ResourceType::edited);
  EXPECT_EQ(got[1].originalFilename, "IMG_E1.HEIC");
  EXPECT_EQ(got[2].type, ResourceType::liveVideo);
  for (const auto& d : got) {
    EXPECT_EQ(d.assetID.raw, "E/L0/001");
    // Every descriptor is given no expected size and the generic "public.data" type.
    EXPECT_FALSE(d.expectedBytes.has_value());
    EXPECT_EQ(d.uti, "public.data");
  }
}

// The library's version of a file reaches the descriptor; a library that
// cannot tell (an empty version) gives none.
TEST_F(PhotoKitSourceTest, ResourcesCarryTheLibrarysContentVersion) {
  auto photo = resource(LibraryResourceType::photo, "IMG_2.HEIC");
  // This string goes into the descriptor unchanged.
  photo.resource.contentVersion = "size=10;mtime=1700000000";
  library->addAsset(fixtureAsset("V/L0/001", kCreated, MediaType::image, media_subtype::photoLive),
                    {photo, resource(LibraryResourceType::pairedVideo, "IMG_2.MOV")});
  const auto got = resourcesOf("V/L0/001");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].contentVersion, "size=10;mtime=1700000000");
  // The paired video's version was never set, so its descriptor gets none.
  EXPECT_EQ(got[1].contentVersion, std::nullopt);
}

TEST_F(PhotoKitSourceTest, EachCachedListServesOneCall) {
  library->addAsset(fixtureAsset("C/L0/001", kCreated), {resource(LibraryResourceType::photo, "IMG_1.JPG")});
  enumerate();
  // The listings done by enumeration so far become the baseline for the counts below.
  const int listings = library->resourceListings();
  // Enumeration keeps each asset's resource list for a later resourcesOf call.
  EXPECT_EQ(source->cachedResourceLists(), 1u);

  // The first call uses the kept list and removes it, so the library is not asked again.
  const auto first = resourcesOf("C/L0/001");
  EXPECT_EQ(library->identifierFetches(), 0) << "the first call uses the enumeration's list";
  EXPECT_EQ(library->resourceListings(), listings);
  const auto second = resourcesOf("C/L0/001");
  // The second call has no kept list, so it fetches the asset by identifier and lists its
  // resources again. The result must be the same as before.
  EXPECT_EQ(library->identifierFetches(), 1) << "the second call asks the library";
  EXPECT_EQ(library->resourceListings(), listings + 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(source->cachedResourceLists(), 0u);
}

TEST_F(PhotoKitSourceTest, AnEnumerationReplacesWhatTheLastOneLeft) {
  library->addAsset(fixtureAsset("OLD/L0/001", kCreated), {resource(LibraryResourceType::photo, "OLD.JPG")});
  enumerate();
  library->removeAsset("OLD/L0/001");
  library->addAsset(fixtureAsset("NEW/L0/001", kCreated), {resource(LibraryResourceType::photo, "NEW.JPG")});
  enumerate();
  // The second enumeration drops the first one's lists rather than adding to them: one list, not
  // two.
  EXPECT_EQ(source->cachedResourceLists(), 1u);
  try {
    // With the asset gone and its old list dropped, listing OLD must fail.
    resourcesOf("OLD/L0/001");
    FAIL() << "the old list must be gone with the asset";
  } catch (const ZovarIviduvaError& e) {
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::downloadFailed);
  }
}

TEST_F(PhotoKitSourceTest, AVanishedAssetFailsTheListing) {
  try {
    resourcesOf("GONE/L0/001");
    FAIL() << "expected downloadFailed";
  } catch (const ZovarIviduvaError& e) {
    // The error names the asset and says why the download failed.
    EXPECT_EQ(e.kind(), ZovarIviduvaError::Case::downloadFailed);
    EXPECT_EQ(e.asset().raw, "GONE/L0/001");
    EXPECT_EQ(e.text(), "asset is no longer in the Photos library");
  }
}

TEST_F(PhotoKitSourceTest, AuthorizationMapping) {
  using S = LibraryAuthorizationStatus;
  struct Case {
    S status;
    PhotoAuthorization mapped;
  };
  // Restricted and an unknown raw status both count as denied. Limited counts as authorized but
  // logs kLimitedAccess, and only limited logs it.
  for (const auto& c : std::vector<Case>{{S::notDetermined, PhotoAuthorization::notDetermined},
                                         {S::restricted, PhotoAuthorization::denied},
                                         {S::denied, PhotoAuthorization::denied},
                                         {S::authorized, PhotoAuthorization::authorized},
                                         {S::limited, PhotoAuthorization::authorized},
                                         {static_cast<S>(9), PhotoAuthorization::denied}}) {
    log->clear();
    library->setAuthorization(c.status);
    auto s = source;
    // The source is copied into the coroutine lambda, so it is captured by value rather than
    // borrowed from the fixture.
    EXPECT_EQ(run([s]() -> Async<PhotoAuthorization> { co_return co_await s->authorizationStatus(); }), c.mapped)
        << static_cast<int>(c.status);
    const bool logged = log->contains(photos_text::kLimitedAccess);
    EXPECT_EQ(logged, c.status == S::limited);
  }
  // Reading the status never asks the library for access.
  EXPECT_EQ(library->authorizationRequests(), 0) << "the status never prompts";
}

TEST_F(PhotoKitSourceTest, RequestingAccessWaitsForTheAnswer) {
  library->setAuthorization(LibraryAuthorizationStatus::notDetermined);
  // The prompt answers limited, which maps to authorized, just as the status does above.
  library->setRequestAnswer(LibraryAuthorizationStatus::limited);
  auto s = source;
  EXPECT_EQ(run([s]() -> Async<PhotoAuthorization> { co_return co_await s->requestAuthorization(); }),
            PhotoAuthorization::authorized);
  EXPECT_EQ(library->authorizationRequests(), 1);
  const auto entries = log->entries(KVLog::photokit);
  // The request logs exactly one line, at notice level.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::notice);
}

TEST_F(PhotoKitSourceTest, EveryChangeStreamGetsTheChangeAndKeepsOnlyTheNewest) {
  auto first = source->libraryChanges();
  auto second = source->libraryChanges();
  // Two notifications before any read: each stream keeps only the newest event, so each yields
  // one.
  library->notifyChange();
  library->notifyChange();
  auto take = [&](const AsyncStream<LibraryChange>& s) {
    // This runs next() to completion and reports whether the stream gave an event rather than
    // ending.
    return run([s]() -> Async<bool> { co_return (co_await s.next()).has_value(); });
  };
  EXPECT_TRUE(take(first));
  EXPECT_TRUE(take(second));
  // Two notifications, one pending event each.
  library->notifyChange();
  // After cancel, the second stream is terminated, and the later notification only reaches the
  // first stream.
  second.cancel();
  library->notifyChange();
  EXPECT_TRUE(take(first));
  EXPECT_TRUE(second.isTerminated());
}

TEST_F(PhotoKitSourceTest, DestroyingTheSourceEndsItsStreamsAndStopsObserving) {
  // The one observer is the fixture's own source.
  EXPECT_EQ(library->observerCount(), 1u);
  auto changes = source->libraryChanges();
  source.reset();
  // Destroying the source removes its observer and ends the streams it handed out.
  EXPECT_EQ(library->observerCount(), 0u);
  EXPECT_TRUE(changes.isTerminated());
  library->notifyChange();  // nobody listens any more
}

TEST_F(PhotoKitSourceTest, LazySourceTouchesTheLibraryOnlyOnFirstUseAndOnce) {
  int made = 0;
  auto lazy = std::make_shared<LazyPhotoSource>(
      [&]() -> std::shared_ptr<PhotoLibrary> {
        ++made;
        return library;
      },
      KVLog::make(log, KVLog::photokit));
  EXPECT_FALSE(lazy->isLoaded());
  EXPECT_EQ(made, 0);
  library->addAsset(fixtureAsset("H/L0/001", kCreated), {resource(LibraryResourceType::photo, "A.JPG")});
  auto hidden = fixtureAsset("I/L0/001", kCreated);
  hidden.isHidden = true;
  library->addAsset(hidden, {});
  // The hidden asset is counted too, so the count is 2.
  EXPECT_EQ(run([lazy]() -> Async<std::int64_t> { co_return co_await lazy->assetCount(); }), 2);
  EXPECT_EQ(run([lazy]() -> Async<std::size_t> { co_return (co_await lazy->assets()).size(); }), 2u);
  auto changes = lazy->libraryChanges();
  EXPECT_TRUE(lazy->isLoaded());
  // Three calls and one stream, yet the factory ran once.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(library->observerCount(), 2u);  // the fixture's own source and the lazy one's
}

// Looking at a photo folder reads the disk for seconds: with a blocking
// executor, no call that reaches the library runs on the caller's thread
// (the interface thread, in the application).
TEST_F(PhotoKitSourceTest, WithABlockingExecutorTheLibraryIsNeverLookedAtOnTheCallersThread) {
  class ThreadsSeen final : public test::ForwardingPhotoLibrary {
   public:
    using ForwardingPhotoLibrary::ForwardingPhotoLibrary;
    // Each override records the calling thread and then forwards the call. These four are the
    // library calls the lazy source makes below.
    LibraryAuthorizationStatus authorizationStatus() override {
      seen();
      return ForwardingPhotoLibrary::authorizationStatus();
    }
    AssetFetchResult fetchAssets(const FetchOptions& options) override {
      seen();
      return ForwardingPhotoLibrary::fetchAssets(options);
    }
    std::vector<AssetCollection> fetchRegularAlbums() override {
      seen();
      return ForwardingPhotoLibrary::fetchRegularAlbums();
    }
    std::vector<LibraryResource> assetResources(const LibraryAsset& asset) override {
      seen();
      return ForwardingPhotoLibrary::assetResources(asset);
    }
    std::set<std::thread::id> threads() {
      std::lock_guard lk(mutex_);
      return threads_;
    }

   private:
    // Library calls arrive on the pool's thread while the test thread reads the set, so both sides
    // take the mutex.
    void seen() {
      std::lock_guard lk(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    std::mutex mutex_;
    std::set<std::thread::id> threads_;
  };
  library->addAsset(fixtureAsset("H/L0/001", kCreated), {resource(LibraryResourceType::photo, "A.JPG")});
  auto watched = std::make_shared<ThreadsSeen>(library);
  // A one-thread asio pool is the blocking executor, passed as the lazy source's third argument.
  asio::thread_pool pool(1);
  auto lazy = std::make_shared<LazyPhotoSource>([watched] { return watched; }, KVLog::make(log, KVLog::photokit),
                                                pool.get_executor());
  EXPECT_EQ(run([lazy]() -> Async<PhotoAuthorization> { co_return co_await lazy->authorizationStatus(); }),
            PhotoAuthorization::authorized);
  EXPECT_EQ(run([lazy]() -> Async<std::int64_t> { co_return co_await lazy->assetCount(); }), 1);
  EXPECT_EQ(run([lazy]() -> Async<std::size_t> { co_return (co_await lazy->assets()).size(); }), 1u);
  EXPECT_EQ(run([lazy]() -> Async<std::size_t> { co_return (co_await lazy->resources(AssetID{"H/L0/001"})).size(); }), 1u);
  const auto threads = watched->threads();
  // The set must not be empty, so the calls were observed at all, and the test's own thread must
  // not be in it.
  EXPECT_FALSE(threads.empty());
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // Waits for the pool's thread to finish before the pool and the watched library go out of scope.
  pool.join();
}

}  // namespace
}  // namespace kv
