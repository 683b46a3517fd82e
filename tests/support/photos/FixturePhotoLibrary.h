#pragma once
// An in-memory photo library that behaves like one kept in iCloud, for
// tests of the photo source.
//
// Holds assets (with every property the source maps), their resources with
// bytes, and albums. Switches:
//   - per resource: not on this machine until downloaded (a request without
//     network access fails with networkAccessRequired, 3164; with it the
//     download waits `downloadDelay` and the resource is local from then
//     on), delays before each chunk, the chunk size, a failure with any
//     library error (3169 network error, 3072 user cancelled, others) after
//     some bytes, a stall (some bytes, then nothing until cancelled);
//   - the authorization answers;
//   - change notifications on demand.
// Counters: fetches by identifier, resource listings, data requests with
// their network flags, cancellations sent (by identifier), observers.
//
// Delays are slept on the given Clock (a ManualClock drives them); data is
// delivered by tasks on the given executor. Thread-safe.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/async/Async.h"
#include "photos/PhotoLibrary.h"

namespace kv::test {

struct FixtureResource {
  LibraryResource resource;  // assetLocalIdentifier is filled in by addAsset
  std::vector<std::uint8_t> content;
  bool local = true;
  Seconds downloadDelay{0};
  Seconds chunkDelay{0};
  std::size_t chunkSize = 64 * 1024;
  // End the request with this error once `failAfterBytes` were delivered.
  std::optional<LibraryError> failure;
  std::size_t failAfterBytes = 0;
  // Deliver this many bytes, then nothing until the request is cancelled.
  std::optional<std::size_t> stallAfterBytes;
};

// A resource with the given type, file name and content.
FixtureResource fixtureResource(LibraryResourceType type, std::string filename, std::vector<std::uint8_t> content,
                                std::string uti = "public.data");

// An image asset created (and modified) at `created`.
LibraryAsset fixtureAsset(std::string localIdentifier, Date created, MediaType type = MediaType::image,
                          std::uint64_t subtypes = 0);

class FixturePhotoLibrary final : public PhotoLibrary {
 public:
  explicit FixturePhotoLibrary(Executor executor, Clock* clock = nullptr);
  ~FixturePhotoLibrary() override;

  // --- The library
  void addAsset(LibraryAsset asset, std::vector<FixtureResource> resources = {});
  void removeAsset(const std::string& localIdentifier);
  void updateAsset(const std::string& localIdentifier, const std::function<void(LibraryAsset&)>& change);
  void changeResource(const std::string& localIdentifier, LibraryResourceType type,
                      const std::function<void(FixtureResource&)>& change);
  void addAlbum(AssetCollection album, std::vector<std::string> members);

  // --- Switches
  void setAuthorization(LibraryAuthorizationStatus status);
  // What a request answers (and the status from then on).
  void setRequestAnswer(LibraryAuthorizationStatus status);
  // Tells every registered observer that the library changed.
  void notifyChange();

  // --- Counters
  int identifierFetches() const;
  int resourceListings() const;
  int authorizationRequests() const;
  int dataRequests() const;
  std::vector<bool> networkFlags() const;
  std::vector<std::int32_t> cancelledRequests() const;
  std::size_t observerCount() const;
  std::vector<FetchOptions> fetchOptionsSeen() const;

  // --- PhotoLibrary
  LibraryAuthorizationStatus authorizationStatus() override;
  void requestAuthorization(std::function<void(LibraryAuthorizationStatus)> done) override;
  void registerChangeObserver(PhotoLibraryChangeObserver* observer) override;
  void unregisterChangeObserver(PhotoLibraryChangeObserver* observer) override;
  AssetFetchResult fetchAssets(const FetchOptions& options) override;
  AssetFetchResult fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers,
                                                   const FetchOptions& options) override;
  AssetFetchResult fetchAssetsInCollection(const AssetCollection& collection, const FetchOptions& options) override;
  std::vector<AssetCollection> fetchRegularAlbums() override;
  std::vector<LibraryResource> assetResources(const LibraryAsset& asset) override;
  std::int32_t requestData(const LibraryResource& resource, const DataRequestOptions& options,
                           DataReceivedHandler onData, DataCompletionHandler onCompletion) override;
  void cancelDataRequest(std::int32_t requestID) override;

 private:
  struct State;
  struct Request;
  static Async<void> deliver(std::shared_ptr<State> state, std::shared_ptr<Request> request, Clock* clock);

  Executor executor_;
  Clock* clock_;
  std::shared_ptr<State> state_;
};

}  // namespace kv::test
