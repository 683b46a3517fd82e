/*
 * An in-memory PhotoSource whose mutable state sits in one State behind a mutex, held by
 * shared_ptr so stream callbacks can reach it through a weak_ptr. Tests fill the library and set
 * switches through the setters; the PhotoSource calls then read that state under the lock and bump
 * counters. data() copies the matching content and behaviour under the lock, then spawns a
 * producer task on the executor that yields chunks into the returned stream. The stream's
 * termination callback lowers the open count, counts a cancellation and cancels the producer if it
 * had not finished, and the destructor cancels every producer still registered.
 */
#include "tests/support/archive/FakePhotoSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "archive/ZovarIviduvaError.h"
#include "core/async/Task.h"

namespace kv::test {

ByteChunk bytesOf(std::string_view text) { return ByteChunk(text.begin(), text.end()); }

// Each byte is the top 8 bits of a 32-bit linear congruential step, so the same seed and count
// always give the same bytes. The seed is first mixed by an odd multiplier, a one-to-one map on
// 32-bit values, so distinct seeds start from distinct states.
ByteChunk patternBytes(std::size_t count, std::uint32_t seed) {
  ByteChunk out(count);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

AssetRecord makeAsset(std::string id, Date createdAt, std::string originalFilename, AssetKind kind) {
  AssetRecord a;
  a.id = AssetID{std::move(id)};
  a.kind = kind;
  a.createdAt = createdAt;
  a.modifiedAt = createdAt;
  a.originalFilename = std::move(originalFilename);
  // Fixed dimensions, since makeAsset takes no size.
  a.pixelWidth = 4032;
  a.pixelHeight = 3024;
  return a;
}

FakeResource makeResource(const AssetRecord& asset, ResourceType type, std::string filename, ByteChunk content,
                          std::string uti) {
  FakeResource r;
  // The size of content becomes the descriptor's expected byte count.
  r.descriptor = ResourceDescriptor{asset.id, type, std::move(filename), std::move(uti),
                                    static_cast<std::int64_t>(content.size()), std::nullopt};
  r.content = std::move(content);
  return r;
}

// Assets live in a vector to keep insertion order, so find is a linear scan; every field is read
// and written only with mu held.
struct FakePhotoSource::State {
  struct Entry {
    AssetRecord asset;
    std::vector<FakeResource> resources;
    std::exception_ptr resourcesError;
  };

  mutable std::mutex mu;
  std::vector<Entry> entries;
  PhotoAuthorization authorization = PhotoAuthorization::authorized;
  PhotoAuthorization requestAnswer = PhotoAuthorization::authorized;
  std::exception_ptr assetsError;
  // failAfterPages has an effect only while pagesError is set.
  std::size_t pageSize = 0;  // 0: as the caller asks
  std::size_t failAfterPages = 0;
  std::exception_ptr pagesError;
  std::int64_t stillBeingWritten = 0;
  bool countHeld = false;
  // Keyed by the raw asset id and resource type; a resource with no entry here gets
  // defaultBehaviour.
  std::map<std::pair<std::string, ResourceType>, DataBehaviour> behaviours;
  DataBehaviour defaultBehaviour;
  int dataRequests = 0;
  int cancellations = 0;
  int open = 0;
  int maxOpen = 0;
  int resourcesCalls = 0;
  int assetsCalls = 0;
  std::vector<ResourceDescriptor> requested;
  std::vector<bool> networkFlags;
  std::vector<AsyncStream<LibraryChange>> changeStreams;
  // Running producers by request id, so a stream's termination callback can find and cancel its
  // own task.
  std::map<int, Task<void>> producers;

  Entry* find(const AssetID& id) {
    for (auto& e : entries) {
      if (e.asset.id == id) return &e;
    }
    return nullptr;
  }
  // The const overload reuses the non-const scan; the scan changes nothing.
  const Entry* find(const AssetID& id) const { return const_cast<State*>(this)->find(id); }
};

FakePhotoSource::FakePhotoSource(Executor executor, Clock* clock)
    : executor_(std::move(executor)), clock_(clock), state_(std::make_shared<State>()) {}

FakePhotoSource::~FakePhotoSource() {
  // The map is swapped out under the lock and the tasks cancelled after releasing it, so no
  // cancellation runs while mu is held.
  std::map<int, Task<void>> producers;
  {
    std::lock_guard lk(state_->mu);
    producers.swap(state_->producers);
  }
  for (auto& [_, task] : producers) task.cancel();
}

FakePhotoSource& FakePhotoSource::addAsset(AssetRecord asset, std::vector<FakeResource> resources) {
  std::lock_guard lk(state_->mu);
  // Replacing keeps the entry's place in the order and its resourcesError.
  if (auto* e = state_->find(asset.id)) {
    e->asset = std::move(asset);
    e->resources = std::move(resources);
  } else {
    state_->entries.push_back({std::move(asset), std::move(resources), nullptr});
  }
  return *this;
}

void FakePhotoSource::update(const AssetID& id, const std::function<void(AssetRecord&)>& change) {
  std::lock_guard lk(state_->mu);
  auto* e = state_->find(id);
  if (!e) throw std::logic_error("FakePhotoSource: no asset " + id.raw);
  change(e->asset);
}

void FakePhotoSource::removeAsset(const AssetID& id) {
  std::lock_guard lk(state_->mu);
  // addAsset never stores two entries with one id, so this removes at most one.
  std::erase_if(state_->entries, [&](const State::Entry& e) { return e.asset.id == id; });
}

void FakePhotoSource::setResources(const AssetID& id, std::vector<FakeResource> resources) {
  std::lock_guard lk(state_->mu);
  auto* e = state_->find(id);
  if (!e) throw std::logic_error("FakePhotoSource: no asset " + id.raw);
  e->resources = std::move(resources);
}

void FakePhotoSource::setContent(const AssetID& id, ResourceType type, ByteChunk content, bool keepExpectedBytes) {
  std::lock_guard lk(state_->mu);
  auto* e = state_->find(id);
  if (!e) throw std::logic_error("FakePhotoSource: no asset " + id.raw);
  for (auto& r : e->resources) {
    if (r.descriptor.type == type) {
      // Keeping the old expectedBytes lets a test make the descriptor's size disagree with the
      // bytes delivered.
      if (!keepExpectedBytes) r.descriptor.expectedBytes = static_cast<std::int64_t>(content.size());
      r.content = std::move(content);
      // Only the first resource of that type is changed.
      return;
    }
  }
  throw std::logic_error("FakePhotoSource: no resource " + std::string(storedString(type)) + " of " + id.raw);
}

void FakePhotoSource::setContentVersion(const AssetID& id, ResourceType type, std::optional<std::string> version) {
  std::lock_guard lk(state_->mu);
  auto* e = state_->find(id);
  if (!e) throw std::logic_error("FakePhotoSource: no asset " + id.raw);
  for (auto& r : e->resources) {
    if (r.descriptor.type == type) {
      r.descriptor.contentVersion = std::move(version);
      return;
    }
  }
  throw std::logic_error("FakePhotoSource: no resource " + std::string(storedString(type)) + " of " + id.raw);
}

std::vector<AssetRecord> FakePhotoSource::assetList() const {
  std::lock_guard lk(state_->mu);
  std::vector<AssetRecord> out;
  for (const auto& e : state_->entries) out.push_back(e.asset);
  return out;
}

std::optional<FakeResource> FakePhotoSource::resourceOf(const AssetID& id, ResourceType type) const {
  std::lock_guard lk(state_->mu);
  if (const auto* e = state_->find(id)) {
    for (const auto& r : e->resources) {
      if (r.descriptor.type == type) return r;
    }
  }
  return std::nullopt;
}

void FakePhotoSource::setAuthorization(PhotoAuthorization status) {
  std::lock_guard lk(state_->mu);
  state_->authorization = status;
}

void FakePhotoSource::setRequestAuthorizationAnswer(PhotoAuthorization status) {
  std::lock_guard lk(state_->mu);
  state_->requestAnswer = status;
}

void FakePhotoSource::failAssets(std::exception_ptr error) {
  std::lock_guard lk(state_->mu);
  state_->assetsError = std::move(error);
}

void FakePhotoSource::setPageSize(std::size_t records) {
  std::lock_guard lk(state_->mu);
  state_->pageSize = records;
}

void FakePhotoSource::failPagesAfter(std::size_t pages, std::exception_ptr error) {
  std::lock_guard lk(state_->mu);
  state_->failAfterPages = pages;
  state_->pagesError = std::move(error);
}

void FakePhotoSource::failResources(const AssetID& id, std::exception_ptr error) {
  std::lock_guard lk(state_->mu);
  auto* e = state_->find(id);
  if (!e) throw std::logic_error("FakePhotoSource: no asset " + id.raw);
  e->resourcesError = std::move(error);
}

void FakePhotoSource::setBehaviour(const AssetID& id, ResourceType type, DataBehaviour behaviour) {
  std::lock_guard lk(state_->mu);
  state_->behaviours[{id.raw, type}] = std::move(behaviour);
}

void FakePhotoSource::setDefaultBehaviour(DataBehaviour behaviour) {
  std::lock_guard lk(state_->mu);
  state_->defaultBehaviour = std::move(behaviour);
}

void FakePhotoSource::setFilesStillBeingWritten(std::int64_t count) {
  std::lock_guard lk(state_->mu);
  state_->stillBeingWritten = count;
}

std::int64_t FakePhotoSource::filesStillBeingWritten() {
  std::lock_guard lk(state_->mu);
  return state_->stillBeingWritten;
}

void FakePhotoSource::notifyLibraryChange() {
  std::vector<AsyncStream<LibraryChange>> streams;
  {
    std::lock_guard lk(state_->mu);
    // Streams already ended are dropped first, so the list does not grow with every
    // libraryChanges() call.
    std::erase_if(state_->changeStreams, [](const auto& s) { return s.isTerminated(); });
    streams = state_->changeStreams;
  }
  // Events are sent from a copy outside the lock.
  for (auto& s : streams) s.yield(LibraryChange{});
}

// Each use defines a const getter that reads one State field under the lock.
#define KV_FAKE_COUNTER(name, field)   \
  int FakePhotoSource::name() const {  \
    std::lock_guard lk(state_->mu);    \
    return state_->field;              \
  }
KV_FAKE_COUNTER(dataRequests, dataRequests)
KV_FAKE_COUNTER(cancellations, cancellations)
KV_FAKE_COUNTER(openStreams, open)
KV_FAKE_COUNTER(maxOpenStreams, maxOpen)
KV_FAKE_COUNTER(resourcesCalls, resourcesCalls)
KV_FAKE_COUNTER(assetsCalls, assetsCalls)
#undef KV_FAKE_COUNTER

std::vector<ResourceDescriptor> FakePhotoSource::requestedResources() const {
  std::lock_guard lk(state_->mu);
  return state_->requested;
}

std::vector<bool> FakePhotoSource::allowNetworkFlags() const {
  std::lock_guard lk(state_->mu);
  return state_->networkFlags;
}

Async<PhotoAuthorization> FakePhotoSource::authorizationStatus() {
  std::lock_guard lk(state_->mu);
  co_return state_->authorization;
}

Async<PhotoAuthorization> FakePhotoSource::requestAuthorization() {
  std::lock_guard lk(state_->mu);
  // The answer becomes the current status, so a later authorizationStatus() returns it too.
  state_->authorization = state_->requestAnswer;
  co_return state_->authorization;
}

Async<std::vector<AssetRecord>> FakePhotoSource::assets() { co_return co_await assets(AssetProgress{}); }

Async<std::vector<AssetRecord>> FakePhotoSource::assets(AssetProgress progress) {
  std::vector<AssetRecord> out;
  {
    std::lock_guard lk(state_->mu);
    ++state_->assetsCalls;
    // The call is counted before the error check, so a failing call still shows in assetsCalls().
    if (state_->assetsError) std::rethrow_exception(state_->assetsError);
    for (const auto& e : state_->entries) out.push_back(e.asset);
  }
  if (progress) {
    // Progress is reported 1 to n after the copy and outside the lock; an empty library reports
    // nothing.
    for (std::size_t i = 1; i <= out.size(); ++i) progress(static_cast<std::int64_t>(i));
  }
  co_return out;
}

Async<void> FakePhotoSource::assetPages(AssetProgress progress, std::size_t pageSize, AssetPageHandler onPage) {
  std::size_t failAfter = 0;
  std::exception_ptr error;
  {
    std::lock_guard lk(state_->mu);
    // The state's page size only lowers the caller's: caller 100 with setPageSize(30) gives 30,
    // caller 10 stays 10.
    if (state_->pageSize > 0) pageSize = std::min(pageSize, state_->pageSize);
    failAfter = state_->failAfterPages;
    error = state_->pagesError;
  }
  // The listing of assets(progress), so that a subclass that changes it
  // changes the pages too.
  std::size_t handed = 0;
  co_await PhotoSource::assetPages(std::move(progress), pageSize, [&](AssetPage page) -> Async<void> {
    // handed counts pages already passed on: with failAfter 2 the third page throws before
    // reaching onPage, and with failAfter 0 the first does.
    if (error && handed == failAfter) std::rethrow_exception(error);
    ++handed;
    co_await onPage(std::move(page));
  });
  // Also fails when the listing had exactly failAfter pages, including an empty listing with
  // failAfter 0; with failAfter 3 and only 2 pages nothing is thrown.
  if (error && handed == failAfter) std::rethrow_exception(error);
}

void FakePhotoSource::holdCount(bool held) {
  std::lock_guard lk(state_->mu);
  state_->countHeld = held;
}

Async<std::int64_t> FakePhotoSource::assetCount() {
  for (;;) {
    {
      std::lock_guard lk(state_->mu);
      // While held, the count is polled every millisecond on an executor timer until
      // holdCount(false).
      if (!state_->countHeld) co_return static_cast<std::int64_t>(state_->entries.size());
    }
    asio::steady_timer pause(executor_, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

Async<std::vector<ResourceDescriptor>> FakePhotoSource::resources(AssetID asset) {
  std::lock_guard lk(state_->mu);
  ++state_->resourcesCalls;
  const auto* e = state_->find(asset);
  // A missing asset fails with downloadFailed before any per-asset error is looked at; the call is
  // still counted.
  if (!e) throw ZovarIviduvaError::downloadFailed(asset, "the asset is no longer in the library");
  if (e->resourcesError) std::rethrow_exception(e->resourcesError);
  std::vector<ResourceDescriptor> out;
  for (const auto& r : e->resources) out.push_back(r.descriptor);
  co_return out;
}

DataStream FakePhotoSource::data(ResourceDescriptor resource, bool allowNetwork) {
  DataStream stream;
  ByteChunk content;
  DataBehaviour behaviour;
  int requestID = 0;
  bool found = false;
  {
    std::lock_guard lk(state_->mu);
    // Request ids start at 1 and equal the dataRequests count after this call.
    requestID = ++state_->dataRequests;
    state_->requested.push_back(resource);
    state_->networkFlags.push_back(allowNetwork);
    if (const auto* e = state_->find(resource.assetID)) {
      for (const auto& r : e->resources) {
        if (r.descriptor.type == resource.type) {
          // The bytes are copied, so setContent during a running stream does not change what it
          // delivers.
          content = r.content;
          found = true;
          break;
        }
      }
    }
    auto it = state_->behaviours.find({resource.assetID.raw, resource.type});
    // The behaviour is copied too; a resource's own behaviour wins over the default.
    behaviour = it != state_->behaviours.end() ? it->second : state_->defaultBehaviour;
  }
  // An unknown resource ends the stream at once with an error; no producer starts and the open
  // count is not touched, though the request was recorded.
  if (!found) {
    stream.finish(std::make_exception_ptr(ZovarIviduvaError::downloadFailed(resource.assetID, "no such resource")));
    return stream;
  }
  // This throws instead of returning a stream, after the request was already counted.
  if ((behaviour.firstChunkDelay.count() > 0 || behaviour.chunkDelay.count() > 0) && clock_ == nullptr) {
    throw std::logic_error("FakePhotoSource: delays need a clock");
  }
  // With 10 bytes of content, deliverBytes 4 keeps the first 4, and 16 appends 6 pattern bytes of
  // seed 7.
  if (behaviour.deliverBytes) {
    const std::size_t n = *behaviour.deliverBytes;
    if (n < content.size()) {
      content.resize(n);
    } else if (n > content.size()) {
      auto extra = patternBytes(n - content.size(), 7);
      content.insert(content.end(), extra.begin(), extra.end());
    }
  }
  // The error is fixed here even when no failure is set; it is used only by atStart and halfway.
  std::exception_ptr error = behaviour.error;
  if (!error) {
    error = std::make_exception_ptr(ZovarIviduvaError::downloadFailed(resource.assetID, "simulated download failure"));
  }

  // Counts a stream as open until either side ends it; an end by the
  // consumer while the producer was still at work is a cancellation.
  auto producerEnded = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(state_->mu);
    // The stream counts as open from before its producer is spawned.
    ++state_->open;
    state_->maxOpen = std::max(state_->maxOpen, state_->open);
  }

  Clock* clock = clock_;
  auto task = Task<void>::spawn(
      executor_, [stream, content = std::move(content), behaviour, error, producerEnded, clock]() -> Async<void> {
        // producerEnded is set before the stream ends, so the termination callback sees a finished
        // producer and counts no cancellation.
        auto finish = [&](std::exception_ptr e) {
          producerEnded->store(true);
          stream.finish(e);
        };
        // An atStart failure still waits out firstChunkDelay first.
        if (behaviour.firstChunkDelay.count() > 0) co_await clock->sleep(behaviour.firstChunkDelay);
        if (behaviour.failure == DataBehaviour::Failure::atStart) {
          finish(error);
          co_return;
        }
        const std::size_t size = content.size();
        // With 10 bytes, halfway failure and chunkSize 3, half is 5: chunks [0,3) and [3,5) go
        // out, then the loop breaks and the stream ends with the error.
        const std::size_t half = size / 2;
        const bool failHalfway = behaviour.failure == DataBehaviour::Failure::halfway;
        // With stallAfterBytes 4 and 10 bytes the limit is 4; stallAfterBytes above the size
        // delivers everything, then stalls.
        const std::size_t limit = behaviour.stallAfterBytes ? std::min(*behaviour.stallAfterBytes, size) : size;
        // A chunk size of 0 is treated as 1, so offset always advances.
        const std::size_t chunkSize = std::max<std::size_t>(1, behaviour.chunkSize);
        std::size_t offset = 0;
        bool first = true;
        while (offset < limit) {
          if (failHalfway && offset >= half) break;
          // The first chunk waits only on firstChunkDelay.
          if (!first && behaviour.chunkDelay.count() > 0) co_await clock->sleep(behaviour.chunkDelay);
          first = false;
          std::size_t end = std::min(offset + chunkSize, limit);
          if (failHalfway && offset < half) end = std::min(end, half);
          // A refused yield means the consumer ended the stream; the producer returns without
          // finish, leaving producerEnded false.
          if (!stream.yield(ByteChunk(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                      content.begin() + static_cast<std::ptrdiff_t>(end)))) {
            co_return;  // the consumer stopped
          }
          offset = end;
        }
        if (failHalfway) {
          finish(error);
          co_return;
        }
        // Returns without finish, so the consumer waits until it ends the stream itself.
        if (behaviour.stallAfterBytes) co_return;  // never ends on its own
        finish(nullptr);
      });

  {
    std::lock_guard lk(state_->mu);
    // The task is registered under its request id after spawning, for the termination callback
    // below.
    state_->producers.emplace(requestID, task);
  }
  // A weak pointer so the callback does not keep State alive, and does nothing once the source is
  // gone.
  std::weak_ptr<State> weak = state_;
  stream.onTermination([weak, producerEnded, requestID] {
    auto st = weak.lock();
    if (!st) return;
    Task<void> producer;
    {
      std::lock_guard lk(st->mu);
      --st->open;
      // Only an end while the producer was still at work counts as a cancellation.
      if (!producerEnded->load()) ++st->cancellations;
      if (auto it = st->producers.find(requestID); it != st->producers.end()) {
        producer = it->second;
        st->producers.erase(it);
      }
    }
    // Cancelled outside the lock, and only when the producer had not ended itself.
    if (!producerEnded->load()) producer.cancel();
  });
  return stream;
}

AsyncStream<LibraryChange> FakePhotoSource::libraryChanges() {
  AsyncStream<LibraryChange> stream(StreamBuffering::newestOnly);
  std::lock_guard lk(state_->mu);
  // Registered so notifyLibraryChange() can reach it.
  state_->changeStreams.push_back(stream);
  return stream;
}

void FakeMetadataSource::set(const AssetID& id, PhotosMetadata metadata) {
  std::lock_guard lk(mutex_);
  table_[id] = std::move(metadata);
}

void FakeMetadataSource::fail(std::exception_ptr error) {
  std::lock_guard lk(mutex_);
  error_ = std::move(error);
}

std::vector<std::vector<AssetID>> FakeMetadataSource::requests() const {
  std::lock_guard lk(mutex_);
  return requests_;
}

Async<MetadataMap> FakeMetadataSource::metadata(std::vector<AssetID> assets) {
  std::lock_guard lk(mutex_);
  // The batch is recorded before the error check, so a failing request still appears in
  // requests().
  requests_.push_back(assets);
  if (error_) std::rethrow_exception(error_);
  MetadataMap out;
  for (const auto& id : assets) {
    // Ids missing from the table are left out of the answer instead of failing.
    if (auto it = table_.find(id); it != table_.end()) out.emplace(id, it->second);
  }
  co_return out;
}

}  // namespace kv::test
