/*
 * Keeps assets, resources and albums in a State that the library shares with one delivery task per
 * data request, all guarded by a single mutex. Fetches copy the matching assets out under the lock
 * and count the calls. requestData registers a Request and spawns deliver on the executor; deliver
 * streams the resource's bytes in chunks, sleeping on the clock when there is one, until it ends
 * in success, a configured error or a cancellation. cancelDataRequest and the destructor set the
 * Request's flag and fire its one-shot signal, which also ends stalled deliveries. Every
 * completion passes through a finish step that drops the request's table entries before calling
 * the handler.
 */
#include "tests/support/photos/FixturePhotoLibrary.h"

#include <algorithm>
#include <stdexcept>

#include "core/async/OneShot.h"
#include "core/async/Task.h"

namespace kv::test {

// The file name serves as both the original name and the reference, so lookups by reference go by
// file name. The owning asset's identifier is left for addAsset to fill in.
FixtureResource fixtureResource(LibraryResourceType type, std::string filename, std::vector<std::uint8_t> content,
                                std::string uti) {
  FixtureResource r;
  r.resource.type = type;
  r.resource.originalFilename = filename;
  r.resource.uniformTypeIdentifier = std::move(uti);
  r.resource.reference = std::move(filename);
  r.content = std::move(content);
  return r;
}

// Every asset gets a 4032 × 3024 pixel size and equal creation and modification dates. Only videos
// get a duration, 12.5 s.
LibraryAsset fixtureAsset(std::string localIdentifier, Date created, MediaType type, std::uint64_t subtypes) {
  LibraryAsset a;
  a.localIdentifier = std::move(localIdentifier);
  a.mediaType = type;
  a.mediaSubtypes = subtypes;
  a.creationDate = created;
  a.modificationDate = created;
  a.pixelWidth = 4032;
  a.pixelHeight = 3024;
  if (type == MediaType::video) a.duration = 12.5;
  return a;
}

// Shared by the request table and the delivery task. cancelled is polled around each chunk, while
// cancelSignal wakes a delivery that has stalled waiting to be cancelled.
struct FixturePhotoLibrary::Request {
  std::int32_t id = 0;
  std::string asset;
  LibraryResourceType type{};
  bool networkAllowed = false;
  DataReceivedHandler onData;
  DataCompletionHandler onCompletion;
  std::atomic<bool> cancelled{false};
  std::shared_ptr<OneShot<bool>> cancelSignal = std::make_shared<OneShot<bool>>();
};

// Held through a shared_ptr so delivery tasks keep it alive after the library is destroyed. mu
// guards every field, the counters included.
struct FixturePhotoLibrary::State {
  struct Entry {
    LibraryAsset asset;
    std::vector<FixtureResource> resources;
  };
  struct Album {
    AssetCollection collection;
    std::vector<std::string> members;
  };

  mutable std::mutex mu;
  std::vector<Entry> entries;
  std::vector<Album> albums;
  LibraryAuthorizationStatus authorization = LibraryAuthorizationStatus::authorized;
  std::optional<LibraryAuthorizationStatus> requestAnswer;
  std::vector<PhotoLibraryChangeObserver*> observers;
  std::map<std::int32_t, std::shared_ptr<Request>> requests;
  std::map<std::int32_t, Task<void>> producers;
  std::int32_t lastID = 0;
  int identifierFetches = 0;
  int resourceListings = 0;
  int authorizationRequests = 0;
  std::vector<bool> networkFlags;
  std::vector<std::int32_t> cancelled;
  std::vector<FetchOptions> optionsSeen;

