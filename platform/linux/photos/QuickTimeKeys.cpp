/*
 * Pulls three mdta metadata strings out of a QuickTime or ISO movie by walking atom headers with
 * positioned reads. The top level is scanned for moov, moov's children for meta, and meta's
 * children for keys and ilst, and only those two payloads are loaded into memory. keys maps
 * 1-based indexes to names and ilst maps the same indexes to UTF-8 values; readMeta joins them by
 * index. File owns the only descriptor and closes it when it goes out of scope.
 */
#include "platform/linux/photos/QuickTimeKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace kv {

namespace {

// readAtom treats a keys or ilst payload larger than 4 MiB as absent rather than allocating for
// it.
constexpr std::uint64_t kMaxMetadataAtom = 4u << 20;  // keys and ilst are small; refuse anything odd

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

class File {
 public:
  // size_ stays 0 when fstat fails, so a walk from 0 to size() visits nothing.
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  // Retries on EINTR and fails on an error or on end of file (got == 0), so a read past the end
  // gives false instead of partial bytes.
  bool read(std::uint64_t at, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      at += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// Calls `visit(type, payloadStart, payloadEnd)` for every atom in [start, end).
// Stops at the first malformed header.
void forEachAtom(const File& f, std::uint64_t start, std::uint64_t end,
                 const std::function<void(const char*, std::uint64_t, std::uint64_t)>& visit) {
  std::uint64_t at = start;
  while (at + 8 <= end) {
    std::uint8_t header[16];
    if (!f.read(at, header, 8)) return;
    std::uint64_t size = be32(header);
    std::uint64_t headerSize = 8;
    // A size field of 1 means a 64-bit size follows the type, making the header 16 bytes; a size
    // of 0 means the atom runs to the end of the enclosing space.
    if (size == 1) {
      if (at + 16 > end || !f.read(at + 8, header + 8, 8)) return;
      size = be64(header + 8);
      headerSize = 16;
    } else if (size == 0) {
      size = end - at;  // to the end of the enclosing space
    }
    // Stops on a size smaller than its own header, which could leave `at` unchanged, or on one
    // running past the enclosing space. For example, with end - at = 100, a size of 120 ends the
    // walk.
    if (size < headerSize || size > end - at) return;
    char type[5];
    std::memcpy(type, header + 4, 4);
    type[4] = '\0';
    visit(type, at + headerSize, at + size);
    at += size;
  }
}

std::vector<std::uint8_t> readAtom(const File& f, std::uint64_t start, std::uint64_t end) {
  if (end - start > kMaxMetadataAtom) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - start));
  if (!f.read(start, bytes.data(), bytes.size())) return {};
  return bytes;
}

// keys: version/flags, count, then (size, namespace, name) entries; 1-based.
std::map<std::uint32_t, std::string> parseKeys(const std::vector<std::uint8_t>& b) {
  std::map<std::uint32_t, std::string> keys;
  if (b.size() < 8) return keys;
  const std::uint32_t count = be32(b.data() + 4);
  std::size_t at = 8;
  for (std::uint32_t i = 1; i <= count && at + 8 <= b.size(); ++i) {
    const std::uint32_t size = be32(b.data() + at);
    if (size < 8 || size > b.size() - at) break;
    // Each entry is a 4-byte size, a 4-byte namespace and then the name, so the name is size - 8
    // bytes long; an entry of size 8 gives an empty name.
    keys[i] = std::string(reinterpret_cast<const char*>(b.data() + at + 8), size - 8);
    at += size;
  }
  return keys;
}

// ilst: items whose type is the key index, each holding a "data" atom with a
// type indicator (1 = UTF-8), a locale and the value.
std::map<std::uint32_t, std::string> parseItems(const std::vector<std::uint8_t>& b) {
  std::map<std::uint32_t, std::string> values;
  std::size_t at = 0;
  while (at + 8 <= b.size()) {
    const std::uint32_t size = be32(b.data() + at);
    if (size < 8 || size > b.size() - at) break;
    // The item's 4-byte type field is read as a big-endian number, which is the key index.
    const std::uint32_t index = be32(b.data() + at + 4);
    std::size_t inner = at + 8;
    while (inner + 16 <= at + size) {
      const std::uint32_t dataSize = be32(b.data() + inner);
      // A data atom needs at least 16 bytes: size, "data", the type word and the locale.
      if (dataSize < 16 || dataSize > at + size - inner) break;
      if (std::memcmp(b.data() + inner + 4, "data", 4) == 0) {
        // The top byte of the type word is masked off, and only the low 24 bits must equal 1.
        const std::uint32_t typeIndicator = be32(b.data() + inner + 8) & 0x00FFFFFF;
        if (typeIndicator == 1) {
          // emplace keeps the first value seen for a repeated index. The break means only the
          // first data atom of an item counts, even when it is not UTF-8.
          values.emplace(index, std::string(reinterpret_cast<const char*>(b.data() + inner + 16), dataSize - 16));
        }
        break;
      }
      inner += dataSize;
    }
    at += size;
  }
  return values;
}

void readMeta(const File& f, std::uint64_t start, std::uint64_t end, QuickTimeKeys& out) {
  // QuickTime's meta atom holds atoms directly; the ISO form starts with 4
  // bytes of version and flags. Tell them apart by where "hdlr" sits.
  std::uint8_t probe[12] = {};
  // In the QuickTime form the first child is the hdlr atom, whose type sits at bytes 4..7. In the
  // ISO form the version and flags push it to bytes 8..11, so a match there skips those 4 bytes.
  if (end - start >= 12 && f.read(start, probe, 12) && std::memcmp(probe + 8, "hdlr", 4) == 0) start += 4;
  std::vector<std::uint8_t> keys, items;
  forEachAtom(f, start, end, [&](const char* type, std::uint64_t s, std::uint64_t e) {
    if (std::strcmp(type, "keys") == 0) keys = readAtom(f, s, e);
    if (std::strcmp(type, "ilst") == 0) items = readAtom(f, s, e);
  });
  // Values cannot be named without keys, so both atoms must have been read and be non-empty.
  if (keys.empty() || items.empty()) return;
  const auto names = parseKeys(keys);
  for (const auto& [index, value] : parseItems(items)) {
    const auto name = names.find(index);
    if (name == names.end()) continue;
    const std::string_view key = name->second;
    // When two indexes carry the same key name, the one visited later in index order overwrites
    // the earlier one.
    if (key == "com.apple.quicktime.content.identifier") out.contentIdentifier = value;
    if (key == "com.apple.quicktime.creationdate") out.creationDate = value;
    if (key == "com.apple.quicktime.location.ISO6709") out.location = value;
  }
}

}  // namespace

