/*
 * Writes test media to disk. Stills are made by copying a seed JPEG and rewriting its Exif, XMP
 * and IPTC through exiv2. QuickTime and MP4 movies are assembled atom by atom in memory, XMP
 * sidecars are encoded from an empty XmpData, and text is written as given. Helpers read bytes
 * back and set file times. TemporaryFolder creates a unique folder under the system temp directory
 * and deletes it on destruction. exiv2 is muted and its XMP parser initialised once before any
 * still or sidecar is written.
 */
#include "tests/support/photos/PhotoFolderBuilder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kv::test {

namespace fs = std::filesystem;

namespace {

// Muting exiv2's log and initialising its XMP parser happen once per process, however many threads
// write stills or sidecars.
void setUpExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

// Takes ownership of the image that exiv2 opens by moving it out of exiv2's owning pointer.
std::unique_ptr<Exiv2::Image> openImage(const fs::path& file) {
  return std::unique_ptr<Exiv2::Image>(Exiv2::ImageFactory::open(file.string()).release());
}

// Big-endian writers: put16 appends the high byte first, and put32 appends two put16 halves,
// keeping only the low 32 bits of v.
void put16(std::string& s, unsigned v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
void put32(std::string& s, std::uint64_t v) {
  put16(s, static_cast<unsigned>((v >> 16) & 0xFFFF));
  put16(s, static_cast<unsigned>(v & 0xFFFF));
}

// An Apple maker note holding only the content identifier (tag 0x0011).
std::string appleMakerNote(const std::string& contentIdentifier) {
  std::string note("Apple iOS\0", 10);
  put16(note, 1);
  note += "MM";
  put16(note, 1);  // one entry
  // Offsets count from the note's start: 14 bytes of signature, 16-bit field and byte-order mark,
  // 2 for the entry count, 12 for the entry and 4 for the next-directory link put the identifier
  // at 32.
  const std::size_t valueOffset = 14 + 2 + 12 + 4;
  put16(note, 0x0011);
  put16(note, 2);  // ASCII
  // The count includes the NUL appended after the identifier.
  put32(note, contentIdentifier.size() + 1);
  put32(note, valueOffset);
  put32(note, 0);  // no next directory
  note += contentIdentifier;
  note += '\0';
  return note;
}

// Splits a non-negative angle into degree, minute and second rationals, seconds in thousandths:
// 48.8566 gives about "48/1 51/1 23760/1000".
std::string rational(double value) {
  const double degrees = std::floor(value);
  const double minutes = std::floor((value - degrees) * 60);
  const double seconds = ((value - degrees) * 60 - minutes) * 60;
  return std::to_string(static_cast<long>(degrees)) + "/1 " + std::to_string(static_cast<long>(minutes)) + "/1 " +
         std::to_string(static_cast<long>(std::lround(seconds * 1000))) + "/1000";
}

// The size field counts the 8-byte header, so atom("wide", "") is 8 bytes long.
std::string atom(const char* type, const std::string& payload) {
  std::string out;
  put32(out, payload.size() + 8);
  out.append(type, 4);
  out += payload;
  return out;
}

}  // namespace

// The seed JPEG is read from the folder named by KELVANE_PHOTOS_TESTDATA.
static fs::path seedImage() {
  return fs::path(KELVANE_PHOTOS_TESTDATA) / "seed.jpg";
}

// Copies the seed over any existing file and reads its metadata before editing, so writeMetadata
// keeps what the seed already held. Only the fields set in contents are written.
void writeStill(const fs::path& file, const StillFile& contents) {
  setUpExiv2();
  fs::create_directories(file.parent_path());
  fs::copy_file(seedImage(), file, fs::copy_options::overwrite_existing);
  auto image = openImage(file);
  image->readMetadata();
  auto& exif = image->exifData();
  auto& xmp = image->xmpData();
  auto& iptc = image->iptcData();
  if (contents.dateTimeOriginal) exif["Exif.Photo.DateTimeOriginal"] = *contents.dateTimeOriginal;
  if (contents.subSeconds) exif["Exif.Photo.SubSecTimeOriginal"] = *contents.subSeconds;
  if (contents.offset) exif["Exif.Photo.OffsetTimeOriginal"] = *contents.offset;
  if (contents.orientation) exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(*contents.orientation);
  if (contents.location) {
    const auto& c = *contents.location;
    // The reference takes the hemisphere from the sign, and the rationals take the absolute value:
    // latitude -33.5 writes "S" and "33/1 30/1 0/1000".
    exif["Exif.GPSInfo.GPSLatitudeRef"] = c.latitude < 0 ? "S" : "N";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = c.longitude < 0 ? "W" : "E";
    Exiv2::URationalValue latitude, longitude;
    latitude.read(rational(std::fabs(c.latitude)));
    longitude.read(rational(std::fabs(c.longitude)));
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &latitude);
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &longitude);
  }
  if (contents.contentIdentifier) {
    // Make and model are written with the maker note so that readers choosing a maker-note format
    // by camera make treat it as Apple's.
    exif["Exif.Image.Make"] = "Apple";
    exif["Exif.Image.Model"] = "iPhone 12";
    const std::string note = appleMakerNote(*contents.contentIdentifier);
    Exiv2::DataValue value(reinterpret_cast<const Exiv2::byte*>(note.data()), static_cast<long>(note.size()),
                           Exiv2::invalidByteOrder, Exiv2::undefined);
    exif.add(Exiv2::ExifKey("Exif.Photo.MakerNote"), &value);
  }
  if (contents.rating) xmp["Xmp.xmp.Rating"] = std::to_string(*contents.rating);
  if (contents.title) {
    Exiv2::LangAltValue value("lang=x-default " + *contents.title);
    xmp.add(Exiv2::XmpKey("Xmp.dc.title"), &value);
  }
  if (contents.caption) {
    Exiv2::LangAltValue value("lang=x-default " + *contents.caption);
    xmp.add(Exiv2::XmpKey("Xmp.dc.description"), &value);
  }
  if (!contents.keywords.empty()) {
    Exiv2::XmpArrayValue value(Exiv2::xmpBag);
    // Each read appends one keyword to the bag.
    for (const auto& k : contents.keywords) value.read(k);
    xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), &value);
  }
  if (contents.iptcTitle) iptc["Iptc.Application2.ObjectName"] = *contents.iptcTitle;
  if (contents.iptcCaption) iptc["Iptc.Application2.Caption"] = *contents.iptcCaption;
  // Each keyword becomes its own repeated IPTC dataset.
  for (const auto& k : contents.iptcKeywords) {
    Exiv2::StringValue value(k);
    iptc.add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &value);
  }
  image->writeMetadata();
}

