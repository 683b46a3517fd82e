#pragma once
// LazyPhotoSource: the PhotoSource the application hands out, which touches
// the photo library only on its first operation: it then makes the library
// and the PhotoKitSource over it (which registers for change notifications)
// and keeps both for the life of the process. Every operation forwards to
// that source; assetCount asks the library for the count itself.
//
// Thread-safe: the source is made at most once.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "photos/PhotoKitSource.h"

namespace kv {

class LazyPhotoSource final : public PhotoSource {
 public:
  using LibraryFactory = std::function<std::shared_ptr<PhotoLibrary>()>;

  // `makeLibrary` runs once, on the first operation.
  LazyPhotoSource(LibraryFactory makeLibrary, Logger log, std::optional<Executor> blockingExecutor = std::nullopt);

  // Whether the first operation has happened (and the library was made).
  bool isLoaded() const;

  Async<PhotoAuthorization> authorizationStatus() override;
  Async<PhotoAuthorization> requestAuthorization() override;
  Async<std::vector<AssetRecord>> assets() override;
  Async<std::vector<AssetRecord>> assets(AssetProgress progress) override;
  Async<void> assetPages(AssetProgress progress, std::size_t pageSize, AssetPageHandler onPage) override;
  Async<std::int64_t> assetCount() override;
  // 0 until the library is made.
  std::int64_t filesStillBeingWritten() override;
  Async<std::vector<ResourceDescriptor>> resources(AssetID asset) override;
  DataStream data(ResourceDescriptor resource, bool allowNetwork) override;
  AsyncStream<LibraryChange> libraryChanges() override;

 private:
  std::shared_ptr<PhotoKitSource> source();

  LibraryFactory makeLibrary_;
  const Logger log_;
  const std::optional<Executor> blocking_;
  mutable std::mutex lock_;
  std::shared_ptr<PhotoKitSource> source_;  // guarded by lock_
};

}  // namespace kv