QuickTimeKeys readQuickTimeKeys(const std::filesystem::path& file) {
  QuickTimeKeys out;
  const File f(file);
  if (!f.ok()) return out;
  // Only meta atoms directly inside a top-level moov are read; meta atoms nested deeper, as in
  // trak or udta, are not visited.
  forEachAtom(f, 0, f.size(), [&](const char* type, std::uint64_t s, std::uint64_t e) {
    if (std::strcmp(type, "moov") != 0) return;
    forEachAtom(f, s, e, [&](const char* inner, std::uint64_t is, std::uint64_t ie) {
      if (std::strcmp(inner, "meta") == 0) readMeta(f, is, ie, out);
    });
  });
  return out;
}

std::optional<Coordinate> parseISO6709(std::string_view text) {
  // Two signed decimal numbers, each starting with + or -.
  std::string s(text);
  const char* p = s.c_str();
  if (*p != '+' && *p != '-') return std::nullopt;
  char* next = nullptr;
  const double latitude = std::strtod(p, &next);
  // The latitude must be followed directly by a sign. For "+37.3349-122.0090+030.000/", strtod
  // stops at '-' with 37.3349, the second call gives -122.0090 and stops at '+', and the altitude
  // and '/' are ignored.
  if (next == p || (*next != '+' && *next != '-')) return std::nullopt;
  const char* q = next;
  const double longitude = std::strtod(q, &next);
  if (next == q) return std::nullopt;
  // Rejects infinities, NaN and values outside ±90 degrees of latitude or ±180 degrees of
  // longitude.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 || std::fabs(longitude) > 180) {
    return std::nullopt;
  }
  return Coordinate{latitude, longitude};
}

}  // namespace kv