// Atoms go out in the order ftyp, wide (QuickTime brand only), mdat, and then moov after the
// media.
std::string movieBytes(const MovieFile& contents) {
  constexpr double quickTimeEpochOffset = 2082844800.0;
  // headerCreated is Unix seconds, shifted here to QuickTime's epoch; zero or negative leaves the
  // header dates at 0.
  const std::uint32_t created =
      contents.headerCreated > 0 ? static_cast<std::uint32_t>(contents.headerCreated + quickTimeEpochOffset) : 0;
  const std::uint32_t timescale = 600;
  // Times use 600 units per second, so 4.5 s becomes 2700.
  const auto duration = static_cast<std::uint32_t>(std::lround(contents.durationSeconds * timescale));
  const std::uint32_t identity[] = {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u};

  std::string mvhd;
  put32(mvhd, 0);  // version, flags
  put32(mvhd, created);
  put32(mvhd, created);
  put32(mvhd, timescale);
  put32(mvhd, duration);
  put32(mvhd, 0x00010000);  // rate 1.0
  put16(mvhd, 0x0100);      // volume 1.0
  mvhd += std::string(10, '\0');
  for (std::uint32_t v : identity) put32(mvhd, v);
  mvhd += std::string(24, '\0');
  put32(mvhd, 2);  // next track id

  std::string moov = atom("mvhd", mvhd);
  // The video track, with its tkhd, mdhd and hdlr, exists only when both dimensions are positive.
  if (contents.trackWidth > 0 && contents.trackHeight > 0) {
    std::string tkhd;
    put32(tkhd, 0x00000007);  // version 0, enabled, in movie, in preview
    put32(tkhd, created);
    put32(tkhd, created);
    put32(tkhd, 1);  // track id
    put32(tkhd, 0);
    put32(tkhd, duration);
    tkhd += std::string(8, '\0');
    put32(tkhd, 0);  // layer, alternate group
    put32(tkhd, 0);  // volume, reserved
    for (std::uint32_t v : identity) put32(tkhd, v);
    // Width and height go out as 16.16 fixed point: 1920 becomes 1920 << 16 = 0x07800000.
    put32(tkhd, static_cast<std::uint64_t>(contents.trackWidth) << 16);  // 16.16 fixed point
    put32(tkhd, static_cast<std::uint64_t>(contents.trackHeight) << 16);
    std::string mdhd;
    put32(mdhd, 0);
    put32(mdhd, created);
    put32(mdhd, created);
    put32(mdhd, timescale);
    put32(mdhd, duration);
    put32(mdhd, 0x55C40000);  // language "und", quality 0
    std::string hdlr;
    put32(hdlr, 0);
    put32(hdlr, 0);
    hdlr += "vide";
    hdlr += std::string(12, '\0');
    hdlr += "VideoHandler";
    hdlr += '\0';
    moov += atom("trak", atom("tkhd", tkhd) + atom("mdia", atom("mdhd", mdhd) + atom("hdlr", hdlr)));
  }

  std::vector<std::pair<std::string, std::string>> keys;
  if (contents.contentIdentifier) keys.emplace_back("com.apple.quicktime.content.identifier", *contents.contentIdentifier);
  if (contents.creationDate) keys.emplace_back("com.apple.quicktime.creationdate", *contents.creationDate);
  if (contents.location) keys.emplace_back("com.apple.quicktime.location.ISO6709", *contents.location);
  // Keyed metadata: keys lists each name under the mdta namespace, and each ilst item is typed by
  // its key's 1-based index in that list and holds one UTF-8 data atom.
  if (!keys.empty()) {
    std::string hdlr;
    put32(hdlr, 0);
    put32(hdlr, 0);
    hdlr += "mdta";
    hdlr += std::string(12, '\0');
    hdlr += '\0';
    std::string keyList;
    put32(keyList, 0);
    put32(keyList, keys.size());
    std::string items;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      put32(keyList, keys[i].first.size() + 8);
      keyList += "mdta";
      keyList += keys[i].first;
      std::string data;
      put32(data, 1);  // UTF-8
      put32(data, 0);  // locale
      data += keys[i].second;
      std::string index;
      put32(index, i + 1);
      std::string item = atom("data", data);
      std::string itemAtom;
      // This item atom is built by hand because its type is a number rather than four letters; its
      // size counts the 8-byte header plus the data atom.
      put32(itemAtom, item.size() + 8);
      itemAtom += index;
      itemAtom += item;
      items += itemAtom;
    }
    moov += atom("meta", atom("hdlr", hdlr) + atom("keys", keyList) + atom("ilst", items));
  }

  // ftyp holds the major brand, a zero minor version and the compatible brands, which default to
  // the major brand alone.
  std::string ftyp = contents.brand;
  put32(ftyp, 0);
  if (contents.compatibleBrands.empty()) {
    ftyp += contents.brand;
  } else {
    for (const auto& b : contents.compatibleBrands) ftyp += b;
  }
  // mdat is mediaBytes long and filled with a pattern that depends only on the position, so the
  // same contents always give the same bytes.
  std::string media(contents.mediaBytes, '\0');
  for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  // QuickTime writes a "wide" atom before the media data; MP4 writers do not.
  const std::string wide = contents.brand == "qt  " ? atom("wide", "") : std::string();
  return atom("ftyp", ftyp) + wide + atom("mdat", media) + atom("moov", moov);
}

