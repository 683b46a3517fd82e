/*
 * Turns arbitrary bytes into valid UTF-8. Well-formed sequences are copied unchanged, while each
 * run of consecutive bytes that ICU's U8_NEXT rejects is collected and converted from Windows-1252
 * as one piece.
 */
#include "platform/linux/photos/TextRepair.h"

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

namespace kv {

namespace {

// One run of bytes that are not UTF-8, decoded as Windows-1252.
void appendWindows1252(std::string& out, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  // Each Windows-1252 byte becomes at most 3 UTF-8 bytes, so size * 3 plus slack is room enough
  // for the output.
  std::string converted(bytes.size() * 3 + 4, '\0');
  const int32_t n = ucnv_convert("UTF-8", "windows-1252", converted.data(), static_cast<int32_t>(converted.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    // On conversion failure each input byte becomes one U+FFFD replacement character, which is
    // three bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) out += "\xEF\xBF\xBD";
    return;
  }
  out.append(converted.data(), static_cast<std::size_t>(n));
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repairedUTF8(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  if (isValidUTF8(bytes)) return std::string(bytes);

  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  // badStart is the first byte of the open invalid run, or -1 when none is open. A valid sequence
  // flushes the run before appending itself, which keeps the output in input order.
  int32_t badStart = -1;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // U8_NEXT skips a maximal invalid subsequence; decode it byte by byte.
      if (badStart < 0) badStart = start;
      continue;
    }
    if (badStart >= 0) {
      appendWindows1252(out, bytes.substr(static_cast<std::size_t>(badStart), static_cast<std::size_t>(start - badStart)));
      badStart = -1;
    }
    out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  // A run that reaches the end of the input is flushed here.
  if (badStart >= 0) appendWindows1252(out, bytes.substr(static_cast<std::size_t>(badStart)));
  return out;
}

}  // namespace kv