  // A linear search that returns the first match. addAsset replaces an entry whose identifier
  // repeats, so at most one entry has a given identifier.
  Entry* find(const std::string& id) {
    for (auto& e : entries) {
      if (e.asset.localIdentifier == id) return &e;
    }
    return nullptr;
  }
  FixtureResource* resource(const std::string& id, LibraryResourceType type, const std::string& reference) {
    if (auto* e = find(id)) {
      for (auto& r : e->resources) {
        if (r.resource.type == type && r.resource.reference == reference) return &r;
      }
    }
    return nullptr;
  }
  // Hidden assets are returned only when the fetch options ask for them.
  bool visible(const LibraryAsset& a, const FetchOptions& o) const { return o.includeHiddenAssets || !a.isHidden; }
};

FixturePhotoLibrary::FixturePhotoLibrary(Executor executor, Clock* clock)
    : executor_(std::move(executor)), clock_(clock), state_(std::make_shared<State>()) {}

// Both tables are taken out under the lock and acted on after it is released, because a delivery
// that wakes up finishes by locking mu to erase itself.
FixturePhotoLibrary::~FixturePhotoLibrary() {
  std::map<std::int32_t, Task<void>> producers;
  std::map<std::int32_t, std::shared_ptr<Request>> requests;
  {
    std::lock_guard lk(state_->mu);
    producers.swap(state_->producers);
    requests.swap(state_->requests);
  }
  // Stalled requests wait for a cancellation that would never come.
  for (auto& [_, request] : requests) {
    request->cancelled = true;
    request->cancelSignal->resume(true);
  }
  // A producer stopped here ends in deliver's catch, which reports the request as cancelled.
  for (auto& [_, task] : producers) task.cancel();
}

// The resources are stamped with the asset's identifier before locking. An existing identifier
// keeps its place in the list, but its asset and resources are replaced wholesale.
void FixturePhotoLibrary::addAsset(LibraryAsset asset, std::vector<FixtureResource> resources) {
  for (auto& r : resources) r.resource.assetLocalIdentifier = asset.localIdentifier;
  std::lock_guard lk(state_->mu);
  if (auto* e = state_->find(asset.localIdentifier)) {
    e->asset = std::move(asset);
    e->resources = std::move(resources);
  } else {
    state_->entries.push_back({std::move(asset), std::move(resources)});
  }
}

// Albums still list the removed identifier as a member; album fetches skip it because find no
// longer matches it.
void FixturePhotoLibrary::removeAsset(const std::string& localIdentifier) {
  std::lock_guard lk(state_->mu);
  std::erase_if(state_->entries, [&](const State::Entry& e) { return e.asset.localIdentifier == localIdentifier; });
}

// change runs while mu is held, so it must not call back into this library, whose mutex is not
// recursive.
void FixturePhotoLibrary::updateAsset(const std::string& localIdentifier,
                                      const std::function<void(LibraryAsset&)>& change) {
  std::lock_guard lk(state_->mu);
  auto* e = state_->find(localIdentifier);
  if (!e) throw std::logic_error("FixturePhotoLibrary: no asset " + localIdentifier);
  change(e->asset);
}

// Only the first resource of the given type is changed, and a missing asset or type throws
// logic_error. As in updateAsset, the callback runs under the lock.
void FixturePhotoLibrary::changeResource(const std::string& localIdentifier, LibraryResourceType type,
                                         const std::function<void(FixtureResource&)>& change) {
  std::lock_guard lk(state_->mu);
  auto* e = state_->find(localIdentifier);
  if (!e) throw std::logic_error("FixturePhotoLibrary: no asset " + localIdentifier);
  for (auto& r : e->resources) {
    if (r.resource.type == type) {
      change(r);
      return;
    }
  }
  throw std::logic_error("FixturePhotoLibrary: no such resource of " + localIdentifier);
}

void FixturePhotoLibrary::addAlbum(AssetCollection album, std::vector<std::string> members) {
  std::lock_guard lk(state_->mu);
  state_->albums.push_back({std::move(album), std::move(members)});
}

void FixturePhotoLibrary::setAuthorization(LibraryAuthorizationStatus status) {
  std::lock_guard lk(state_->mu);
  state_->authorization = status;
}

void FixturePhotoLibrary::setRequestAnswer(LibraryAuthorizationStatus status) {
  std::lock_guard lk(state_->mu);
  state_->requestAnswer = status;
}

// Observers are copied and then called outside the lock, so an observer may fetch, unregister or
// otherwise call back in during the notification.
void FixturePhotoLibrary::notifyChange() {
  std::vector<PhotoLibraryChangeObserver*> observers;
  {
    std::lock_guard lk(state_->mu);
    observers = state_->observers;
  }
  for (auto* o : observers) o->photoLibraryDidChange();
}

int FixturePhotoLibrary::identifierFetches() const {
  std::lock_guard lk(state_->mu);
  return state_->identifierFetches;
}
int FixturePhotoLibrary::resourceListings() const {
  std::lock_guard lk(state_->mu);
  return state_->resourceListings;
}
int FixturePhotoLibrary::authorizationRequests() const {
  std::lock_guard lk(state_->mu);
  return state_->authorizationRequests;
}
// One network flag is recorded per requestData call, so the list's length is the number of data
// requests.
int FixturePhotoLibrary::dataRequests() const {
  std::lock_guard lk(state_->mu);
  return static_cast<int>(state_->networkFlags.size());
}
std::vector<bool> FixturePhotoLibrary::networkFlags() const {
  std::lock_guard lk(state_->mu);
  return state_->networkFlags;
}
std::vector<std::int32_t> FixturePhotoLibrary::cancelledRequests() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}
std::size_t FixturePhotoLibrary::observerCount() const {
  std::lock_guard lk(state_->mu);
  return state_->observers.size();
}
std::vector<FetchOptions> FixturePhotoLibrary::fetchOptionsSeen() const {
  std::lock_guard lk(state_->mu);
  return state_->optionsSeen;
}

