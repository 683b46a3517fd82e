#pragma once
// PhotoKitSource: the archive's PhotoSource over the photo library layer.
//
// - authorizationStatus / requestAuthorization: the library's answer mapped
//   (limited counts as authorized and is logged; never returns limited).
// - assets(progress:): the album map (user albums with a title), then every
//   asset (hidden ones and every burst frame included, oldest first) with
//   its resources, which are kept for the per-asset listing that follows;
//   progress every 250 assets and once more with the final count (0 for an
//   empty library). Does not fail. assetPages hands the same records over a
//   page at a time as it reads them (the resources are cached once all were
//   read).
// - resources(for:): the cached list of the last enumeration (each entry
//   serves one call), else a fresh lookup; the first resource of each
//   archived type. Fails with downloadFailed when the asset is gone.
// - data(for:allowNetwork:): returns at once; the library's chunks go into
//   an unbounded stream; ending the stream cancels the request (at most once,
//   never before its identifier is known, never after it completed). Errors:
//   downloadFailed (iCloud texts for network failures), or a cancellation.
// - libraryChanges(): one newest-only stream per call, fed by the library's
//   change notifications.
//
// Construction registers the source as the library's change observer;
// destruction unregisters it and finishes every open change stream.
//
// Threads: fetches and listings run on `blockingExecutor` when one is given
// (they may read the disk), else on the calling task. Safe for concurrent
// use. Log category "photokit".
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "archive/PhotoSource.h"
#include "core/Log.h"
#include "photos/PhotoLibrary.h"
#include "photos/ResourceCache.h"

namespace kv {

class PhotoKitSource final : public PhotoSource,
                             public PhotoLibraryChangeObserver,
                             public std::enable_shared_from_this<PhotoKitSource> {
 public:
  static std::shared_ptr<PhotoKitSource> make(std::shared_ptr<PhotoLibrary> library, Logger log,
                                              std::optional<Executor> blockingExecutor = std::nullopt);
  ~PhotoKitSource() override;
  PhotoKitSource(const PhotoKitSource&) = delete;
  PhotoKitSource& operator=(const PhotoKitSource&) = delete;

  Async<PhotoAuthorization> authorizationStatus() override;
  Async<PhotoAuthorization> requestAuthorization() override;
  Async<std::vector<AssetRecord>> assets() override;
  Async<std::vector<AssetRecord>> assets(AssetProgress progress) override;
  Async<void> assetPages(AssetProgress progress, std::size_t pageSize, AssetPageHandler onPage) override;
  Async<std::int64_t> assetCount() override;
  std::int64_t filesStillBeingWritten() override;
  Async<std::vector<ResourceDescriptor>> resources(AssetID asset) override;
  DataStream data(ResourceDescriptor resource, bool allowNetwork) override;
  AsyncStream<LibraryChange> libraryChanges() override;

  void photoLibraryDidChange() override;

  const std::shared_ptr<PhotoLibrary>& library() const { return library_; }
  const std::optional<Executor>& blockingExecutor() const { return blocking_; }
  // Entries the last enumeration left for resources(for:).
  std::size_t cachedResourceLists() const { return resourceCache_.size(); }

 private:
  PhotoKitSource(std::shared_ptr<PhotoLibrary> library, Logger log, std::optional<Executor> blockingExecutor);

  struct Listing;
  // An enumeration in steps: the album map and the fetch; the records of the
  // next `count` assets (their resource lists kept in the listing); the
  // resource cache replaced and the final count reported.
  Listing startListing();
  std::vector<AssetRecord> listNext(Listing& listing, std::size_t count, const AssetProgress& progress);
  void finishListing(Listing& listing, const AssetProgress& progress);
  std::vector<AssetRecord> enumerate(const AssetProgress& progress);
  std::unordered_map<std::string, std::vector<std::string>> albumMap();

  const std::shared_ptr<PhotoLibrary> library_;
  const Logger log_;
  const std::optional<Executor> blocking_;

  std::mutex lock_;
  std::map<std::string, AsyncStream<LibraryChange>> continuations_;  // guarded by lock_
  ResourceCache resourceCache_;
};

}  // namespace kv
