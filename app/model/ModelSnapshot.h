#pragma once
// The application model's fields that the diagnostics text and the
// notification rules read, copied at one moment on the interface thread.
// Both are pure functions of this record (and the time they are given), so
// they can be checked without a model.
#include <optional>
#include <string>

#include "archive/ArchiveProgress.h"
#include "archive/ArchiveTotals.h"
#include "archive/PhotoAuthorization.h"
#include "core/Date.h"
#include "naslink/NASStatus.h"
#include "scheduler/Cadence.h"
#include "scheduler/CoordinatorState.h"
#include "ui/KelvaneError.h"
#include "ui/TextLocale.h"

namespace kv {

struct ModelSnapshot {
  CoordinatorState coordinatorState;
  std::optional<ArchiveProgress> progress;
  ArchiveTotals totals;
  PhotoAuthorization authorization = PhotoAuthorization::notDetermined;
  bool isSignedIn = false;
  std::optional<std::string> nasUsername;  // the saved NAS login's user
  Cadence cadence = kDefaultCadence;
  bool launchAtLogin = false;
  bool loginItemNeedsApproval = false;
  std::optional<KelvaneError> lastError;
  std::optional<NASStatus> nasStatus;
  std::optional<Date> configFetchedAt;
  TextLocale locale = TextLocale::current();
  // A run started (or ended) since this process launched. Until then an idle
  // state is only where a launch begins and says nothing about a problem an
  // earlier process saw.
  bool hasRunSinceLaunch = false;
};

}  // namespace kv