LibraryAuthorizationStatus FixturePhotoLibrary::authorizationStatus() {
  std::lock_guard lk(state_->mu);
  return state_->authorization;
}

// The stored answer replaces the status only while it is notDetermined. With notDetermined and an
// answer of denied, both the status and the reply become denied; an authorized library replies
// authorized whatever answer is set.
void FixturePhotoLibrary::requestAuthorization(std::function<void(LibraryAuthorizationStatus)> done) {
  LibraryAuthorizationStatus answer;
  {
    std::lock_guard lk(state_->mu);
    ++state_->authorizationRequests;
    if (state_->authorization == LibraryAuthorizationStatus::notDetermined && state_->requestAnswer) {
      state_->authorization = *state_->requestAnswer;
    }
    answer = state_->authorization;
  }
  // The answer comes later, from elsewhere, as a prompt's would.
  asio::post(executor_, [done = std::move(done), answer] { done(answer); });
}

void FixturePhotoLibrary::registerChangeObserver(PhotoLibraryChangeObserver* observer) {
  std::lock_guard lk(state_->mu);
  state_->observers.push_back(observer);
}

void FixturePhotoLibrary::unregisterChangeObserver(PhotoLibraryChangeObserver* observer) {
  std::lock_guard lk(state_->mu);
  std::erase(state_->observers, observer);
}

// Visible assets are copied under the lock in insertion order and sorted outside it. Only the key
// "creationDate" is honoured, and stably, so equal dates keep insertion order; any other key
// leaves the assets unsorted.
AssetFetchResult FixturePhotoLibrary::fetchAssets(const FetchOptions& options) {
  std::vector<LibraryAsset> out;
  {
    std::lock_guard lk(state_->mu);
    state_->optionsSeen.push_back(options);
    for (const auto& e : state_->entries) {
      if (state_->visible(e.asset, options)) out.push_back(e.asset);
    }
  }
  if (options.sort && options.sort->key == "creationDate") {
    std::stable_sort(out.begin(), out.end(), [&](const LibraryAsset& a, const LibraryAsset& b) {
      return options.sort->ascending ? a.creationDate < b.creationDate : b.creationDate < a.creationDate;
    });
  }
  return AssetFetchResult::of(std::move(out));
}

// Results follow the order of the given identifiers. Unknown or hidden ones are dropped, and a
// repeated identifier yields its asset twice.
AssetFetchResult FixturePhotoLibrary::fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers,
                                                                       const FetchOptions& options) {
  std::vector<LibraryAsset> out;
  std::lock_guard lk(state_->mu);
  ++state_->identifierFetches;
  state_->optionsSeen.push_back(options);
  for (const auto& id : identifiers) {
    if (const auto* e = state_->find(id); e && state_->visible(e->asset, options)) out.push_back(e->asset);
  }
  return AssetFetchResult::of(std::move(out));
}

// Albums are matched by local identifier, so two added albums with the same identifier contribute
// their members one after the other.
AssetFetchResult FixturePhotoLibrary::fetchAssetsInCollection(const AssetCollection& collection,
                                                              const FetchOptions& options) {
  std::vector<LibraryAsset> out;
  std::lock_guard lk(state_->mu);
  state_->optionsSeen.push_back(options);
  for (const auto& album : state_->albums) {
    if (album.collection.localIdentifier != collection.localIdentifier) continue;
    for (const auto& id : album.members) {
      if (const auto* e = state_->find(id); e && state_->visible(e->asset, options)) out.push_back(e->asset);
    }
  }
  return AssetFetchResult::of(std::move(out));
}

std::vector<AssetCollection> FixturePhotoLibrary::fetchRegularAlbums() {
  std::lock_guard lk(state_->mu);
  std::vector<AssetCollection> out;
  for (const auto& a : state_->albums) out.push_back(a.collection);
  return out;
}

// An unknown asset yields an empty list but still counts as a listing.
std::vector<LibraryResource> FixturePhotoLibrary::assetResources(const LibraryAsset& asset) {
  std::lock_guard lk(state_->mu);
  ++state_->resourceListings;
  std::vector<LibraryResource> out;
  if (const auto* e = state_->find(asset.localIdentifier)) {
    for (const auto& r : e->resources) out.push_back(r.resource);
  }
  return out;
}

// Request identifiers start at 1 and rise by one per call. The task captures the state, request
// and clock by value rather than this, so it can run on after the library is gone.
std::int32_t FixturePhotoLibrary::requestData(const LibraryResource& resource, const DataRequestOptions& options,
                                              DataReceivedHandler onData, DataCompletionHandler onCompletion) {
  auto request = std::make_shared<Request>();
  request->asset = resource.assetLocalIdentifier;
  request->type = resource.type;
  request->networkAllowed = options.networkAccessAllowed;
  request->onData = std::move(onData);
  request->onCompletion = std::move(onCompletion);
  {
    std::lock_guard lk(state_->mu);
    request->id = ++state_->lastID;
    state_->networkFlags.push_back(options.networkAccessAllowed);
    state_->requests.emplace(request->id, request);
  }
  auto state = state_;
  auto* clock = clock_;
  auto producer = Task<void>::spawn(executor_, [state, request, clock]() -> Async<void> {
    co_await deliver(state, request, clock);
  });
  {
    std::lock_guard lk(state_->mu);
    state_->producers.emplace(request->id, producer);
  }
  return request->id;
}

