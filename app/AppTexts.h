#pragma once
// Every log line and user text of the application core that is not a status
// text of the interface (those live in ui/), in one place so that tests can
// find them and a reader can see them together.
#include <string_view>

namespace kv::AppTexts {

// The rolling log's own failures, written to the system log only.
inline constexpr std::string_view logWriteFailed = "log write failed: {}";
inline constexpr std::string_view logCreateFailed = "log create failed: {}";

// The run pipeline's lines in the rolling log.
inline constexpr std::string_view runContextPrefix = "run ";
inline constexpr std::string_view runContextSuffix = " stopped";
inline constexpr std::string_view verifyContext = "verify archive stopped";
inline constexpr std::string_view contextSeparator = ": ";
inline constexpr std::string_view runStartedPrefix = "run started (";
inline constexpr std::string_view runStartedSuffix = ")";
inline constexpr std::string_view runFinishedPrefix = "run finished: ";
inline constexpr std::string_view runFinishedVerified = " files verified, ";
inline constexpr std::string_view runFinishedFailed = " file attempts failed";
inline constexpr std::string_view keychainReadFailedLog = "could not read the Synology login from the Keychain: ";
inline constexpr std::string_view keychainReadFailedDetail = "Keychain read failed: ";
inline constexpr std::string_view noLoginSaved = "No Synology login saved yet";
inline constexpr std::string_view connectFailedPrefix = "connect failed (";
inline constexpr std::string_view connectFailedSuffix = "); refetching config and retrying once";
inline constexpr std::string_view loginRejectedAsking = "the Synology rejected the saved login; asking for it once";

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

}  // namespace kv::AppTexts
