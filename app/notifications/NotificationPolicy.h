#pragma once
// What has already been said to the user through notifications, remembered
// across launches in the user defaults under "notificationPolicy".
//
// Stored form: a data value holding one JSON object with exactly the keys
// initialCompleteSent, failingSince, failingNotified, shareFullSent.
// failingSince is left out when absent, otherwise a number of seconds since
// 2001-01-01 00:00:00 UTC. When reading, the three booleans are required: a
// missing one or a value of another type makes the whole record unreadable
// (DecodingError naming the key). Unknown keys are ignored.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Date.h"

namespace kv {

class RollingLog;
class UserDefaults;

struct NotificationPolicy {
  // The first complete archive has been announced; never cleared.
  bool initialCompleteSent = false;
  // When the current run of waiting states began.
  std::optional<Date> failingSince;
  // The problem lasting a day has been announced for this run of waiting states.
  bool failingNotified = false;
  // The full share has been announced; never cleared.
  bool shareFullSent = false;

  bool operator==(const NotificationPolicy&) const = default;
};

nlohmann::json encodeNotificationPolicy(const NotificationPolicy& policy);
std::string encodeNotificationPolicyText(const NotificationPolicy& policy);
// Throw DecodingError.
NotificationPolicy decodeNotificationPolicy(const nlohmann::json& document);
NotificationPolicy decodeNotificationPolicyText(std::string_view text);

// The stored policy, or the default one when none is stored. A stored value
// that does not decode is logged to `log` ("notification policy unreadable,
// starting fresh: " and why) and gives the default; it stays stored until
// the next save replaces it.
NotificationPolicy loadPolicy(const UserDefaults& defaults, RollingLog& log);

// Stores the policy. A failure is logged to `log` ("could not save the
// notification policy: " and why) and otherwise ignored.
void savePolicy(const NotificationPolicy& policy, UserDefaults& defaults, RollingLog& log);

}  // namespace kv
