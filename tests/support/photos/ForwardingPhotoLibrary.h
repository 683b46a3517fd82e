/*
 * Forwards every PhotoLibrary call unchanged to a shared target, so a subclass overrides only the
 * call it alters or watches and reaches the rest through target_. Around data requests it also
 * counts each request made, each cancellation sent and each completion delivered. The counters are
 * atomics because completions may arrive on other threads.
 */
#pragma once
// A photo library that forwards every call to another one, for doubles that
// change or watch a single call (the way LevelDB's EnvWrapper is used).
// Also counts the data requests' cancellations and completions, which every
// contract test of the photo source looks at.
#include <atomic>
#include <memory>

#include "photos/PhotoLibrary.h"

namespace kv::test {

class ForwardingPhotoLibrary : public PhotoLibrary {
 public:
  explicit ForwardingPhotoLibrary(std::shared_ptr<PhotoLibrary> target) : target_(std::move(target)) {}

  int cancellations() const { return cancellations_; }
  int completions() const { return completions_; }
  int requests() const { return requests_; }

  LibraryAuthorizationStatus authorizationStatus() override { return target_->authorizationStatus(); }
  void requestAuthorization(std::function<void(LibraryAuthorizationStatus)> done) override {
    target_->requestAuthorization(std::move(done));
  }
  void registerChangeObserver(PhotoLibraryChangeObserver* observer) override { target_->registerChangeObserver(observer); }
  void unregisterChangeObserver(PhotoLibraryChangeObserver* observer) override {
    target_->unregisterChangeObserver(observer);
  }
  AssetFetchResult fetchAssets(const FetchOptions& options) override { return target_->fetchAssets(options); }
  AssetFetchResult fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers,
                                                   const FetchOptions& options) override {
    return target_->fetchAssetsWithLocalIdentifiers(identifiers, options);
  }
  AssetFetchResult fetchAssetsInCollection(const AssetCollection& collection, const FetchOptions& options) override {
    return target_->fetchAssetsInCollection(collection, options);
  }
  std::vector<AssetCollection> fetchRegularAlbums() override { return target_->fetchRegularAlbums(); }
  std::vector<LibraryResource> assetResources(const LibraryAsset& asset) override { return target_->assetResources(asset); }
  // The request is counted before it is forwarded. The completion is wrapped so it is counted
  // before the caller's handler runs; the wrapper captures this, so the forwarder must outlive
  // every request it passes on.
  std::int32_t requestData(const LibraryResource& resource, const DataRequestOptions& options,
                           DataReceivedHandler onData, DataCompletionHandler onCompletion) override {
    ++requests_;
    return target_->requestData(resource, options, std::move(onData),
                                [this, onCompletion = std::move(onCompletion)](std::exception_ptr error) {
                                  ++completions_;
                                  onCompletion(error);
                                });
  }
  std::size_t filesStillBeingWritten() override { return target_->filesStillBeingWritten(); }
  // Every call is counted, whether or not the identifier names a live request.
  void cancelDataRequest(std::int32_t requestID) override {
    ++cancellations_;
    target_->cancelDataRequest(requestID);
  }

 protected:
  std::shared_ptr<PhotoLibrary> target_;

 private:
  std::atomic<int> cancellations_{0};
  std::atomic<int> completions_{0};
  std::atomic<int> requests_{0};
};

}  // namespace kv::test
