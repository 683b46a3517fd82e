#pragma once
// Every text of the user notifications: the policy's lines in the rolling
// log, the notifier's lines in the system log, the titles and bodies.
#include <string_view>

namespace kv::NotificationTexts {

// The notification policy in the user defaults.
inline constexpr std::string_view policyUnreadable = "notification policy unreadable, starting fresh: ";
inline constexpr std::string_view policyNotSaved = "could not save the notification policy: ";

// The notifier, in the "notifications" channel of the system log.
inline constexpr std::string_view postingFailed = "posting {} failed: {}";
inline constexpr std::string_view authorizationGranted = "notification authorization granted: {}";
inline constexpr std::string_view authorizationFailed = "notification authorization failed: {}";

// Notification titles and the completion body; the NAS label goes between
// the pieces.
inline constexpr std::string_view completeTitlePrefix = "Your photos are on your ";
inline constexpr std::string_view completeBodyPrefix = "All ";
inline constexpr std::string_view completeBodySuffix = " photos are copied and every original verified.";
inline constexpr std::string_view failingTitle = "Kelvane needs a hand";
inline constexpr std::string_view shareFullTitlePrefix = "Your ";
inline constexpr std::string_view shareFullTitleSuffix = " is out of space";

}  // namespace kv::NotificationTexts