// Parent folders are created first, and any write failure throws.
void writeMovie(const fs::path& file, const MovieFile& contents) {
  fs::create_directories(file.parent_path());
  const std::string bytes = movieBytes(contents);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("could not write " + file.string());
}

// Starts from an empty XmpData, so the sidecar holds only the fields that are set.
void writeSidecar(const fs::path& file, const SidecarFile& contents) {
  setUpExiv2();
  fs::create_directories(file.parent_path());
  Exiv2::XmpData xmp;
  if (contents.title) {
    Exiv2::LangAltValue value("lang=x-default " + *contents.title);
    xmp.add(Exiv2::XmpKey("Xmp.dc.title"), &value);
  }
  if (contents.caption) {
    Exiv2::LangAltValue value("lang=x-default " + *contents.caption);
    xmp.add(Exiv2::XmpKey("Xmp.dc.description"), &value);
  }
  if (!contents.keywords.empty()) {
    Exiv2::XmpArrayValue value(Exiv2::xmpBag);
    for (const auto& k : contents.keywords) value.read(k);
    xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), &value);
  }
  if (contents.rating) xmp["Xmp.xmp.Rating"] = std::to_string(*contents.rating);
  std::string packet;
  // Any nonzero result from the encoder throws instead of writing a partial sidecar.
  if (Exiv2::XmpParser::encode(packet, xmp) != 0) throw std::runtime_error("could not encode XMP");
  writeText(file, packet);
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("could not write " + file.string());
}

// A file that cannot be opened reads as an empty vector.
std::vector<std::uint8_t> readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void setModified(const fs::path& file, double unixSeconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[0].tv_nsec = static_cast<long>((unixSeconds - std::floor(unixSeconds)) * 1e9);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + file.string());
}

// mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder; a
// failure throws.
TemporaryFolder::TemporaryFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Owner rights are added back to the folder itself so that remove_all can still delete its entries
// after its permissions were narrowed. Errors go to ec, so the destructor never throws.
TemporaryFolder::~TemporaryFolder() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

}  // namespace kv::test
