#pragma once
// The pure rules of the photo source: how the library's answers become the
// archive's records, and how a failed data request becomes the archive's
// error. Thread-safe; nothing here touches the library.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "archive/PhotoAuthorization.h"
#include "core/AssetID.h"
#include "core/AssetRecord.h"
#include "core/Log.h"
#include "core/ResourceDescriptor.h"
#include "core/ResourceType.h"
#include "photos/FetchOptions.h"
#include "photos/LibraryAsset.h"
#include "photos/LibraryAuthorizationStatus.h"
#include "photos/LibraryError.h"
#include "photos/LibraryResource.h"

namespace kv::photokit {

// Hidden assets and every burst frame: every fetch of the source uses these.
FetchOptions fetchOptions();
// The same, sorted by creation date (oldest first): the enumeration's fetch.
FetchOptions enumerationFetchOptions();

// Limited access counts as authorized (and is logged on `log`); restricted,
// denied and unknown values are denied. Never returns `limited`.
PhotoAuthorization mapAuthorization(LibraryAuthorizationStatus status, const Logger& log);

// The archive's type of a library resource type; none for the types that are
// not archived (audio, the adjustment base photo, unknown types).
std::optional<ResourceType> mapResourceType(LibraryResourceType type);

// The first photo or video resource, else the first resource; null when
// there are none.
const LibraryResource* primaryResource(const std::vector<LibraryResource>& resources);

// The record of one asset from its properties, its resources (in the
// library's order) and the titles of its albums.
AssetRecord makeAssetRecord(const LibraryAsset& asset, const std::vector<LibraryResource>& resources,
                            std::vector<std::string> albums);

// The descriptors of the archived resources: the first resource of each
// archived type, in the library's order; sizes unknown; each with the
// library's content version when it has one (an empty one is unknown).
std::vector<ResourceDescriptor> makeDescriptors(const AssetID& asset, const std::vector<LibraryResource>& resources);

// "domain code: description", then " (underlying domain code: description)"
// for the cause, its cause and so on, at most three levels deep. For an error
// that is not a LibraryError, its what() text.
std::string describe(const LibraryError& error);
std::string describe(const std::exception_ptr& error);

// What a data request's stream ends with: null for success, a CancelledError
// when the consumer had stopped or the request was cancelled, otherwise
// downloadFailed of ZovarIviduvaError for `asset` (texts for the iCloud
// network failures, else the redacted description).
std::exception_ptr mapDataRequestError(const std::exception_ptr& error, bool consumerCancelled, const AssetID& asset);

}  // namespace kv::photokit
