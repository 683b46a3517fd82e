#include "archive/ListedAssetIDs.h"

#include <cstring>

namespace kv {

bool ListedAssetIDs::insert(std::string_view id) {
  // The set holds views, so the characters go into the arena first; one
  // lookup then both checks and inserts. A repeat leaves its copy unused
  // in the arena, which is rare (the library lists each asset once).
  std::string_view kept;
  if (!id.empty()) {
    auto* chars = static_cast<char*>(arena_.allocate(id.size(), 1));
    std::memcpy(chars, id.data(), id.size());
    kept = std::string_view(chars, id.size());
  }
  return ids_.insert(kept).second;
}

}  // namespace kv
