/*
 * Implements the photo source over a PhotoLibrary, running library calls that may block through
 * blockingCall. An enumeration builds records from a fetch sorted by creation date and leaves each
 * asset's resource list in resourceCache_, which resources() consults before fetching again.
 * data() streams one resource's bytes, with a DataRequestHandle tying the stream's end to the
 * library's cancel. Change notifications fan out to every open libraryChanges stream; the source
 * registers as observer on construction and unregisters on destruction.
 */
#include "photos/PhotoKitSource.h"

#include <algorithm>

#include "archive/RandomUUID.h"
#include "archive/ZovarIviduvaError.h"
#include "core/async/OneShot.h"
#include "photos/BlockingCall.h"
#include "photos/DataRequestHandle.h"
#include "photos/PhotoKitMapping.h"
#include "core/Redaction.h"
#include "photos/PhotosTexts.h"

namespace kv {

using photokit::blockingCall;

std::shared_ptr<PhotoKitSource> PhotoKitSource::make(std::shared_ptr<PhotoLibrary> library, Logger log,
                                                     std::optional<Executor> blockingExecutor) {
  return std::shared_ptr<PhotoKitSource>(new PhotoKitSource(std::move(library), std::move(log), std::move(blockingExecutor)));
}

PhotoKitSource::PhotoKitSource(std::shared_ptr<PhotoLibrary> library, Logger log, std::optional<Executor> blockingExecutor)
    : library_(std::move(library)), log_(std::move(log)), blocking_(std::move(blockingExecutor)) {
  library_->registerChangeObserver(this);
}

PhotoKitSource::~PhotoKitSource() {
  library_->unregisterChangeObserver(this);
  // Swapping the map out under the lock leaves continuations_ empty and lets the streams be
  // finished without holding lock_.
  std::map<std::string, AsyncStream<LibraryChange>> open;
  {
    std::lock_guard lk(lock_);
    open.swap(continuations_);
  }
  // Their termination handlers find the source gone and do nothing.
  for (auto& [_, stream] : open) stream.finish();
}

Async<PhotoAuthorization> PhotoKitSource::authorizationStatus() {
  // Looking at the library can block (a folder on a network mount).
  auto library = library_;
  const auto status = co_await blockingCall(blocking_, [library] { return library->authorizationStatus(); });
  co_return photokit::mapAuthorization(status, log_);
}

Async<PhotoAuthorization> PhotoKitSource::requestAuthorization() {
  // The OneShot is shared with the library's callback, so the callback's resume always has a live
  // target to deliver the status to.
  auto answer = std::make_shared<OneShot<LibraryAuthorizationStatus>>();
  library_->requestAuthorization([answer](LibraryAuthorizationStatus status) { answer->resume(status); });
  const auto status = co_await answer->wait();
  co_return photokit::mapAuthorization(status, log_);
}

Async<std::vector<AssetRecord>> PhotoKitSource::assets() { return assets(AssetProgress{}); }

Async<std::vector<AssetRecord>> PhotoKitSource::assets(AssetProgress progress) {
  auto self = shared_from_this();
  // self keeps the source alive while the enumeration runs on the blocking executor.
  co_return co_await blockingCall(blocking_, [self, progress = std::move(progress)] { return self->enumerate(progress); });
}

std::unordered_map<std::string, std::vector<std::string>> PhotoKitSource::albumMap() {
  std::unordered_map<std::string, std::vector<std::string>> map;
  const auto options = photokit::fetchOptions();
  for (const auto& album : library_->fetchRegularAlbums()) {
    // Albums without a title, or with an empty one, add nothing. An asset in two albums with the
    // same title gets that title twice.
    if (!album.localizedTitle || album.localizedTitle->empty()) continue;
    const auto members = library_->fetchAssetsInCollection(album, options);
    for (std::size_t i = 0; i < members.count(); ++i) map[members.at(i).localIdentifier].push_back(*album.localizedTitle);
  }
  return map;
}

// One enumeration's state: the album map, the fetch, and the resource lists
// read so far, which become the resource cache once every asset was read.
struct PhotoKitSource::Listing {
  std::unordered_map<std::string, std::vector<std::string>> albums;
  AssetFetchResult fetched;
  ResourceCache::Map resources;
  std::size_t done = 0;
};

PhotoKitSource::Listing PhotoKitSource::startListing() {
  Listing listing;
  listing.albums = albumMap();
  listing.fetched = library_->fetchAssets(photokit::enumerationFetchOptions());
  listing.resources.reserve(listing.fetched.count());
  return listing;
}

std::vector<AssetRecord> PhotoKitSource::listNext(Listing& listing, std::size_t count, const AssetProgress& progress) {
  static const std::vector<std::string> noAlbums;
  // objects clamps the end, so the last page returns just the rest: with 600 assets, done at 500
  // and a count of 250, it reads 100.
  const auto objects = listing.fetched.objects(listing.done, listing.done + count);
  std::vector<AssetRecord> records;
  records.reserve(objects.size());
  for (const auto& asset : objects) {
    auto resources = library_->assetResources(asset);
    const auto found = listing.albums.find(asset.localIdentifier);
    records.push_back(photokit::makeAssetRecord(asset, resources, found == listing.albums.end() ? noAlbums : found->second));
    listing.resources.insert_or_assign(asset.localIdentifier, ResourceList{std::move(resources)});
    ++listing.done;
    // Progress is reported every 250 assets, counted across pages (250, 500, 750), and
    // finishListing then reports the final total.
    if (listing.done % 250 == 0 && progress) progress(static_cast<std::int64_t>(listing.done));
  }
  return records;
}

void PhotoKitSource::finishListing(Listing& listing, const AssetProgress& progress) {
  // The cache is replaced only after every asset was read, so a listing that stops early leaves
  // the previous cache in place.
  resourceCache_.replace(std::move(listing.resources));
  if (progress) progress(static_cast<std::int64_t>(listing.done));
}

std::vector<AssetRecord> PhotoKitSource::enumerate(const AssetProgress& progress) {
  Listing listing = startListing();
  auto records = listNext(listing, listing.fetched.count(), progress);
  finishListing(listing, progress);
  return records;
}

Async<void> PhotoKitSource::assetPages(AssetProgress progress, std::size_t pageSize, AssetPageHandler onPage) {
  auto self = shared_from_this();
  // A page size of 0 becomes 1, so each step advances the listing.
  pageSize = std::max<std::size_t>(pageSize, 1);
  // The listing lives here; each step on the blocking executor uses it while
  // this task waits, and only one step runs at a time.
  auto listing = std::make_shared<Listing>(co_await blockingCall(blocking_, [self] { return self->startListing(); }));
  while (listing->done < listing->fetched.count()) {
    // progress is captured by reference; it lives in this coroutine's frame, which waits for the
    // step to finish.
    auto page = co_await blockingCall(blocking_, [self, listing, pageSize, &progress] {
      return self->listNext(*listing, pageSize, progress);
    });
    co_await onPage(std::move(page));
  }
  finishListing(*listing, progress);
}

std::int64_t PhotoKitSource::filesStillBeingWritten() {
  return static_cast<std::int64_t>(library_->filesStillBeingWritten());
}

Async<std::int64_t> PhotoKitSource::assetCount() {
  auto library = library_;
  co_return co_await blockingCall(blocking_, [library] {
    return static_cast<std::int64_t>(library->fetchAssets(photokit::fetchOptions()).count());
  });
}

Async<std::vector<ResourceDescriptor>> PhotoKitSource::resources(AssetID asset) {
  // A cached list from the last enumeration spares the fetch. Without one, the asset is looked up
  // by identifier on the blocking executor, and downloadFailed is thrown if it is gone.
  if (auto cached = resourceCache_.take(asset.raw)) co_return photokit::makeDescriptors(asset, cached->items);
  auto library = library_;
  co_return co_await blockingCall(blocking_, [library, asset] {
    const auto found = library->fetchAssetsWithLocalIdentifiers({asset.raw}, photokit::fetchOptions()).firstObject();
    if (!found) throw ZovarIviduvaError::downloadFailed(asset, std::string(photos_text::kAssetVanished));
    return photokit::makeDescriptors(asset, library->assetResources(*found));
  });
}

DataStream PhotoKitSource::data(ResourceDescriptor descriptor, bool allowNetwork) {
  DataStream stream(StreamBuffering::unbounded);

  std::optional<LibraryResource> resource;
  // The resource is looked up fresh rather than from the cache. The first one whose archive type
  // matches is used, the same choice makeDescriptors makes.
  const auto found =
      library_->fetchAssetsWithLocalIdentifiers({descriptor.assetID.raw}, photokit::fetchOptions()).firstObject();
  if (found) {
    for (auto& r : library_->assetResources(*found)) {
      if (photokit::mapResourceType(r.type) == descriptor.type) {
        resource = std::move(r);
        break;
      }
    }
  }
  if (!resource) {
    stream.finish(std::make_exception_ptr(ZovarIviduvaError::downloadFailed(
        descriptor.assetID, std::string(storedString(descriptor.type)) + std::string(photos_text::kResourceNotFoundSuffix))));
    return stream;
  }

  auto library = library_;
  // The handle decides when the library's cancel is sent. The termination handler only marks the
  // cancellation, and since the identifier is recorded after requestData returns, an earlier
  // cancel waits for it.
  auto handle = std::make_shared<DataRequestHandle>([library](std::int32_t id) { library->cancelDataRequest(id); });
  stream.onTermination([handle] { handle->cancel(); });

  DataRequestOptions options;
  options.networkAccessAllowed = allowNetwork;
  const auto id = library_->requestData(
      *resource, options, [stream](std::vector<std::uint8_t> chunk) { stream.yield(std::move(chunk)); },
      [stream, handle, asset = descriptor.assetID, filename = resource->originalFilename,
       log = log_](std::exception_ptr error) {
        // complete() keeps a later termination from sending a cancel, and reports whether the
        // consumer had already stopped, which turns any outcome into a cancellation.
        const bool cancelled = handle->complete();
        auto mapped = photokit::mapDataRequestError(error, cancelled, asset);
        if (mapped && !isCancellation(mapped)) {
          log.error(photos_text::kDataRequestFailed, priv(filename), pub(redact(photokit::describe(error))));
        }
        stream.finish(mapped);
      });
  handle->recordRequestID(id);
  return stream;
}

AsyncStream<LibraryChange> PhotoKitSource::libraryChanges() {
  AsyncStream<LibraryChange> stream(StreamBuffering::newestOnly);
  // A random key for each stream lets each termination handler erase exactly its own entry.
  const std::string key = randomUUIDString();
  {
    std::lock_guard lk(lock_);
    continuations_.emplace(key, stream);
  }
  // The weak pointer keeps open streams from holding the source alive; once the source is gone,
  // the handler does nothing.
  std::weak_ptr<PhotoKitSource> weak = weak_from_this();
  stream.onTermination([weak, key] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->lock_);
      self->continuations_.erase(key);
    }
  });
  return stream;
}

void PhotoKitSource::photoLibraryDidChange() {
  // Streams are copied out under the lock and yielded to without it, so a stream's own callbacks
  // never run while lock_ is held.
  std::vector<AsyncStream<LibraryChange>> targets;
  {
    std::lock_guard lk(lock_);
    targets.reserve(continuations_.size());
    for (const auto& [_, stream] : continuations_) targets.push_back(stream);
  }
  for (const auto& stream : targets) stream.yield(LibraryChange{});
}

}  // namespace kv
