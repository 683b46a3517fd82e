/*
 * Holds the fixed text pieces the run pipeline joins into its rolling-log lines and into the
 * details of the errors it throws. Each piece is a string_view constant, so callers wrap it in
 * std::string before concatenating.
 */
#pragma once
// The run pipeline's lines in the rolling log, in one place so that tests can
// find them and a reader can see them together.
#include <string_view>

namespace kv::PipelineTexts {

// The trigger's stored string goes between these two, giving "run <trigger> stopped".
inline constexpr std::string_view runContextPrefix = "run ";
inline constexpr std::string_view runContextSuffix = " stopped";
inline constexpr std::string_view verifyContext = "verify archive stopped";
// Goes between a context and an error's description, as in "verify archive stopped:
// <description>".
inline constexpr std::string_view contextSeparator = ": ";
inline constexpr std::string_view runStartedPrefix = "run started (";
inline constexpr std::string_view runStartedSuffix = ")";
inline constexpr std::string_view runFinishedPrefix = "run finished: ";
inline constexpr std::string_view runFinishedVerified = " files verified, ";
inline constexpr std::string_view runFinishedFailed = " file attempts failed";
// Appended after a ", " and the count, and only when that count is above zero.
inline constexpr std::string_view runFinishedStillBeingWritten = " files still being written, left for the next sync";
// The same reason follows this log line and the detail below, so the log and the thrown error
// agree.
inline constexpr std::string_view keychainReadFailedLog = "could not read the Synology login from the Keychain: ";
inline constexpr std::string_view keychainReadFailedDetail = "Keychain read failed: ";
inline constexpr std::string_view noLoginSaved = "No Synology login saved yet";
inline constexpr std::string_view connectFailedPrefix = "connect failed (";
inline constexpr std::string_view connectFailedSuffix = "); refetching config and retrying once";
inline constexpr std::string_view loginRejectedAsking = "the Synology rejected the saved login; asking for it once";

}  // namespace kv::PipelineTexts
