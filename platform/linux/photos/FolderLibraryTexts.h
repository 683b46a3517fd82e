/*
 * Collects the folder library's log formats as string_view constants, each filled with its
 * arguments in the order of its placeholders.
 */
#pragma once
// Every log text of the folder library, in one place. Formats fill "{}" in
// order; file names and error descriptions are passed private.
#include <string_view>

namespace kv::folder_text {

inline constexpr std::string_view kCacheReplaced = "photo folder cache could not be used and was started afresh: {}";
inline constexpr std::string_view kCacheWriteFailed = "could not write the photo folder cache: {}";
// Takes two values.
inline constexpr std::string_view kFolderUnreadable = "could not read a folder of the photo library: {}: {}";
// Takes two values: the reason in the parentheses, then the interval in seconds.
inline constexpr std::string_view kWatchFallback =
    "cannot watch every folder of the photo library for changes ({}); looking for changes every {} seconds instead";
// Takes one value, the count of files.
inline constexpr std::string_view kStillBeingWritten =
    "{} files of the photo library are still being written; they will be archived once they are finished";
inline constexpr std::string_view kWatchRootLost =
    "the photo library's folder is gone (renamed, removed or unmounted); looking for it every second and for changes every {} seconds";
inline constexpr std::string_view kMetadataUnreadable =
    "could not read the metadata of a file of the photo library: {}: {}; it is archived with its file dates and "
    "read again once it changes";
// Takes three values: the count of files, then the two parts shown for the first of them.
inline constexpr std::string_view kMetadataNotOpened =
    "could not open {} files of the photo library to read their metadata; they are read again at the next scan "
    "(the first: {}: {})";
inline constexpr std::string_view kMetadataReaderUnavailable =
    "cannot start the metadata reader {}: {}; reading metadata in the application's own process";
// Takes four values: files, files read, assets and milliseconds.
inline constexpr std::string_view kScanned = "photo folder scanned: {} files, {} read, {} assets in {} ms";

}  // namespace kv::folder_text
