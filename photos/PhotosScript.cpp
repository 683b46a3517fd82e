/*
 * Builds the script that asks Photos for the metadata of a list of identifiers, and recognizes
 * such a script by reading its identifiers back. The helpers `clean` and `record` reproduce what
 * the script's `kvClean` subroutine and its output line produce, so they must change together with
 * `kSuffix`.
 */
#include "photos/PhotosScript.h"

namespace kv::photos_script {

namespace {

constexpr std::string_view kPrefix = "set kvIdentifiers to {";

// Everything after the identifier list. The handler at the end is defined,
// not run, so the script still starts with the list.
constexpr std::string_view kSuffix = R"(}
set kvFieldSeparator to character id 30
set kvRecordSeparator to character id 29
set kvKeywordSeparator to character id 31
set kvOutput to ""
tell application "Photos"
	repeat with kvEntry in kvIdentifiers
		set kvIdentifier to contents of kvEntry
		try
			set kvItem to media item id kvIdentifier
			set kvName to name of kvItem
			if kvName is missing value then set kvName to ""
			set kvDescription to description of kvItem
			if kvDescription is missing value then set kvDescription to ""
			set kvKeywords to keywords of kvItem
			if kvKeywords is missing value then set kvKeywords to {}
			set kvCleanKeywords to {}
			repeat with kvKeyword in kvKeywords
				set end of kvCleanKeywords to my kvClean(contents of kvKeyword)
			end repeat
			set AppleScript's text item delimiters to kvKeywordSeparator
			set kvJoinedKeywords to kvCleanKeywords as text
			set AppleScript's text item delimiters to ""
			set kvOutput to kvOutput & kvIdentifier & kvFieldSeparator & my kvClean(kvName) & kvFieldSeparator & my kvClean(kvDescription) & kvFieldSeparator & kvJoinedKeywords & kvRecordSeparator
		on error kvMessage number kvNumber
			set AppleScript's text item delimiters to ""
			if kvNumber is not -1728 and kvNumber is not -1719 then error kvMessage number kvNumber
		end try
	end repeat
end tell
return kvOutput

on kvClean(kvText)
	set kvSaved to AppleScript's text item delimiters
	repeat with kvCode in {0, 29, 30, 31}
		set AppleScript's text item delimiters to character id (contents of kvCode)
		set kvPieces to text items of kvText
		set AppleScript's text item delimiters to " "
		set kvText to kvPieces as text
	end repeat
	set AppleScript's text item delimiters to kvSaved
	return kvText
end kvClean
)";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Quotes each identifier and joins them with ", ": {"A","B"} gives `set kvIdentifiers to {"A",
// "B"}` followed by `kSuffix`. An empty vector gives "{}", which `identifiersOf` reads back as an
// empty vector.
std::string build(const std::vector<std::string>& identifiers) {
  std::string script(kPrefix);
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) script += ", ";
    script += '"';
    script += identifiers[i];
    script += '"';
  }
  script += kSuffix;
  return script;
}

std::optional<std::vector<std::string>> identifiersOf(std::string_view script) {
  if (!script.starts_with(kPrefix) || !script.ends_with(kSuffix)) return std::nullopt;
  // `kPrefix` holds no "}" while `kSuffix` starts with one, so a text that passed both checks
  // cannot have them overlap, and this length never goes below zero.
  std::string_view list = script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size());
  std::vector<std::string> ids;
  while (!list.empty()) {
    // Each identifier after the first must be preceded by exactly ", ", as `build` writes it.
    if (!ids.empty()) {
      if (!list.starts_with(", ")) return std::nullopt;
      list.remove_prefix(2);
    }
    if (!list.starts_with('"')) return std::nullopt;
    // The closing quote is the next quote after the opening one. For `"X", "Y"`, `close` is 2, the
    // id is X, and removing close+1 characters leaves `, "Y"`.
    const auto close = list.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view id = list.substr(1, close - 1);
    // The source only sends UUIDs; anything else is not a script of ours.
    if (!isCanonicalUUID(id)) return std::nullopt;
    ids.emplace_back(id);
    list.remove_prefix(close + 1);
  }
  return ids;
}

// Makes the same replacement as `kvClean`: NUL and the three separators become spaces, so a
// cleaned text can never split a field or a record.
std::string clean(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\0' || c == kRecordSeparator || c == kFieldSeparator || c == kKeywordSeparator) c = ' ';
  }
  return out;
}

// The identifier is written uncleaned, as the script does. A record with no keywords still has
// four fields, the last one empty.
std::string record(std::string_view identifier, std::string_view name, std::string_view description,
                   const std::vector<std::string>& keywords) {
  std::string out(identifier);
  out += kFieldSeparator;
  out += clean(name);
  out += kFieldSeparator;
  out += clean(description);
  out += kFieldSeparator;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (i > 0) out += kKeywordSeparator;
    out += clean(keywords[i]);
  }
  out += kRecordSeparator;
  return out;
}

// Positions 8, 13, 18 and 23 are the dashes of the 8-4-4-4-12 grouping.
bool isCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

}  // namespace kv::photos_script
