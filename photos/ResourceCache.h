#pragma once
// The resource lists that the last enumeration read, by asset local
// identifier, so that the run's per-asset resource listing right after it
// does not ask the library again. Each entry serves one lookup; a new
// enumeration replaces the whole map. Thread-safe; the lock is held only for
// a lookup, a removal or the replacement.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "photos/LibraryResource.h"

namespace kv {

// The library's resources of one asset, in its order, unfiltered.
struct ResourceList {
  std::vector<LibraryResource> items;
};

class ResourceCache {
 public:
  using Map = std::unordered_map<std::string, ResourceList>;

  // Removes and returns the entry of one asset.
  std::optional<ResourceList> take(const std::string& localIdentifier);
  // Replaces the whole map (the previous one is discarded).
  void replace(Map map);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  Map map_;  // guarded by lock_
};

}  // namespace kv
