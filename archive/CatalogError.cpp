/*
 * Builds each CatalogError case through one private constructor: each factory composes the what()
 * text and stores the case, its text (asset id or description) and a row id, which the accessors
 * return.
 */
#include "archive/CatalogError.h"

namespace kv {

CatalogError::CatalogError(Case c, std::string text, std::int64_t rowID, const std::string& message)
    : std::runtime_error(message), case_(c), text_(std::move(text)), rowID_(rowID) {}

CatalogError CatalogError::unknownAsset(std::string assetID) {
  // Here and in corrupt, damaged and inUse, the message is composed before the text is moved into
  // the error, because the move may leave the source empty.
  std::string message = "unknown asset " + assetID;
  return {Case::unknownAsset, std::move(assetID), 0, message};
}

CatalogError CatalogError::unknownResource(std::int64_t rowID) {
  return {Case::unknownResource, {}, rowID, "unknown resource " + std::to_string(rowID)};
}

CatalogError CatalogError::corrupt(std::string text) {
  std::string message = "corrupt catalog value: " + text;
  return {Case::corrupt, std::move(text), 0, message};
}

CatalogError CatalogError::damaged(std::string text) {
  std::string message = "the catalog is damaged (" + text + "); it will be set aside and rebuilt from the copies on the share";
  return {Case::damaged, std::move(text), 0, message};
}

CatalogError CatalogError::inUse(std::string text) {
  std::string message = text;
  return {Case::inUse, std::move(text), 0, message};
}

CatalogError CatalogError::closed() { return {Case::closed, {}, 0, "the catalog is closed"}; }

}  // namespace kv
