/*
 * Translates one name at a time between destination form and wire form and builds libsmbclient
 * URLs. `smbWireName` swaps each reserved character, and a final space or period, for a three-byte
 * UTF-8 private-range character. `smbNameFromWire` recognises those three-byte sequences and
 * restores the original byte. Every other byte passes through both functions unchanged. `smbURL`
 * applies `smbWireName` and then percent-encoding to each component.
 */
#include "platform/linux/naslink/SMBName.h"

#include <array>

namespace kv {
namespace {

// The characters an SMB name cannot hold, in the order of their private-range
// stand-ins U+F020..U+F027.
constexpr std::string_view kReserved = "\"*:<>?\\|";
constexpr unsigned kPrivateBase = 0xF020;
constexpr unsigned kTrailingSpace = 0xF028;
constexpr unsigned kTrailingPeriod = 0xF029;

// For example, 0xF020 becomes the bytes EF 80 A0.
void appendUtf8(std::string& out, unsigned cp) {
  // Only code points of the private range (three bytes) are written here.
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

}  // namespace

std::string smbWireName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool last = i + 1 == name.size();
    // "." and ".." are kept as they are, but "a." becomes 'a' followed by U+F029.
    if (last && (c == ' ' || c == '.') && name != "." && name != "..") {
      appendUtf8(out, c == ' ' ? kTrailingSpace : kTrailingPeriod);
      continue;
    }
    const auto at = kReserved.find(c);
    if (at == std::string_view::npos || c == '\0') {
      out += c;
    } else {
      appendUtf8(out, kPrivateBase + static_cast<unsigned>(at));
    }
  }
  return out;
}

std::string smbNameFromWire(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    // Every code point produced in `smbWireName` lies in U+F000..U+FFFF, so its first byte is
    // 0xEF. Sequences whose continuation bytes or value do not match are copied one byte at a
    // time.
    if (i + 2 < wire.size() && static_cast<unsigned char>(wire[i]) == 0xEF) {
      const unsigned cp = ((static_cast<unsigned char>(wire[i]) & 0x0F) << 12) |
                          ((static_cast<unsigned char>(wire[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(wire[i + 2]) & 0x3F);
      const bool continuation = (static_cast<unsigned char>(wire[i + 1]) & 0xC0) == 0x80 &&
                                (static_cast<unsigned char>(wire[i + 2]) & 0xC0) == 0x80;
      // For example, EF 80 A0 decodes to 0xF020 and gives back '"'.
      if (continuation && cp >= kPrivateBase && cp < kPrivateBase + kReserved.size()) {
        out += kReserved[cp - kPrivateBase];
        i += 2;
        continue;
      }
      if (continuation && (cp == kTrailingSpace || cp == kTrailingPeriod)) {
        out += cp == kTrailingSpace ? ' ' : '.';
        i += 2;
        continue;
      }
    }
    out += wire[i];
  }
  return out;
}

std::string percentEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Reading `c` as unsigned char gives bytes from 0x80 up their two hex digits, so UTF-8 bytes
  // become, for example, "%EF". A space becomes "%20".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string smbURL(std::string_view host, std::string_view share, const std::vector<std::string>& components) {
  // The host goes in as given; only the share and the components are encoded.
  std::string url = "smb://";
  url += host;
  url += '/';
  url += percentEncode(share);
  for (const auto& c : components) {
    url += '/';
    url += percentEncode(smbWireName(c));
  }
  return url;
}

}  // namespace kv
