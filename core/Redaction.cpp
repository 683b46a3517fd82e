#include "core/Redaction.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace kv {

namespace {

// Every rule is a plain left-to-right scan; std::regex would do, but it is slow,
// recursive on long inputs and may throw, and redact must neither crash nor throw.

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The length in bytes of the white-space character at `i` (ASCII or any other
// Unicode White_Space character in UTF-8), or 0.
std::size_t whiteSpaceAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  const auto first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) return isAsciiSpace(text[i]) ? 1 : 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - i));
  std::int32_t next = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, next, length, c);
  return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(next) : 0;
}

// The end of a run of white space starting at `i` (i itself when there is none).
std::size_t skipWhiteSpace(std::string_view text, std::size_t i) {
  while (std::size_t n = whiteSpaceAt(text, i)) i += n;
  return i;
}

// Bearer tokens and Basic credentials end at ASCII white space, a quote, an
// apostrophe or a comma. (Other white space does not end them: a token that
// runs on is removed whole, which only ever removes more.)
bool endsCredential(char c) { return isAsciiSpace(c) || c == '"' || c == '\'' || c == ','; }

std::size_t credentialEnd(std::string_view text, std::size_t i) {
  while (i < text.size() && !endsCredential(text[i])) ++i;
  return i;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

std::string redactTunnelTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kTunnelTokenPrefix.size()) == kTunnelTokenPrefix) {
      std::size_t end = i + kTunnelTokenPrefix.size();
      while (end < text.size() && isTokenChar(text[end])) ++end;
      if (end - (i + kTunnelTokenPrefix.size()) >= kTunnelTokenMinimumLength) {
        out += kTunnelTokenPrefix;
        out += kRedactedMark;
        i = end;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string redactBearerTokens(std::string_view text) {
  constexpr std::string_view kBearer = "Bearer";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kBearer.size()) == kBearer) {
      const std::size_t tokenStart = skipWhiteSpace(text, i + kBearer.size());
      const std::size_t end = credentialEnd(text, tokenStart);
      if (tokenStart > i + kBearer.size() && end > tokenStart) {
        out += kBearer;
        out += ' ';
        out += kRedactedMark;
        i = end;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// Where the Basic credentials after the header name at `nameEnd` start and end,
// or nothing when what follows is not "<quotes, blanks, : or => Basic <credentials>".
struct Span {
  std::size_t keepUntil = 0;  // end of the scheme word
  std::size_t start = 0;
  std::size_t end = 0;
};

bool basicCredentialsAfter(std::string_view text, std::size_t nameEnd, Span& span) {
  constexpr std::string_view kBasic = "basic";
  std::size_t i = nameEnd;
  bool separator = false;
  for (;;) {
    if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
      separator = true;
      ++i;
    } else if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      ++i;
    } else if (std::size_t n = whiteSpaceAt(text, i)) {
      i += n;
    } else {
      break;
    }
  }
  if (!separator || !equalsIgnoringCase(text, i, kBasic)) return false;
  span.keepUntil = i + kBasic.size();
  span.start = skipWhiteSpace(text, span.keepUntil);
  span.end = credentialEnd(text, span.start);
  return span.start > span.keepUntil && span.end > span.start;
}

std::string redactBasicCredentials(std::string_view text) {
  constexpr std::string_view kAuthorization = "authorization";
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    Span span;
    if (equalsIgnoringCase(text, i, kAuthorization) &&
        basicCredentialsAfter(text, i + kAuthorization.size(), span)) {
      out.append(text.substr(copied, span.keepUntil - copied));
      out += ' ';
      out += kRedactedMark;
      copied = i = span.end;
      continue;
    }
    ++i;
  }
  out.append(text.substr(copied));
  return out;
}

bool isSchemeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// An authority ends at the start of the path, query or fragment, and, in
// running text, at white space, quotes and angle brackets.
bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || isAsciiSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>';
}

