#pragma once
// Removal of credentials from any text that is logged or shown.
//
// Every error description that goes into a log line, a user-facing detail
// text, the rolling log or the tunnel helper's captured output passes through
// `redact` first. The rules below are applied to the whole text in this order,
// each replacing every match left to right without overlap; "…" is U+2026
// (UTF-8) and "white space" means Unicode white space (the White_Space
// property: ASCII blanks, U+00A0, U+2000-U+200A, U+3000, ...) unless it says
// ASCII.
//   1. kTunnelTokenPrefix immediately followed by 20 or more characters from
//      A-Z a-z 0-9 _ - (anywhere, also inside a longer word; the match takes
//      all following characters of that set) becomes the prefix followed by
//      "…redacted".
//   2. "Bearer" (exact case), one or more white-space characters, then one or
//      more characters that are neither ASCII white space nor ", ' or ","
//      becomes "Bearer …redacted"; what follows the token is kept.
//   3. Basic credentials of an authorization header: "Authorization" (any
//      case, also inside "Proxy-Authorization"), then only quotes, blanks and
//      a ":" or "=", then "Basic" (any case), white space and the credentials
//      (as a bearer token ends): the credentials become "…redacted".
//   4. The password of a URL's user part, scheme://user:password@host: the
//      password becomes "…redacted" (the user and host stay).
//   5. The values of the JSON members (also single-quoted, or JSON escaped
//      inside another string) whose key ends with one of kSecretFieldNames
//      (any case; "password", "db_password"): a string value's content, or a
//      bare value other than null, true and false, becomes "…redacted".
//   6. The same names in form bodies, query strings and cookies, name=value:
//      the value (up to "&", ";", "#", a quote, an angle bracket or ASCII
//      white space) becomes "…redacted".
// Text matching no rule is returned unchanged, and applying redact again
// changes nothing. Pure, thread-safe; never throws except on memory
// exhaustion.
#include <array>
#include <string>
#include <string_view>

namespace kv {

// The prefix of the tunnel helper's access tokens. tools/molerun issues and
// prints tokens that start with it; the two must never drift apart.
inline constexpr std::string_view kTunnelTokenPrefix = "mr";

// The shortest run of token characters after the prefix that counts as a token.
inline constexpr std::size_t kTunnelTokenMinimumLength = 20;

// What each redacted credential turns into after its prefix ("Bearer " or
// kTunnelTokenPrefix): U+2026 HORIZONTAL ELLIPSIS, then "redacted".
inline constexpr std::string_view kRedactedMark = "\xE2\x80\xA6redacted";

// The field names whose values rules 5 and 6 remove.
inline constexpr std::array<std::string_view, 4> kSecretFieldNames = {"access_token", "refresh_token", "id_token",
                                                                     "password"};

std::string redact(std::string_view text);

}  // namespace kv
