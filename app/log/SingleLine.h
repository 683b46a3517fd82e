#pragma once
// Every entry of the rolling log and every line of the diagnostics text is
// one line: a message that holds a line break or another control character
// (tunnel output, an error text from the server) must not become several
// entries, nor forge an entry of its own.
//
// singleLine escapes, and changes nothing else:
//   line feed "\n", carriage return "\r", tab "\t";
//   the other C0 controls and DEL as "\xNN" (two lowercase hex digits);
//   the Unicode line breaks NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR as
//   "\u0085", "\u2028", "\u2029".
// A backslash stays as it is (the text is read by people, not parsed back).
// Bytes that are not valid UTF-8 pass through unchanged. Pure; thread-safe.
#include <string>
#include <string_view>

namespace kv {

std::string singleLine(std::string_view text);

}  // namespace kv
