#include "archive/TextRepair.h"

#include <unicode/utf8.h>

namespace kv {

namespace {

// Calls `f` with each code point of `text`, U+FFFD for each ill-formed part;
// returns whether every sequence was well-formed.
template <class F>
bool decode(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool wellFormed = true;
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);  // a negative c marks an ill-formed part, which it skips
    if (c < 0) {
      wellFormed = false;
      c = kReplacementCharacter;
    }
    f(c);
  }
  return wellFormed;
}

}  // namespace

void appendUTF8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool failed = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, U8_MAX_LENGTH, c, failed);
  if (failed || (c >= 0xD800 && c <= 0xDFFF)) {
    n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, kReplacementCharacter);
  }
  out.append(buffer, static_cast<std::size_t>(n));
}

std::string validUTF8(std::string_view text) {
  // Most text is well-formed: check first, copy only what needs repair.
  if (decode(text, [](UChar32) {})) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  decode(text, [&](UChar32 c) { appendUTF8(out, c); });
  return out;
}

std::vector<UChar32> codePointsOf(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  decode(text, [&](UChar32 c) { out.push_back(c); });
  return out;
}

}  // namespace kv
