/*
 * Holds the stateless translations from the photo library's values to the archive's: fetch
 * options, authorization, resource types, asset records, descriptors and errors. makeAssetRecord
 * and makeDescriptors read the resource list in the library's order. describe supplies the text
 * that mapDataRequestError puts into a downloadFailed.
 */
#include "photos/PhotoKitMapping.h"

#include <set>

#include "archive/ZovarIviduvaError.h"
#include "core/Redaction.h"
#include "core/async/Async.h"
#include "photos/PhotosTexts.h"

namespace kv::photokit {

FetchOptions fetchOptions() {
  FetchOptions o;
  // Both flags are on, so hidden assets and every burst frame are fetched, not only a burst's
  // representative.
  o.includeHiddenAssets = true;
  o.includeAllBurstAssets = true;
  return o;
}

FetchOptions enumerationFetchOptions() {
  FetchOptions o = fetchOptions();
  o.sort = FetchSort{"creationDate", true};
  return o;
}

PhotoAuthorization mapAuthorization(LibraryAuthorizationStatus status, const Logger& log) {
  switch (status) {
    case LibraryAuthorizationStatus::notDetermined:
      return PhotoAuthorization::notDetermined;
    case LibraryAuthorizationStatus::restricted:
    case LibraryAuthorizationStatus::denied:
      return PhotoAuthorization::denied;
    case LibraryAuthorizationStatus::authorized:
      return PhotoAuthorization::authorized;
    case LibraryAuthorizationStatus::limited:
      log.notice(photos_text::kLimitedAccess);
      return PhotoAuthorization::authorized;
  }
  // Reached for values outside the named enumerators, e.g. a status of 7 from a newer library,
  // which thus map to denied.
  return PhotoAuthorization::denied;
}

std::optional<ResourceType> mapResourceType(LibraryResourceType type) {
  switch (type) {
    case LibraryResourceType::photo:
    case LibraryResourceType::video:
      return ResourceType::original;
    case LibraryResourceType::alternatePhoto:
      return ResourceType::rawAlternate;
    case LibraryResourceType::fullSizePhoto:
    case LibraryResourceType::fullSizeVideo:
      return ResourceType::edited;
    case LibraryResourceType::adjustmentData:
      return ResourceType::adjustmentData;
    case LibraryResourceType::pairedVideo:
      return ResourceType::liveVideo;
    case LibraryResourceType::fullSizePairedVideo:
      return ResourceType::editedLiveVideo;
    case LibraryResourceType::audio:
    case LibraryResourceType::adjustmentBasePhoto:
      return std::nullopt;
  }
  return std::nullopt;
}

const LibraryResource* primaryResource(const std::vector<LibraryResource>& resources) {
  for (const auto& r : resources) {
    if (r.type == LibraryResourceType::photo || r.type == LibraryResourceType::video) return &r;
  }
  // With no photo or video resource, e.g. only adjustment data, the first listed resource supplies
  // the filename.
  return resources.empty() ? nullptr : &resources.front();
}

AssetRecord makeAssetRecord(const LibraryAsset& asset, const std::vector<LibraryResource>& resources,
                            std::vector<std::string> albums) {
  AssetRecord r;
  r.id = AssetID{asset.localIdentifier};
  const bool video = asset.mediaType == MediaType::video;
  if (video) {
    r.kind = AssetKind::video;
  } else if (asset.mediaSubtypes & media_subtype::photoLive) {
    r.kind = AssetKind::livePhoto;
  } else {
    r.kind = AssetKind::photo;
  }
  // A missing creation date becomes the Unix epoch, and a missing modification date falls back to
  // the creation date, so both fields always hold a value.
  r.createdAt = asset.creationDate.value_or(fromUnixSeconds(0));
  r.modifiedAt = asset.modificationDate.value_or(r.createdAt);
  if (const auto* primary = primaryResource(resources)) {
    r.originalFilename = primary->originalFilename;
  } else {
    // The identifier up to its first slash is used: "ABC/L0/001" gives "ABC.jpg" or "ABC.mov". An
    // empty identifier, or one that starts with a slash, gives "asset".
    std::string stem = asset.localIdentifier.substr(0, asset.localIdentifier.find('/'));
    if (stem.empty()) stem = "asset";
    r.originalFilename = stem + (video ? ".mov" : ".jpg");
  }
  r.isFavorite = asset.isFavorite;
  r.isHidden = asset.isHidden;
  r.location = asset.location;
  r.albums = std::move(albums);
  if (video) r.durationSeconds = asset.duration;
  r.pixelWidth = asset.pixelWidth;
  r.pixelHeight = asset.pixelHeight;
  r.burstID = asset.burstIdentifier;
  return r;
}

std::vector<ResourceDescriptor> makeDescriptors(const AssetID& asset, const std::vector<LibraryResource>& resources) {
  std::vector<ResourceDescriptor> out;
  std::set<ResourceType> seen;
  for (const auto& r : resources) {
    const auto type = mapResourceType(r.type);
    // The set keeps only the first resource of each archived type. Photo and video both map to
    // original, so a photo listed before a video yields the one original descriptor.
    if (!type || !seen.insert(*type).second) continue;
    std::optional<std::string> version;
    // An empty contentVersion means the library cannot tell, so it becomes no version rather than
    // an empty string.
    if (!r.contentVersion.empty()) version = r.contentVersion;
    out.push_back(
        ResourceDescriptor{asset, *type, r.originalFilename, r.uniformTypeIdentifier, std::nullopt, std::move(version)});
  }
  return out;
}

namespace {

void appendParts(std::string& out, const LibraryError& e) {
  out += e.domain();
  out += ' ';
  out += std::to_string(e.code());
  out += ": ";
  out += e.localizedDescription();
}

}  // namespace

std::string describe(const LibraryError& error) {
  std::string out;
  appendParts(out, error);
  const LibraryError* cause = error.underlying().get();
  // At most three causes are appended after the error itself; a longer chain is cut after the
  // third underlying level.
  for (int depth = 0; cause && depth < 3; ++depth, cause = cause->underlying().get()) {
    out += " (underlying ";
    appendParts(out, *cause);
    out += ')';
  }
  return out;
}

std::string describe(const std::exception_ptr& error) {
  try {
    // Rethrowing reaches the typed exception. A LibraryError gets its full chain, and other
    // exceptions get their what() text.
    std::rethrow_exception(error);
  } catch (const LibraryError& e) {
    return describe(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::exception_ptr mapDataRequestError(const std::exception_ptr& error, bool consumerCancelled, const AssetID& asset) {
  if (!error) return nullptr;
  // The consumer's stop or a cancellation error wins over any library error, so an abandoned
  // stream never ends with a download failure.
  if (consumerCancelled || isCancellation(error)) return std::make_exception_ptr(CancelledError());
  try {
    std::rethrow_exception(error);
  } catch (const LibraryError& e) {
    if (e.domain() == LibraryError::photosDomain) {
      switch (e.code()) {
        case LibraryError::networkError:
          return std::make_exception_ptr(
              ZovarIviduvaError::downloadFailed(asset, std::string(photos_text::kICloudNetworkError)));
        case LibraryError::networkAccessRequired:
          return std::make_exception_ptr(
              ZovarIviduvaError::downloadFailed(asset, std::string(photos_text::kICloudNeedsNetwork)));
        case LibraryError::userCancelled:
          return std::make_exception_ptr(CancelledError());
        default:
          break;
      }
    }
  } catch (...) {
  }
  // Other photos codes, other domains and non-library exceptions carry the redacted description
  // with its causes.
  return std::make_exception_ptr(ZovarIviduvaError::downloadFailed(asset, redact(describe(error))));
}

}  // namespace kv::photokit
