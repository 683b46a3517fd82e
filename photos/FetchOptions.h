#pragma once
// Options of an asset fetch: which assets count and the order of the result.
#include <optional>
#include <string>

namespace kv {

struct FetchSort {
  std::string key;  // the asset property, e.g. "creationDate"
  bool ascending = true;

  bool operator==(const FetchSort&) const = default;
};

struct FetchOptions {
  bool includeHiddenAssets = false;
  // Every frame of a burst, not only its representative.
  bool includeAllBurstAssets = false;
  // Without a sort the order is the library's own.
  std::optional<FetchSort> sort;

  bool operator==(const FetchOptions&) const = default;
};

}  // namespace kv
