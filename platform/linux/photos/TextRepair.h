#pragma once
// Names and texts read from files and folders, made valid UTF-8.
#include <string>
#include <string_view>

namespace kv {

// Valid UTF-8 comes back unchanged. Every byte that is not part of a valid
// UTF-8 sequence is read as Windows-1252 (a superset of Latin-1, the usual
// encoding of old IPTC texts and folder names), so the result is always
// valid UTF-8. Trailing NUL bytes (padding in IPTC and EXIF strings) are
// dropped. Never fails.
std::string repairedUTF8(std::string_view bytes);

bool isValidUTF8(std::string_view bytes);

}  // namespace kv
