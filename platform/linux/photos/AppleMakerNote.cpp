/*
 * Finds the content identifier in an Apple maker note. It checks the signature and the byte-order
 * mark, then walks the TIFF directory entries in order until it reaches tag 0x0011. Any read past
 * the end of the note, or a value of the wrong type, gives no result.
 */
#include "platform/linux/photos/AppleMakerNote.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

constexpr char kSignature[] = "Apple iOS";  // followed by a NUL
constexpr std::size_t kDirectoryOffset = 14;
constexpr std::uint16_t kContentIdentifierTag = 0x0011;
constexpr std::uint16_t kASCII = 2;

struct Reader {
  std::span<const std::uint8_t> bytes;
  bool bigEndian;

  // Compares `n` with the room left after `at`, not `at + n` with the size, so a huge offset taken
  // from the note cannot wrap around and pass.
  bool has(std::size_t at, std::size_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
  std::uint16_t u16(std::size_t at) const {
    return bigEndian ? static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1])
                     : static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at]);
  }
  std::uint32_t u32(std::size_t at) const {
    return bigEndian ? (std::uint32_t(u16(at)) << 16 | u16(at + 2)) : (std::uint32_t(u16(at + 2)) << 16 | u16(at));
  }
};

}  // namespace

std::optional<std::string> appleContentIdentifier(std::span<const std::uint8_t> makerNote) {
  if (makerNote.size() < kDirectoryOffset + 2 || std::memcmp(makerNote.data(), kSignature, sizeof kSignature) != 0) {
    return std::nullopt;
  }
  Reader r{makerNote, true};
  // The signature with its NUL fills bytes 0 to 9 and the version fills bytes 10 and 11. The mark
  // at bytes 12 and 13 sets how every later number is read.
  if (makerNote[12] == 'I' && makerNote[13] == 'I') {
    r.bigEndian = false;
  } else if (!(makerNote[12] == 'M' && makerNote[13] == 'M')) {
    return std::nullopt;
  }
  const std::size_t count = r.u16(kDirectoryOffset);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kDirectoryOffset + 2 + i * 12;
    if (!r.has(entry, 12)) return std::nullopt;
    if (r.u16(entry) != kContentIdentifierTag) continue;
    if (r.u16(entry + 2) != kASCII) return std::nullopt;
    const std::size_t length = r.u32(entry + 4);
    // A value of up to four bytes sits in the entry's own offset field. A longer one, such as a
    // 37-byte identifier, lies at the offset held in entry+8, counted from the start of the note.
    const std::size_t at = length <= 4 ? entry + 8 : r.u32(entry + 8);
    if (!r.has(at, length)) return std::nullopt;
    std::string value(reinterpret_cast<const char*>(makerNote.data() + at), length);
    // Cuts the value at its first NUL, so the ASCII terminator is never part of the returned text.
    value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace kv
