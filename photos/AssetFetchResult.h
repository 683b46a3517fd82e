#pragma once
// The result of an asset fetch: a count and the assets by index.
//
// A result is a cheap, immutable value: it shares the library's list of
// assets and, for a subset or another order, a list of indices into it.
// Taking many objects at once (`objects`) is the fast way to read it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "photos/LibraryAsset.h"

namespace kv {

class AssetFetchResult {
 public:
  // An empty result.
  AssetFetchResult() = default;
  // Every asset of `assets`, in that order.
  explicit AssetFetchResult(std::shared_ptr<const std::vector<LibraryAsset>> assets);
  // The assets of `assets` at the indices of `order`, in that order.
  AssetFetchResult(std::shared_ptr<const std::vector<LibraryAsset>> assets,
                   std::shared_ptr<const std::vector<std::uint32_t>> order);
  // A result that owns its assets.
  static AssetFetchResult of(std::vector<LibraryAsset> assets);

  std::size_t count() const;
  // The assets at indices [from, to) (clamped to the count).
  std::vector<LibraryAsset> objects(std::size_t from, std::size_t to) const;
  std::optional<LibraryAsset> firstObject() const;
  // The asset at an index below the count, without a copy; valid while the
  // result (or a copy of it) lives.
  const LibraryAsset& at(std::size_t i) const;

 private:
  std::shared_ptr<const std::vector<LibraryAsset>> assets_;
  std::shared_ptr<const std::vector<std::uint32_t>> order_;
};

}  // namespace kv
