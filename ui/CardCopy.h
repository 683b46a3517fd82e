#pragma once
// The texts and figures of the main window's card (made by makeCard).
#include <string>

#include "ui/PrimaryAction.h"

namespace kv {

struct CardCopy {
  std::string headline;  // large first line
  std::string subline;   // what is happening, or the problem
  double fraction = 0;   // share of assets fully verified, 0…1 (the progress ring)
  PrimaryAction primary = PrimaryAction::syncNow;
  bool isComplete = false;   // the archive is complete and nothing runs
  bool isAttention = false;  // the subline reports something that needs the user

  bool operator==(const CardCopy&) const = default;
};

}  // namespace kv
