#pragma once
// Photo library access: the operations of the system's photo library that
// the photo source (PhotoKitSource) is built on, and nothing more.
//
// On Linux the library is a folder tree of photos and videos
// (platform/linux/photos/FolderPhotoLibrary); tests use an in-memory library
// that imitates a library kept in iCloud (tests/support/photos).
//
// Thread safety: every operation may be called from any thread, also
// concurrently with the others.
//
// Blocking: the fetches and resource listings may read the disk and take a
// while (a first look at a large library); callers that must not block run
// them on a thread meant for it. `requestData` and `cancelDataRequest`
// return at once.
//
// Failure: fetches and listings do not fail; an unreadable or unauthorized
// library answers with empty results. Data requests report their failure to
// their completion handler as an exception: a LibraryError (its domain and
// code say what happened), or any other exception.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "photos/AssetCollection.h"
#include "photos/AssetFetchResult.h"
#include "photos/FetchOptions.h"
#include "photos/LibraryAsset.h"
#include "photos/LibraryAuthorizationStatus.h"
#include "photos/LibraryError.h"
#include "photos/LibraryResource.h"
#include "photos/PhotoLibraryChangeObserver.h"

namespace kv {

struct DataRequestOptions {
  // May the library download the data (from iCloud) when it is not on this
  // machine? Without it such a request fails with networkAccessRequired.
  bool networkAccessAllowed = false;
};

// Receives the next piece of a resource's bytes, in order.
using DataReceivedHandler = std::function<void(std::vector<std::uint8_t> chunk)>;
// Called once when a data request ends: null on success, otherwise the error
// (a cancelled request ends with LibraryError userCancelled).
using DataCompletionHandler = std::function<void(std::exception_ptr error)>;

class PhotoLibrary {
 public:
  virtual ~PhotoLibrary() = default;

  // --- Authorization (read-write access)

  // The current answer, without asking the user.
  virtual LibraryAuthorizationStatus authorizationStatus() = 0;
  // Asks the user when the answer is not determined yet (otherwise answers
  // at once); `done` receives the answer, on any thread.
  virtual void requestAuthorization(std::function<void(LibraryAuthorizationStatus)> done) = 0;

  // --- Change observation

  // The observer is not owned. After `unregisterChangeObserver` returns, the
  // observer is not called any more (a call under way has finished).
  virtual void registerChangeObserver(PhotoLibraryChangeObserver* observer) = 0;
  virtual void unregisterChangeObserver(PhotoLibraryChangeObserver* observer) = 0;

  // --- Fetches

  // Every asset matching the options.
  virtual AssetFetchResult fetchAssets(const FetchOptions& options) = 0;
  // The assets with these local identifiers that match the options (unknown
  // identifiers are left out).
  virtual AssetFetchResult fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers,
                                                           const FetchOptions& options) = 0;
  // The members of an album that match the options.
  virtual AssetFetchResult fetchAssetsInCollection(const AssetCollection& collection, const FetchOptions& options) = 0;
  // The user's own albums (no smart or shared albums), in the library's order.
  virtual std::vector<AssetCollection> fetchRegularAlbums() = 0;

  // The files of an asset, in the library's order (empty for an asset the
  // library no longer has).
  virtual std::vector<LibraryResource> assetResources(const LibraryAsset& asset) = 0;

  // --- Data

  // Starts delivering the bytes of `resource`: `onData` for each chunk, in
  // order, then `onCompletion` once. The handlers run on threads of the
  // library's choosing, one at a time for one request, possibly before this
  // call returns. Returns the request's identifier.
  virtual std::int32_t requestData(const LibraryResource& resource, const DataRequestOptions& options,
                                   DataReceivedHandler onData, DataCompletionHandler onCompletion) = 0;
  // Asks the request to stop; its completion then reports userCancelled
  // (unless it finished first). Unknown or finished identifiers are ignored.
  virtual void cancelDataRequest(std::int32_t requestID) = 0;
  // Files the last fetch of every asset left out, or took as they were
  // before, because they were still being written (0 where the library
  // cannot tell). Cheap; any thread.
  virtual std::size_t filesStillBeingWritten() { return 0; }
};

}  // namespace kv
