#include "tests/support/photos/DamagedMedia.h"

#include <optional>
#include <random>

#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv::test {

namespace {

void le16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& s, std::uint32_t v) {
  le16(s, v & 0xFFFF);
  le16(s, v >> 16);
}
void be16(std::string& s, std::uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
void be32(std::string& s, std::uint32_t v) {
  be16(s, v >> 16);
  be16(s, v & 0xFFFF);
}

constexpr char kDate[] = "2024:05:01 12:34:56";  // with its NUL: 20 bytes
constexpr double kCreated = 1714566896.0;          // the same, as UTC

// A little-endian TIFF: 48 × 32, DateTimeOriginal in an Exif directory,
// and for a DNG its version tag.
std::string tiff(bool dng) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  const std::uint32_t entries = dng ? 4 : 3;
  const std::uint32_t ifd0 = 8;
  const std::uint32_t exifIfd = ifd0 + 2 + entries * 12 + 4;
  const std::uint32_t dateAt = exifIfd + 2 + 12 + 4;
  std::vector<Entry> list{{0x0100, 3, 1, 48}, {0x0101, 3, 1, 32}, {0x8769, 4, 1, exifIfd}};
  if (dng) list.push_back({0xC612, 1, 4, 0x00000401});  // DNGVersion 1.4.0.0
  std::string s = "II";
  le16(s, 42);
  le32(s, ifd0);
  le16(s, entries);
  for (const auto& e : list) {
    le16(s, e.tag);
    le16(s, e.type);
    le32(s, e.count);
    le32(s, e.value);  // short values sit in the first bytes, as little-endian wants
  }
  le32(s, 0);
  le16(s, 1);
  le16(s, 0x9003);
  le16(s, 2);
  le32(s, sizeof kDate);
  le32(s, dateAt);
  le32(s, 0);
  s.append(kDate, sizeof kDate);
  return s;
}

std::string jpegSegment(unsigned char marker, const std::string& payload) {
  std::string s("\xFF", 1);
  s += static_cast<char>(marker);
  be16(s, static_cast<std::uint32_t>(payload.size() + 2));
  return s + payload;
}

// Start of image, the Exif segment, a frame header (48 × 32, one component),
// a scan header with a few bytes of scan, end of image.
std::string jpeg() {
  std::string frame;
  frame += '\x08';
  be16(frame, 32);
  be16(frame, 48);
  frame += std::string("\x01\x01\x11\x00", 4);
  std::string scan = std::string("\x01\x01\x00\x00\x3F\x00", 6);
  return std::string("\xFF\xD8", 2) + jpegSegment(0xE1, std::string("Exif\0\0", 6) + tiff(false)) +
         jpegSegment(0xC0, frame) + jpegSegment(0xDA, scan) + std::string(16, '\x55') + std::string("\xFF\xD9", 2);
}

std::string box(const char* type, const std::string& payload) {
  std::string s;
  be32(s, static_cast<std::uint32_t>(payload.size() + 8));
  s.append(type, 4);
  return s + payload;
}
std::string fullBox(const char* type, const std::string& payload) { return box(type, std::string(4, '\0') + payload); }

// ftyp, then a meta box with its handler, primary item, an empty item list
// and the image's spatial extent (48 × 32), then the media data.
std::string heic() {
  std::string ftyp = "heic";
  be32(ftyp, 0);
  ftyp += "mif1heic";
  std::string hdlr(4, '\0');
  hdlr += "pict";
  hdlr += std::string(13, '\0');
  std::string pitm;
  be16(pitm, 1);
  std::string iinf;
  be16(iinf, 0);
  std::string ispe;
  be32(ispe, 48);
  be32(ispe, 32);
  const std::string meta = fullBox("meta", fullBox("hdlr", hdlr) + fullBox("pitm", pitm) + fullBox("iinf", iinf) +
                                               box("iprp", box("ipco", fullBox("ispe", ispe))));
  return box("ftyp", ftyp) + meta + box("mdat", std::string(64, '\x33'));
}

// EBML elements with 8-byte sizes.
std::string ebml(const std::string& id, const std::string& payload) {
  std::string s = id;
  s += '\x01';
  for (int shift = 48; shift >= 0; shift -= 8) s += static_cast<char>((payload.size() >> shift) & 0xFF);
  return s + payload;
}
std::string ebmlUint(const std::string& id, std::uint64_t v, int width) {
  std::string bytes;
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  return ebml(id, bytes);
}

// The EBML header ("matroska"), then a segment with its info (timecode scale
// 1 ms, duration 4500) and one video track of 1920 × 1080.
std::string mkv() {
  const std::string header = ebml("\x1A\x45\xDF\xA3", ebmlUint("\x42\x86", 1, 1) + ebmlUint("\x42\xF7", 1, 1) +
                                                          ebmlUint("\x42\xF2", 4, 1) + ebmlUint("\x42\xF3", 8, 1) +
                                                          ebml("\x42\x82", "matroska") + ebmlUint("\x42\x87", 4, 1) +
                                                          ebmlUint("\x42\x85", 2, 1));
  std::string duration("\x40\xB1\x94\x00\x00\x00\x00\x00", 8);  // 4500.0 as a big-endian double
  const std::string info = ebml("\x15\x49\xA9\x66", ebmlUint("\x2A\xD7\xB1", 1'000'000, 3) + ebml("\x44\x89", duration));
  const std::string video = ebml("\xE0", ebmlUint("\xB0", 1920, 2) + ebmlUint("\xBA", 1080, 2));
  const std::string tracks =
      ebml("\x16\x54\xAE\x6B", ebml("\xAE", ebmlUint("\xD7", 1, 1) + ebmlUint("\x83", 1, 1) + video));
  return header + ebml("\x18\x53\x80\x67", info + tracks);
}

