/*
 * Turns an os-release text into a display name and builds the version text from it. osReleaseName
 * splits the text into lines, trims them, skips comments and lines without a key, unquotes each
 * value into a map, then prefers PRETTY_NAME, then NAME with VERSION. osVersionText joins that
 * name with the kernel release and machine.
 */
#include "app/log/OperatingSystemVersion.h"

#include <map>
#include <optional>

namespace kv {

namespace {

// Also strips carriage returns, so a file with CRLF line ends parses like one with plain line
// feeds.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A shell-style value: unquoted, '…' taken literally, "…" with \" \\ \$ \`
// escapes. Nothing for an unterminated quote.
std::optional<std::string> unquote(std::string_view v) {
  if (v.empty()) return std::string();
  const char q = v.front();
  if (q != '"' && q != '\'') return std::string(v);
  // A lone quote or a missing closing quote, as in `"Debian`, gives nothing, and the caller then
  // drops that line.
  if (v.size() < 2 || v.back() != q) return std::nullopt;
  v = v.substr(1, v.size() - 2);
  if (q == '\'') return std::string(v);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Only the four listed escapes are undone; any other backslash pair, and a trailing backslash,
    // is kept as written.
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char next = v[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        out += next;
        ++i;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

}  // namespace

std::string osReleaseName(std::string_view osRelease) {
  // std::less<> lets the lookup take a string_view key; a key that appears twice keeps its later
  // value.
  std::map<std::string, std::string, std::less<>> fields;
  std::size_t start = 0;
  while (start < osRelease.size()) {
    std::size_t end = osRelease.find('\n', start);
    if (end == std::string_view::npos) end = osRelease.size();
    const std::string_view line = trim(osRelease.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // A line starting with '=' has an empty key and is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    if (auto value = unquote(trim(line.substr(eq + 1)))) fields[std::string(trim(line.substr(0, eq)))] = *value;
  }
  const auto get = [&](std::string_view key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  // A PRETTY_NAME that is present but empty falls through to NAME and VERSION.
  if (auto pretty = get("PRETTY_NAME"); !pretty.empty()) return pretty;
  const std::string name = get("NAME"), version = get("VERSION");
  if (!name.empty() && !version.empty()) return name + " " + version;
  return name;
}

std::string osVersionText(std::string_view distribution, std::string_view kernelRelease, std::string_view machine) {
  std::string text = distribution.empty() ? std::string("unknown distribution") : std::string(distribution);
  text += ", kernel ";
  text += kernelRelease;
  text += " (";
  text += machine;
  text += ")";
  return text;
}

}  // namespace kv
