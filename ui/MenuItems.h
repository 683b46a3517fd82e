#pragma once
// MenuItems: everything the status menu (the tray's menu and its panel) and
// the settings window's shared commands show, built in one step from the
// application model's fields (makeMenuItems). Pure, like StatusCopy.h.
#include <optional>
#include <string>

#include "scheduler/Cadence.h"
#include "ui/ConnectionPill.h"
#include "ui/MenuStatus.h"
#include "ui/PrimaryAction.h"

namespace kv {

// What makeMenuItems reads: the model's menu status, the card's primary
// action, the connection pill, the cadence, whether a sync runs (the
// coordinator state is `running`), whether a verification runs, and whether
// something needs the user (the model's attention is present).
struct MenuInputs {
  MenuStatus status;
  PrimaryAction primary = PrimaryAction::syncNow;
  ConnectionPill connection = ConnectionPill::notConnected();
  Cadence cadence = kDefaultCadence;
  bool isRunning = false;
  bool isVerifying = false;
  bool needsAttention = false;
};

struct MenuItems {
  MenuStatus status;
  std::string primaryTitle;     // "Pause", "Resume", "Sync now"
  std::string connectionTitle;  // the pill's long title, for "Synology"
  Cadence cadence = kDefaultCadence;
  std::string cadenceTitle;     // "Every hour", "Nightly", "Only when I ask"
  bool verifyEnabled = false;   // neither a sync nor a verification runs
  // Why "Verify archive" cannot start now; absent while it can.
  std::optional<std::string> verifyHelp;
  bool isCopying = false;       // a sync runs
  bool needsAttention = false;
  bool operator==(const MenuItems&) const = default;
};

MenuItems makeMenuItems(const MenuInputs& inputs);

// The main button's and the menu row's title for an action.
std::string primaryTitle(PrimaryAction action);
// The cadence as the schedule choices name it.
std::string cadenceTitle(Cadence cadence);

// The fill level of the status glyph, 0…16: 8 while a sync runs, otherwise
// 16 when the archive is complete, else 0.
int glyphLevel(bool isRunning, bool isComplete);

}  // namespace kv
