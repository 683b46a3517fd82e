/*
 * Turns the menu inputs into the menu's titles and flags in a single pure pass; the pill title and
 * the shared window strings come from StatusCopy and WindowCopy.
 */
#include "ui/MenuItems.h"

#include "ui/StatusCopy.h"
#include "ui/StatusInputs.h"
#include "ui/WindowCopy.h"

namespace kv {

std::string primaryTitle(PrimaryAction action) {
  switch (action) {
    case PrimaryAction::pause:
      return std::string(WindowCopy::pause);
    case PrimaryAction::resume:
      return std::string(WindowCopy::resume);
    case PrimaryAction::syncNow:
      // syncNow breaks out of the switch to the shared final return, which also covers any value
      // outside the enum.
      break;
  }
  return std::string(WindowCopy::syncNow);
}

std::string cadenceTitle(Cadence cadence) {
  switch (cadence) {
    case Cadence::hourly:
      return std::string(WindowCopy::everyHour);
    case Cadence::daily:
      return std::string(WindowCopy::nightly);
    case Cadence::manual:
      // Manual and any value outside the enum both get the last title.
      break;
  }
  return std::string(WindowCopy::onlyWhenIAsk);
}

MenuItems makeMenuItems(const MenuInputs& in) {
  MenuItems items;
  items.status = in.status;
  items.primaryTitle = primaryTitle(in.primary);
  items.connectionTitle = pillTitle(kNASLabel, in.connection);
  items.cadence = in.cadence;
  items.cadenceTitle = cadenceTitle(in.cadence);
  // Verification is offered only while nothing runs.
  items.verifyEnabled = !in.isRunning && !in.isVerifying;
  // A verification under way says so even while a sync starts beside it.
  if (in.isVerifying) items.verifyHelp = std::string(WindowCopy::checkingEveryCopy);
  else if (in.isRunning) items.verifyHelp = std::string(WindowCopy::waitForCurrentSync);
  items.isCopying = in.isRunning;
  items.needsAttention = in.needsAttention;
  return items;
}

int glyphLevel(bool isRunning, bool isComplete) {
  // A running sync shows half fill even when the archive is complete.
  if (isRunning) return 8;
  return isComplete ? 16 : 0;
}

}  // namespace kv