// The identifier is logged even when no such request is live, so tests see every cancellation
// sent. A live request gets both its flag set and its signal fired, which covers deliveries
// between chunks as well as stalled ones.
void FixturePhotoLibrary::cancelDataRequest(std::int32_t requestID) {
  std::shared_ptr<Request> request;
  {
    std::lock_guard lk(state_->mu);
    state_->cancelled.push_back(requestID);
    if (const auto it = state_->requests.find(requestID); it != state_->requests.end()) request = it->second;
  }
  if (request) {
    request->cancelled = true;
    request->cancelSignal->resume(true);
  }
}

Async<void> FixturePhotoLibrary::deliver(std::shared_ptr<State> state, std::shared_ptr<Request> request, Clock* clock) {
  // Every outcome ends here: the request's table entries are dropped under the lock, and then the
  // completion handler runs without it.
  auto finish = [&](std::exception_ptr error) {
    {
      std::lock_guard lk(state->mu);
      state->requests.erase(request->id);
      state->producers.erase(request->id);
    }
    request->onCompletion(error);
  };
  auto cancelledError = [] {
    return std::make_exception_ptr(LibraryError::photos(LibraryError::userCancelled, "The operation was cancelled."));
  };

  // The first resource of the requested type is copied out, so changes made through changeResource
  // after this point do not affect this delivery.
  std::optional<FixtureResource> resource;
  {
    std::lock_guard lk(state->mu);
    if (auto* e = state->find(request->asset)) {
      for (const auto& r : e->resources) {
        if (r.resource.type == request->type) {
          resource = r;
          break;
        }
      }
    }
  }
  if (!resource) {
    // An asset that is gone, or that has no resource of this type, ends the request with this
    // library error and no data.
    finish(std::make_exception_ptr(LibraryError::photos(3201, "The asset resource could not be found.")));
    co_return;
  }
  try {
    // A resource that is not local needs network access. Once the optional download delay has
    // passed, every resource of this type on the asset is marked local, so later requests skip the
    // delay.
    if (!resource->local) {
      if (!request->networkAllowed) {
        finish(std::make_exception_ptr(
            LibraryError::photos(LibraryError::networkAccessRequired, "Network access is required to download this resource.")));
        co_return;
      }
      if (clock && resource->downloadDelay.count() > 0) co_await clock->sleep(resource->downloadDelay);
      std::lock_guard lk(state->mu);
      if (auto* e = state->find(request->asset)) {
        for (auto& r : e->resources) {
          if (r.resource.type == request->type) r.local = true;
        }
      }
    }
    const auto& bytes = resource->content;
    std::size_t sent = 0;
    // A stall takes precedence over a failure, and both are clamped to the content size. With 100
    // bytes, a failure and failAfterBytes 40, 40 bytes go out before the error; with
    // stallAfterBytes 150, all 100 go out and the request then waits.
    const std::size_t limit = resource->stallAfterBytes
                                  ? std::min(*resource->stallAfterBytes, bytes.size())
                                  : (resource->failure ? std::min(resource->failAfterBytes, bytes.size()) : bytes.size());
    while (sent < limit) {
      // Cancellation is checked after each chunk delay and before each chunk is handed over.
      if (clock && resource->chunkDelay.count() > 0) co_await clock->sleep(resource->chunkDelay);
      if (request->cancelled) {
        finish(cancelledError());
        co_return;
      }
      // With chunkSize 30 and limit 40, the chunks are 30 bytes and then 10.
      const std::size_t n = std::min(resource->chunkSize, limit - sent);
      request->onData(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(sent + n)));
      sent += n;
      // Re-posting to the executor after each chunk lets other queued work run between chunks.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // A stalled request waits on the signal, whatever value it carries, and always ends as
    // cancelled.
    if (resource->stallAfterBytes) {
      co_await request->cancelSignal->wait();
      finish(cancelledError());
      co_return;
    }
    // A cancellation that arrives after the last chunk still turns a success or a failure into a
    // cancelled completion.
    if (request->cancelled) {
      finish(cancelledError());
      co_return;
    }
    finish(resource->failure ? std::make_exception_ptr(*resource->failure) : nullptr);
  } catch (...) {
    // The producer was stopped (the library went away).
    finish(cancelledError());
  }
}

}  // namespace kv::test
