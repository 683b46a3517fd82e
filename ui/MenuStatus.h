#pragma once
// The status block at the top of the menu bar's panel (made by
// makeMenuStatus).
#include <optional>
#include <string>

namespace kv {

struct MenuStatus {
  std::string title;
  std::string detail;
  double fraction = 0;                     // 0…1
  std::optional<std::string> percentText;  // "42%"; absent when the archive is complete

  bool operator==(const MenuStatus&) const = default;
};

}  // namespace kv
