/*
 * Reads a fetch result through an optional index list: when order_ is set, position i maps to
 * assets_[order_[i]], otherwise to assets_[i]. count, objects and firstObject all go through count
 * and at, and a default result with no asset list counts 0.
 */
#include "photos/AssetFetchResult.h"

#include <algorithm>

namespace kv {

AssetFetchResult::AssetFetchResult(std::shared_ptr<const std::vector<LibraryAsset>> assets)
    : assets_(std::move(assets)) {}

AssetFetchResult::AssetFetchResult(std::shared_ptr<const std::vector<LibraryAsset>> assets,
                                   std::shared_ptr<const std::vector<std::uint32_t>> order)
    : assets_(std::move(assets)), order_(std::move(order)) {}

AssetFetchResult AssetFetchResult::of(std::vector<LibraryAsset> assets) {
  return AssetFetchResult(std::make_shared<const std::vector<LibraryAsset>>(std::move(assets)));
}

std::size_t AssetFetchResult::count() const {
  if (!assets_) return 0;
  return order_ ? order_->size() : assets_->size();
}

const LibraryAsset& AssetFetchResult::at(std::size_t i) const { return order_ ? (*assets_)[(*order_)[i]] : (*assets_)[i]; }

std::vector<LibraryAsset> AssetFetchResult::objects(std::size_t from, std::size_t to) const {
  // Clamping lets callers pass any end. With a count of 5, [3, 100) gives assets 3 and 4, and [7,
  // 10) clamps to [7, 5) and gives none.
  to = std::min(to, count());
  std::vector<LibraryAsset> out;
  if (from >= to) return out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) out.push_back(at(i));
  return out;
}

std::optional<LibraryAsset> AssetFetchResult::firstObject() const {
  if (count() == 0) return std::nullopt;
  return at(0);
}

}  // namespace kv
