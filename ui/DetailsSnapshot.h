#pragma once
// Everything the details section of the main window shows (made by
// makeDetails): the archive's numbers, where the copies go, the state of the
// tunnel and the share, the transfer rates and the recent log lines.
#include <string>
#include <vector>

#include "ui/DetailRow.h"

namespace kv {

struct DetailsSnapshot {
  std::vector<DetailRow> library;
  std::vector<DetailRow> destination;
  std::vector<DetailRow> technical;
  std::vector<DetailRow> network;
  std::vector<std::string> recentLog;  // oldest first, at most kRecentLogLimit lines

  bool operator==(const DetailsSnapshot&) const = default;
};

}  // namespace kv
