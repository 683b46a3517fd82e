#pragma once
// The script that asks the Photos application for the titles, captions and
// keywords of a list of items, and the format of its answer.
//
// The script starts by setting a list variable to the identifiers (each in
// double quotes, joined by ", "); for each item it appends to its output the
// identifier, the name, the description and the keywords joined by the
// keyword separator, separated by the field separator and ended by the record
// separator. Texts pass through a subroutine that turns the characters 0, 29,
// 30 and 31 into spaces, so no text can break the format. Items that do not
// exist (errors -1728, -1719) are skipped; any other error fails the script.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::photos_script {

inline constexpr char kRecordSeparator = '\x1d';
inline constexpr char kFieldSeparator = '\x1e';
inline constexpr char kKeywordSeparator = '\x1f';

// AppleScript's "no such object" errors, which the script absorbs per item.
inline constexpr int kNoSuchObject = -1728;
inline constexpr int kNoSuchObjectRunning = -1719;

// The script for these identifiers (already validated UUIDs).
std::string build(const std::vector<std::string>& identifiers);

// The identifiers of a script that `build` made; none for any other text.
std::optional<std::vector<std::string>> identifiersOf(std::string_view script);

// What the script's cleaning subroutine makes of a text.
std::string clean(std::string_view text);

// One record of the answer, as the script writes it.
std::string record(std::string_view identifier, std::string_view name, std::string_view description,
                   const std::vector<std::string>& keywords);

// A UUID in canonical form: 36 characters, "-" at 8, 13, 18 and 23, ASCII
// hexadecimal digits (either case) elsewhere.
bool isCanonicalUUID(std::string_view text);

}  // namespace kv::photos_script
