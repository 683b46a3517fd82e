#pragma once
// One labelled value of the details view. Its identity in a list is its label.
#include <string>

namespace kv {

struct DetailRow {
  std::string label;
  std::string value;

  bool operator==(const DetailRow&) const = default;
};

}  // namespace kv
