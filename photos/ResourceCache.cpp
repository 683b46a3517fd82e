/*
 * A lock-guarded map of resource lists by local identifier, replaced whole and drained entry by
 * entry.
 */
#include "photos/ResourceCache.h"

namespace kv {

// The entry is erased as it is returned, so it serves one lookup.
std::optional<ResourceList> ResourceCache::take(const std::string& localIdentifier) {
  std::lock_guard lk(lock_);
  auto it = map_.find(localIdentifier);
  if (it == map_.end()) return std::nullopt;
  ResourceList list = std::move(it->second);
  map_.erase(it);
  return list;
}

// The old map leaves under the lock and is freed after it.
void ResourceCache::replace(Map map) {
  Map old;
  {
    std::lock_guard lk(lock_);
    old.swap(map_);
    map_ = std::move(map);
  }
  // `old` is freed here, outside the lock.
}

std::size_t ResourceCache::size() const {
  std::lock_guard lk(lock_);
  return map_.size();
}

}  // namespace kv
