#pragma once
// Repair of text that claims to be UTF-8 but may not be: names and keywords
// from the photo library are bytes from files and scripts, and the catalog,
// the sidecars and the layout all need well-formed text.
//
// The one rule: every ill-formed sequence becomes U+FFFD, one replacement per
// maximal ill-formed subpart (the Unicode standard's recommended practice,
// as ICU's U8_NEXT decodes). Surrogate code points and overlong forms are
// ill-formed. Well-formed text is left exactly as it is. Pure, thread-safe.
#include <string>
#include <string_view>
#include <vector>

#include <unicode/umachine.h>

namespace kv {

inline constexpr UChar32 kReplacementCharacter = 0xFFFD;

// `text` as well-formed UTF-8 (see above).
std::string validUTF8(std::string_view text);

// The code points of `text`, each ill-formed sequence as U+FFFD.
std::vector<UChar32> codePointsOf(std::string_view text);

// Appends `c` in UTF-8 (U+FFFD for a value that is not a scalar value).
void appendUTF8(std::string& out, UChar32 c);

}  // namespace kv