std::string chunk(const char* type, const std::string& payload) {
  std::string s(type, 4);
  le32(s, static_cast<std::uint32_t>(payload.size()));
  s += payload;
  if (payload.size() % 2) s += '\0';
  return s;
}

// RIFF AVI with its main header (33,333 µs per frame, 135 frames, 1920 ×
// 1080), one video stream header and a movie list of one frame.
std::string avi() {
  std::string avih;
  for (std::uint32_t v : {33333u, 0u, 0u, 0x10u, 135u, 0u, 1u, 0u, 1920u, 1080u}) le32(avih, v);
  avih += std::string(16, '\0');
  std::string strh = "vidsH264";
  // flags, priority and language, initial frames, scale, rate, start, length,
  // buffer size, quality, sample size; then the frame rectangle.
  for (std::uint32_t v : {0u, 0u, 0u, 1u, 30u, 0u, 135u, 0u, 0xFFFFFFFFu, 0u}) le32(strh, v);
  for (std::uint32_t v : {0u, 0u, 1920u, 1080u}) le16(strh, v);
  const std::string body = "AVI " + chunk("LIST", "hdrl" + chunk("avih", avih) + chunk("LIST", "strl" + chunk("strh", strh))) +
                           chunk("LIST", "movi" + chunk("00dc", std::string(16, '\0')));
  std::string s = "RIFF";
  le32(s, static_cast<std::uint32_t>(body.size()));
  return s + body;
}

std::string xmp() {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
         "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour</rdf:li></rdf:Alt></dc:title>"
         "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>\n";
}

// A format: its intact bytes, where the length field to damage sits (none
// for XMP), and how many leading bytes make its signature.
struct Format {
  std::string name;
  std::string extension;
  std::string bytes;
  std::optional<std::size_t> lengthAt;
  std::size_t lengthWidth = 4;
  std::size_t signature = 4;
};

std::vector<Format> formats() {
  MovieFile movie{.headerCreated = kCreated, .durationSeconds = 4.5, .trackWidth = 1920, .trackHeight = 1080};
  const std::string mov = movieBytes(movie);
  movie.brand = "isom";
  movie.compatibleBrands = {"isom", "mp42"};
  const std::string mp4 = movieBytes(movie);
  // The movie atom comes last: damage its size.
  auto moovAt = [](const std::string& bytes) { return bytes.rfind("moov") - 4; };
  const std::string heicBytes = heic();
  return {
      {"jpeg", "jpg", jpeg(), 4, 2, 4},
      {"tiff", "tif", tiff(false), 4, 4, 4},
      {"dng", "dng", tiff(true), 4, 4, 4},
      {"heic", "heic", heicBytes, heicBytes.find("meta") - 4, 4, 12},
      {"mov", "mov", mov, moovAt(mov), 4, 12},
      {"mp4", "mp4", mp4, moovAt(mp4), 4, 12},
      {"mkv", "mkv", mkv(), 4, 1, 4},
      {"avi", "avi", avi(), 16, 4, 12},
      {"xmp", "xmp", xmp(), std::nullopt, 0, 16},
  };
}

std::string withLength(const Format& f, unsigned char fill) {
  std::string bytes = f.bytes;
  for (std::size_t i = 0; i < f.lengthWidth; ++i) bytes[*f.lengthAt + i] = static_cast<char>(fill);
  return bytes;
}

}  // namespace

std::vector<MediaSample> intactMedia() {
  std::vector<MediaSample> out;
  for (const auto& f : formats()) out.push_back({f.name + "-intact." + f.extension, f.bytes});
  return out;
}

std::vector<MediaSample> damagedMedia() {
  std::vector<MediaSample> out;
  std::mt19937 random(20240501);
  for (const auto& f : formats()) {
    auto add = [&](const std::string& damage, std::string bytes) {
      out.push_back({f.name + "-" + damage + "." + f.extension, std::move(bytes)});
    };
    add("truncated", f.bytes.substr(0, f.bytes.size() / 2));
    if (f.lengthAt) {
      add("zero-length", withLength(f, 0x00));
      add("wrong-size", withLength(f, 0xFF));
    } else {
      add("zero-length", std::string());
    }
    std::string noise = f.bytes.substr(0, f.signature);
    while (noise.size() < 2048) noise += static_cast<char>(random() & 0xFF);
    add("random", std::move(noise));
  }
  return out;
}

MediaSample exiv2AbortingMkv() {
  return {"mkv-aborts-exiv2.mkv", std::string("\x1A\x45\xDF\xA3", 4) + std::string(1020, '\0')};
}

MediaSample exiv2SpinningAvi() {
  std::string s = "RIFF";
  le32(s, 100);
  s += "AVI LIST";
  le32(s, 0);
  return {"avi-spins-exiv2.avi", s + std::string(1000, '\0')};
}

}  // namespace kv::test
