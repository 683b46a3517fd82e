#pragma once
// A verified copy of a resource whose content has changed in the library
// since. The new content is archived under a new name beside it; this copy
// stays on the share under its own name, is never overwritten or removed,
// and its name stays taken (and ours) for as long as the catalog lives.
// Verification checks it like a current copy, but a missing or damaged
// earlier copy cannot be copied again: the library holds other bytes now.
#include <cstdint>
#include <optional>
#include <string>

#include "core/Date.h"

namespace kv {

struct EarlierCopy {
  std::int64_t id = 0;          // its own identifier in the catalog
  std::int64_t resourceID = 0;  // the resource row it was the copy of
  std::string relativePath;     // below the destination folder
  std::optional<std::string> sha256;  // lowercase hex digest of the copy as it was verified
  std::optional<std::int64_t> bytes;
  std::optional<Date> verifiedAt;
  std::optional<std::string> contentVersion;  // the source's version of these bytes, if it was known
  // What the last verification found wrong with it (missing, unreadable,
  // different); absent while it was found intact or never checked.
  std::optional<std::string> problem;

  bool operator==(const EarlierCopy&) const = default;
};

}  // namespace kv
