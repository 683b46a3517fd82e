/*
 * Forwards each photo source operation to a PhotoKitSource, which is made under a mutex on first
 * use from the library factory. filesStillBeingWritten reads the source without making it.
 * assetCount fetches through the library itself on the blocking executor.
 */
#include "photos/LazyPhotoSource.h"

#include "photos/BlockingCall.h"
#include "photos/PhotoKitMapping.h"

namespace kv {

LazyPhotoSource::LazyPhotoSource(LibraryFactory makeLibrary, Logger log, std::optional<Executor> blockingExecutor)
    : makeLibrary_(std::move(makeLibrary)), log_(std::move(log)), blocking_(std::move(blockingExecutor)) {}

bool LazyPhotoSource::isLoaded() const {
  std::lock_guard lk(lock_);
  return source_ != nullptr;
}

std::shared_ptr<PhotoKitSource> LazyPhotoSource::source() {
  std::lock_guard lk(lock_);
  // The first caller under the lock builds the source, and later callers get the same pointer, so
  // makeLibrary_ runs once for each LazyPhotoSource.
  if (!source_) source_ = PhotoKitSource::make(makeLibrary_(), log_, blocking_);
  return source_;
}

Async<PhotoAuthorization> LazyPhotoSource::authorizationStatus() {
  // Holding the shared pointer keeps the source alive across the suspension, after source() has
  // released the lock.
  auto s = source();
  co_return co_await s->authorizationStatus();
}

Async<PhotoAuthorization> LazyPhotoSource::requestAuthorization() {
  auto s = source();
  co_return co_await s->requestAuthorization();
}

Async<std::vector<AssetRecord>> LazyPhotoSource::assets() {
  auto s = source();
  co_return co_await s->assets();
}

Async<std::vector<AssetRecord>> LazyPhotoSource::assets(AssetProgress progress) {
  auto s = source();
  co_return co_await s->assets(std::move(progress));
}

Async<void> LazyPhotoSource::assetPages(AssetProgress progress, std::size_t pageSize, AssetPageHandler onPage) {
  auto s = source();
  co_await s->assetPages(std::move(progress), pageSize, std::move(onPage));
}

std::int64_t LazyPhotoSource::filesStillBeingWritten() {
  // The pointer is copied under the lock and the library is called outside it, so lock_ is not
  // held during that call. Before the first operation nothing is made and 0 is returned.
  std::shared_ptr<PhotoKitSource> loaded;
  {
    std::lock_guard lk(lock_);
    loaded = source_;
  }
  return loaded ? loaded->filesStillBeingWritten() : 0;
}

Async<std::int64_t> LazyPhotoSource::assetCount() {
  auto library = source()->library();
  co_return co_await photokit::blockingCall(blocking_, [library] {
    return static_cast<std::int64_t>(library->fetchAssets(photokit::fetchOptions()).count());
  });
}

Async<std::vector<ResourceDescriptor>> LazyPhotoSource::resources(AssetID asset) {
  auto s = source();
  co_return co_await s->resources(std::move(asset));
}

DataStream LazyPhotoSource::data(ResourceDescriptor resource, bool allowNetwork) {
  return source()->data(std::move(resource), allowNetwork);
}

AsyncStream<LibraryChange> LazyPhotoSource::libraryChanges() { return source()->libraryChanges(); }

}  // namespace kv
