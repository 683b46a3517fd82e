#pragma once
// Every log text and error text of the photo source and the metadata script
// source, in one place. Log formats fill "{}" in order.
#include <string_view>

namespace kv::photos_text {

// Photo source (category photokit).
inline constexpr std::string_view kLimitedAccess =
    "Photos access is limited to selected items; only those will be archived until full access is granted";
inline constexpr std::string_view kDataRequestFailed = "PhotoKit data request failed for {}: {}";

// Errors of the photo source (texts of downloadFailed).
inline constexpr std::string_view kAssetVanished = "asset is no longer in the Photos library";
inline constexpr std::string_view kResourceNotFoundSuffix = " resource not found";
inline constexpr std::string_view kICloudNetworkError = "iCloud download failed: network error";
inline constexpr std::string_view kICloudNeedsNetwork = "iCloud download needs network access";

// Metadata script source (category photos-metadata).
inline constexpr std::string_view kNotAPhotosUUID = "skipping an asset id that is not a Photos UUID: {}";
inline constexpr std::string_view kSharedPhotosUUID = "two asset ids share Photos id {}; keeping the first";
inline constexpr std::string_view kMalformedRecord = "skipping a malformed Photos metadata record ({} fields): {}";
inline constexpr std::string_view kDuplicateRecord = "ignoring a duplicate Photos metadata record for {}";
inline constexpr std::string_view kScriptFailed = "Photos AppleScript failed ({}): {}";

// Errors of the metadata script source (texts of metadataFetchFailed, the
// code in parentheses after them) and of running a script.
inline constexpr std::string_view kPhotosNotScriptable = "Photos is not running or not scriptable (";
inline constexpr std::string_view kAutomationDenied = "Automation permission for Photos was denied (";
inline constexpr std::string_view kAppleScriptError = "AppleScript error (";
inline constexpr std::string_view kCouldNotBuildScript = "could not build the AppleScript";
inline constexpr std::string_view kUnknownScriptError = "unknown AppleScript error";

}  // namespace kv::photos_text
