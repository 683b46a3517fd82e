#pragma once
// What one check for updates found, as it is shown to the user.
#include <optional>
#include <string>

#include "core/StoredString.h"

namespace kv {

// A newer version the update feed offers.
struct UpdateOffer {
  std::string version;
  std::string url;    // where to get it (HTTPS)
  std::string notes;  // release notes, may be empty

  bool operator==(const UpdateOffer&) const = default;
};

enum class UpdateCheckOutcome {
  updateAvailable,  // `offer` holds the newer version
  upToDate,         // the feed offers this version or an older one
  feedUnreachable,  // no answer, or an HTTP status other than 200
  feedUnreadable,   // an answer that is not a valid feed
};

template <>
struct StoredStrings<UpdateCheckOutcome> {
  static constexpr std::array<std::pair<UpdateCheckOutcome, std::string_view>, 4> table{{
      {UpdateCheckOutcome::updateAvailable, "updateAvailable"},
      {UpdateCheckOutcome::upToDate, "upToDate"},
      {UpdateCheckOutcome::feedUnreachable, "feedUnreachable"},
      {UpdateCheckOutcome::feedUnreadable, "feedUnreadable"},
  }};
};

struct UpdateCheckResult {
  UpdateCheckOutcome outcome = UpdateCheckOutcome::upToDate;
  std::string currentVersion;
  std::optional<UpdateOffer> offer;
  // Why a check failed, redacted; for the log, not shown to the user.
  std::string failure;
  // This copy was installed by the system's package manager, which also
  // brings its updates: an offer is only announced, never downloaded.
  bool fromPackageManager = false;

  bool operator==(const UpdateCheckResult&) const = default;
};

}  // namespace kv