std::string redactUrlPasswords(std::string_view text) {
  constexpr std::string_view kSeparator = "://";
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (search < text.size()) {
    const std::size_t sep = text.find(kSeparator, search);
    if (sep == std::string_view::npos) break;
    const std::size_t authority = sep + kSeparator.size();
    search = authority;
    if (sep == 0 || !isSchemeChar(text[sep - 1])) continue;
    std::size_t end = authority;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    // The user part ends at the last "@": a password may hold an unescaped "@".
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t userEnd = authority + at;
    const std::size_t colon = text.substr(authority, at).find(':');
    if (colon == std::string_view::npos || authority + colon + 1 == userEnd) continue;
    out.append(text.substr(copied, authority + colon + 1 - copied));
    out += kRedactedMark;
    copied = userEnd;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

// The secret field name at `i` (any case), or an empty view.
std::string_view secretNameAt(std::string_view text, std::size_t i) {
  for (std::string_view name : kSecretFieldNames) {
    if (equalsIgnoringCase(text, i, name)) return name;
  }
  return {};
}

// In JSON escaped once more (a JSON document inside a JSON string), a quote
// that closes the inner string is preceded by a run of backslashes of length
// 1, 5, 9, ...: one escapes the quote itself, the others are pairs of escaped
// backslashes of the inner text.
bool closesEscapedString(std::string_view text, std::size_t quote) {
  std::size_t run = 0;
  while (run < quote && text[quote - run - 1] == '\\') ++run;
  return run % 2 == 1 && ((run - 1) / 2) % 2 == 0;
}

bool closesPlainString(std::string_view text, std::size_t quote) {
  std::size_t run = 0;
  while (run < quote && text[quote - run - 1] == '\\') ++run;
  return run % 2 == 0;
}

bool isKeyChar(char c) { return isTokenChar(c) || c == '.'; }

// For the secret name at [nameStart, nameEnd): when it ends a quoted member
// key ("password", "db_password") that a ":" and a value follow, the span of
// the value to remove.
bool jsonValueAfter(std::string_view text, std::size_t nameStart, std::size_t nameEnd, Span& span) {
  std::size_t keyStart = nameStart;
  while (keyStart > 0 && isKeyChar(text[keyStart - 1])) --keyStart;
  if (keyStart == 0 || nameEnd >= text.size()) return false;
  const char quote = text[keyStart - 1];
  if (quote != '"' && quote != '\'') return false;
  const bool escaped = keyStart >= 2 && text[keyStart - 2] == '\\';
  std::size_t i = nameEnd;
  if (escaped) {
    if (i + 1 >= text.size() || text[i] != '\\' || text[i + 1] != quote) return false;
    i += 2;
  } else {
    if (text[i] != quote) return false;
    i += 1;
  }
  i = skipWhiteSpace(text, i);
  if (i >= text.size() || text[i] != ':') return false;
  i = skipWhiteSpace(text, i + 1);
  if (i >= text.size()) return false;

  const bool quotedValue = escaped ? (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == quote)
                                   : (text[i] == '"' || text[i] == '\'');
  if (quotedValue) {
    const char valueQuote = escaped ? quote : text[i];
    span.start = i + (escaped ? 2 : 1);
    std::size_t end = span.start;
    for (; end < text.size(); ++end) {
      if (text[end] != valueQuote) continue;
      if (escaped ? closesEscapedString(text, end) : closesPlainString(text, end)) break;
    }
    // The closing quote (and, escaped, its backslash) stays; a string cut
    // off by the end of the text is removed to the end.
    span.end = escaped && end < text.size() ? end - 1 : end;
    return span.end > span.start;
  }
  std::size_t end = i;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && text[end] != '\\' &&
         !isAsciiSpace(text[end])) {
    ++end;
  }
  const std::string_view bare = text.substr(i, end - i);
  if (bare.empty() || bare == "null" || bare == "true" || bare == "false") return false;
  span.start = i;
  span.end = end;
  return true;
}

std::string redactJsonFields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view name = secretNameAt(text, i);
    Span span;
    if (!name.empty() && jsonValueAfter(text, i, i + name.size(), span)) {
      out.append(text.substr(copied, span.start - copied));
      out += kRedactedMark;
      copied = i = span.end;
      continue;
    }
    ++i;
  }
  out.append(text.substr(copied));
  return out;
}

bool endsFormValue(char c) {
  return c == '&' || c == ';' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || isAsciiSpace(c);
}

std::string redactFormFields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view name = secretNameAt(text, i);
    const std::size_t eq = i + name.size();
    // The name may end a longer one ("db_password=").
    if (!name.empty() && eq < text.size() && text[eq] == '=') {
      std::size_t end = eq + 1;
      while (end < text.size() && !endsFormValue(text[end])) ++end;
      if (end > eq + 1) {
        out.append(text.substr(copied, eq + 1 - copied));
        out += kRedactedMark;
        copied = i = end;
        continue;
      }
    }
    ++i;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string out = redactBearerTokens(redactTunnelTokens(text));
  out = redactBasicCredentials(out);
  out = redactUrlPasswords(out);
  out = redactJsonFields(out);
  return redactFormFields(out);
}

}  // namespace kv
