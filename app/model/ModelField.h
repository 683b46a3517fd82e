/*
 * Lists the model fields whose changes are announced to observers, and gives each one a text name
 * through the StoredStrings table. An observer is told a field, not a value, and reads the value
 * from the model itself. Every enumerator but scheduleText names a stored field; scheduleText is
 * announced when publishScheduleTextIfChanged finds a different text.
 */
#pragma once
// The observable fields of the application model, as its observers are told
// which one changed.
#include "core/StoredString.h"

namespace kv {

enum class ModelField {
  coordinatorState,
  // progress and totals are announced at most once per kProgressNoticeInterval by flushProgress,
  // although the model's values change at once.
  progress,
  totals,
  authorization,
  photoFolder,
  libraryCount,
  isSignedIn,
  nasUsername,
  suggestedUsername,
  hasStarted,
  cadence,
  copyWorkers,
  launchAtLogin,
  loginItemNeedsApproval,
  lastError,
  nasStatus,
  configFetchedAt,
  nextRun,
  isWindowOpen,
  isSettingsOpen,
  isVerifying,
  lastVerifyMismatches,
  notice,
  showNASLoginSheet,
  detailsExpanded,
  launchedAsLoginItem,
  appearance,
  lastRunEnd,
  lastVerification,
  // Not a stored field: the schedule or retry text changed with the time.
  scheduleText,
};

// Maps each field to the text used for it, one pair per enumerator.
template <>
struct StoredStrings<ModelField> {
  // The size 30 counts twenty-nine stored fields plus scheduleText, so an added field needs both a
  // new pair and a larger size.
  static constexpr std::array<std::pair<ModelField, std::string_view>, 30> table{{
      {ModelField::coordinatorState, "coordinatorState"},
      {ModelField::progress, "progress"},
      {ModelField::totals, "totals"},
      {ModelField::authorization, "authorization"},
      {ModelField::photoFolder, "photoFolder"},
      {ModelField::libraryCount, "libraryCount"},
      {ModelField::isSignedIn, "isSignedIn"},
      {ModelField::nasUsername, "nasUsername"},
      {ModelField::suggestedUsername, "suggestedUsername"},
      {ModelField::hasStarted, "hasStarted"},
      {ModelField::cadence, "cadence"},
      {ModelField::copyWorkers, "copyWorkers"},
      {ModelField::launchAtLogin, "launchAtLogin"},
      {ModelField::loginItemNeedsApproval, "loginItemNeedsApproval"},
      {ModelField::lastError, "lastError"},
      {ModelField::nasStatus, "nasStatus"},
      {ModelField::configFetchedAt, "configFetchedAt"},
      {ModelField::nextRun, "nextRun"},
      {ModelField::isWindowOpen, "isWindowOpen"},
      {ModelField::isSettingsOpen, "isSettingsOpen"},
      {ModelField::isVerifying, "isVerifying"},
      {ModelField::lastVerifyMismatches, "lastVerifyMismatches"},
      {ModelField::notice, "notice"},
      {ModelField::showNASLoginSheet, "showNASLoginSheet"},
      {ModelField::detailsExpanded, "detailsExpanded"},
      {ModelField::launchedAsLoginItem, "launchedAsLoginItem"},
      {ModelField::appearance, "appearance"},
      {ModelField::lastRunEnd, "lastRunEnd"},
      {ModelField::lastVerification, "lastVerification"},
      {ModelField::scheduleText, "scheduleText"},
  }};
};

}  // namespace kv
