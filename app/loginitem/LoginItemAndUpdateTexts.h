#pragma once
// Every text of the login item and of the check for updates: what the user
// reads, and the updater's log lines.
#include <string_view>

namespace kv::LoginItemAndUpdateTexts {

// LoginItemError::requiresApproval
inline constexpr std::string_view loginItemNeedsApproval = "Kelvane needs your OK to open at login.";
inline constexpr std::string_view loginItemApprovalSuggestion =
    "Approve it in System Settings \u2192 General \u2192 Login Items.";

// The result of a check for updates. An offer: "Kelvane 1.3.0 is available" /
// "You have 1.2.0." followed by the release notes.
inline constexpr std::string_view updateAvailableTitlePrefix = "Kelvane ";
inline constexpr std::string_view updateAvailableTitleSuffix = " is available";
inline constexpr std::string_view updateAvailableBodyPrefix = "You have ";
inline constexpr std::string_view updateAvailableBodySuffix = ".";
// After "You have 1.2.0." when the system's package manager installed Kelvane.
inline constexpr std::string_view updateThroughPackageManager = " Install it with your system's software updates.";
inline constexpr std::string_view upToDateTitle = "You're up to date";
inline constexpr std::string_view upToDateBodyPrefix = "Kelvane ";
inline constexpr std::string_view upToDateBodySuffix = " is the newest version.";
inline constexpr std::string_view checkFailedTitle = "Couldn't check for updates";
inline constexpr std::string_view feedUnreachableBody =
    "I couldn't reach the update server. Please try again later.";
inline constexpr std::string_view feedUnreadableBody =
    "The update server sent an answer I couldn't read. Please try again later.";

// Log lines of the updater ("app" category).
inline constexpr std::string_view logFeedIgnored = "update feed ignored, it is not an HTTPS address: {}";
inline constexpr std::string_view logCheckResult = "update check: {} (current {}, offered {})";
inline constexpr std::string_view logCheckFailed = "update check failed: {}: {}";

}  // namespace kv::LoginItemAndUpdateTexts
