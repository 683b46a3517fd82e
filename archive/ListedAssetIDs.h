#pragma once
// ListedAssetIDs: the identifiers an enumeration has listed so far.
//
// A run holds one for the whole enumeration of the library, so it is kept
// small: the characters of every identifier go into large blocks, and a hash
// set holds views of them (about 60 bytes per asset, where a set of AssetID
// takes about 100). Nothing is ever removed; a repeated identifier costs its
// characters once more.
//
// A value owned by one task; not thread-safe, not copyable.
#include <cstddef>
#include <memory_resource>
#include <string_view>
#include <unordered_set>

namespace kv {

class ListedAssetIDs {
 public:
  ListedAssetIDs() = default;
  ListedAssetIDs(const ListedAssetIDs&) = delete;
  ListedAssetIDs& operator=(const ListedAssetIDs&) = delete;

  // Adds `id`; false when it was listed before (nothing changes then).
  bool insert(std::string_view id);
  bool contains(std::string_view id) const { return ids_.contains(id); }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

 private:
  std::pmr::monotonic_buffer_resource arena_;
  std::pmr::unordered_set<std::string_view> ids_{&arena_};
};

}  // namespace kv
