#pragma once
// A user album of the photo library.
#include <optional>
#include <string>

namespace kv {

struct AssetCollection {
  std::string localIdentifier;
  std::optional<std::string> localizedTitle;

  bool operator==(const AssetCollection&) const = default;
};

}  // namespace kv
