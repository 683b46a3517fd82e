#pragma once
// The content identifier in an Apple maker note: the value that ties the
// still of a Live Photo to its video (the video carries the same value in its
// QuickTime metadata). exiv2 0.27 keeps Apple maker notes as an opaque blob,
// so this reads the few bytes it needs itself.
//
// Layout: "Apple iOS\0", a 2-byte version, a byte-order mark ("MM" or "II"),
// then a TIFF directory at offset 14 whose value offsets count from the start
// of the maker note; tag 0x0011 holds the identifier as ASCII.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kv {

std::optional<std::string> appleContentIdentifier(std::span<const std::uint8_t> makerNote);

}  // namespace kv
