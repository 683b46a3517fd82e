/*
 * Keeps a process-wide count of live claims per (destination display name, path) pair under one
 * mutex; each TemporaryFileClaim adds one when built and removes one when destroyed, so any count
 * above zero means a writer may still touch that file.
 */
#include "archive/TemporaryFileClaim.h"

#include <map>
#include <mutex>
#include <utility>

namespace kv {
namespace {

using Key = std::pair<std::string, std::string>;

struct Claims {
  std::mutex mutex;
  std::map<Key, int> counts;  // guarded by mutex
};

Claims& claims() {
  static Claims* all = new Claims();  // never destroyed: claims may go during exit
  return *all;
}

void add(const Key& key) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  ++c.counts[key];
}

void release(const Key& key) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  const auto it = c.counts.find(key);
  // Releasing an unknown pair does nothing; an entry is erased at zero, so the map holds only
  // claimed names.
  if (it != c.counts.end() && --it->second <= 0) c.counts.erase(it);
}

int count(const Key& key) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  const auto it = c.counts.find(key);
  return it == c.counts.end() ? 0 : it->second;
}

}  // namespace

TemporaryFileClaim::TemporaryFileClaim(const DestinationFileSystem& destination, std::string path)
    : destination_(destination.displayName()), path_(std::move(path)) {
  add({destination_, path_});
}

TemporaryFileClaim::~TemporaryFileClaim() { release({destination_, path_}); }

// This claim is itself one of the count, so more than one means another claim holds the name.
bool TemporaryFileClaim::sharedWithAnother() const { return count({destination_, path_}) > 1; }

void TemporaryFileClaim::moveTo(std::string path) {
  if (path == path_) return;
  // Claiming the new name before releasing the old one leaves no moment in which this writer holds
  // neither.
  add({destination_, path});
  release({destination_, path_});
  path_ = std::move(path);
}

bool TemporaryFileClaim::isClaimed(const DestinationFileSystem& destination, const std::string& path) {
  return count({destination.displayName(), path}) > 0;
}

}  // namespace kv
