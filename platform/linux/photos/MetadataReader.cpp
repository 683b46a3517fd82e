/*
 * Reads the capture date, location, pixel size, rating, texts and content identifier of one photo,
 * RAW, video or sidecar file with exiv2. readFileMetadata first opens the file itself, so a file
 * that cannot be opened (reported with its error number) is told apart from one exiv2 cannot
 * parse. It then sets exiv2 up once and calls readOpenedFile, which opens an exiv2 image by kind
 * and dispatches to readStill, readVideo or readSidecar. Exiv2 errors other than running out of
 * memory only leave fields unset, while running out of memory makes the result unreadable. Videos
 * also take keys read outside exiv2, which still count when exiv2 cannot open the file.
 */
#include "platform/linux/photos/MetadataReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <exiv2/quicktimevideo.hpp>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>

#include "platform/linux/photos/AppleMakerNote.h"
#include "platform/linux/photos/MetadataDates.h"
#include "platform/linux/photos/QuickTimeKeys.h"
#include "platform/linux/photos/TextRepair.h"

namespace kv {

namespace {

// Seconds between 1904-01-01 (QuickTime's epoch) and 1970-01-01.
constexpr double kQuickTimeEpochOffset = 2082844800.0;

// Handed to exiv2's XMP parser as its lock function, so calls into the XMP toolkit from several
// threads are serialized.
std::mutex xmpToolkitMutex;

void lockXmpToolkit(void*, bool lock) {
  if (lock) {
    xmpToolkitMutex.lock();
  } else {
    xmpToolkitMutex.unlock();
  }
}

void setUpExiv2() {
  static std::once_flag once;
  // call_once makes concurrent first reads set exiv2 up exactly once.
  std::call_once(once, [] {
    // exiv2 writes warnings about odd files to stderr; a photo library has
    // many odd files, and what cannot be read is simply left out.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(lockXmpToolkit, nullptr);
    // Turns on exiv2's reader for ISO base media file format images such as HEIF.
    Exiv2::enableBMFF(true);
  });
}

// The datum of a key when present with at least one value.
const Exiv2::Exifdatum* exif(const Exiv2::ExifData& data, const char* key) {
  const auto it = data.findKey(Exiv2::ExifKey(key));
  // The count test lets callers use toLong or toRational(0) without reading an empty value.
  return it == data.end() || it->count() == 0 ? nullptr : &*it;
}
const Exiv2::Xmpdatum* xmp(const Exiv2::XmpData& data, const char* key) {
  const auto it = data.findKey(Exiv2::XmpKey(key));
  return it == data.end() || it->count() == 0 ? nullptr : &*it;
}

// A missing datum gives empty text, so optional companion tags can be passed straight on.
std::string text(const Exiv2::Metadatum* datum) { return datum ? datum->toString() : std::string(); }

// Repairs the UTF-8 and trims whitespace. All-blank text gives no value, so an empty XMP field
// still lets the IPTC fallback in readTexts apply.
std::optional<std::string> nonEmpty(std::string value) {
  value = repairedUTF8(value);
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

// dc:title and dc:description are language alternatives: the default
// language, else the first.
std::optional<std::string> langAlt(const Exiv2::XmpData& data, const char* key) {
  const auto* datum = xmp(data, key);
  if (!datum) return std::nullopt;
  // A language alternative maps language tags to texts; other value types are read whole.
  if (const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&datum->value())) {
    const auto def = alt->value_.find("x-default");
    if (def != alt->value_.end()) return nonEmpty(def->second);
    if (!alt->value_.empty()) return nonEmpty(alt->value_.begin()->second);
    return std::nullopt;
  }
  return nonEmpty(datum->toString());
}

std::vector<std::string> xmpBag(const Exiv2::XmpData& data, const char* key) {
  std::vector<std::string> out;
  const auto* datum = xmp(data, key);
  if (!datum) return out;
  for (long i = 0; i < datum->count(); ++i) {
    if (auto v = nonEmpty(datum->toString(i))) out.push_back(std::move(*v));
  }
  return out;
}

// The XMP rating is parsed as a number and rounded, so "4.6" gives 5. It falls back to
// Exif.Image.Rating when the XMP rating is absent or not numeric, and only when EXIF data is
// given.
std::optional<int> rating(const Exiv2::XmpData& xmpData, const Exiv2::ExifData* exifData) {
  if (const auto* datum = xmp(xmpData, "Xmp.xmp.Rating")) {
    char* end = nullptr;
    const std::string value = datum->toString();
    const double r = std::strtod(value.c_str(), &end);
    if (end != value.c_str() && std::isfinite(r)) return static_cast<int>(std::lround(r));
  }
  if (exifData) {
    if (const auto* datum = exif(*exifData, "Exif.Image.Rating")) return static_cast<int>(datum->toLong());
  }
  return std::nullopt;
}

// XMP texts, then the IPTC ones (the older place for the same texts).
void readTexts(const Exiv2::Image& image, FileMetadata& m) {
  const auto& x = image.xmpData();
  m.title = langAlt(x, "Xmp.dc.title");
  m.caption = langAlt(x, "Xmp.dc.description");
  m.keywords = xmpBag(x, "Xmp.dc.subject");
  const auto& iptc = image.iptcData();
  if (!m.title) {
    const auto it = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.ObjectName"));
    if (it != iptc.end()) m.title = nonEmpty(it->toString());
  }
  if (!m.caption) {
    const auto it = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
    if (it != iptc.end()) m.caption = nonEmpty(it->toString());
  }
  // Each of title, caption and keywords falls back to IPTC independently of the others.
  if (m.keywords.empty()) {
    // Keywords is a repeatable IPTC dataset, and findKey finds only the first entry, so all
    // entries are scanned.
    for (const auto& datum : iptc) {
      if (datum.key() == "Iptc.Application2.Keywords") {
        if (auto v = nonEmpty(datum.toString())) m.keywords.push_back(std::move(*v));
      }
    }
  }
}

// Adds degrees, minutes and seconds, each divided by 60 more than the last. For example, 48/1,
// 51/1, 2940/100 gives 48 + 51/60 + 29.4/3600 ≈ 48.8582. A 0/0 component counts as zero, but a
// nonzero value over zero rejects the coordinate. A reference of S or W makes it negative.
std::optional<double> degrees(const Exiv2::Exifdatum* value, const Exiv2::Exifdatum* ref) {
  if (!value || value->count() < 3) return std::nullopt;
  double result = 0;
  double scale = 1;
  for (long i = 0; i < 3; ++i) {
    const auto r = value->toRational(i);
    if (r.second == 0) {
      if (r.first == 0) {
        scale /= 60;
        continue;
      }
      return std::nullopt;
    }
    result += static_cast<double>(r.first) / r.second * scale;
    scale /= 60;
  }
  const std::string direction = text(ref);
  if (!direction.empty() && (direction[0] == 'S' || direction[0] == 'W')) result = -result;
  return result;
}

std::optional<Coordinate> gps(const Exiv2::ExifData& data) {
  const auto latitude = degrees(exif(data, "Exif.GPSInfo.GPSLatitude"), exif(data, "Exif.GPSInfo.GPSLatitudeRef"));
  const auto longitude = degrees(exif(data, "Exif.GPSInfo.GPSLongitude"), exif(data, "Exif.GPSInfo.GPSLongitudeRef"));
  // Both coordinates must be present and within range, or there is no location.
  if (!latitude || !longitude || std::fabs(*latitude) > 90 || std::fabs(*longitude) > 180) return std::nullopt;
  return Coordinate{*latitude, *longitude};
}

// Sources are tried in order, and one that is present but does not parse falls through to the
// next. Only the first source gets the sub-second and offset companions.
std::optional<double> captureDate(const Exiv2::ExifData& e, const Exiv2::XmpData& x) {
  if (const auto* original = exif(e, "Exif.Photo.DateTimeOriginal")) {
    if (auto d = exifDateSeconds(original->toString(), text(exif(e, "Exif.Photo.SubSecTimeOriginal")),
                                 text(exif(e, "Exif.Photo.OffsetTimeOriginal")))) {
      return d;
    }
  }
  // Some RAW formats keep it in the first directory.
  if (const auto* original = exif(e, "Exif.Image.DateTimeOriginal")) {
    if (auto d = exifDateSeconds(original->toString())) return d;
  }
  for (const char* key : {"Xmp.exif.DateTimeOriginal", "Xmp.photoshop.DateCreated"}) {
    if (const auto* datum = xmp(x, key)) {
      if (auto d = isoDateSeconds(datum->toString())) return d;
    }
  }
  return std::nullopt;
}

void readStill(Exiv2::Image& image, FileMetadata& m) {
  const auto& e = image.exifData();
  const auto& x = image.xmpData();
  m.createdAt = captureDate(e, x);
  m.location = gps(e);
  m.pixelWidth = image.pixelWidth();
  m.pixelHeight = image.pixelHeight();
  // When exiv2 knows no image size, both dimensions are taken from EXIF together.
  if (m.pixelWidth <= 0 || m.pixelHeight <= 0) {
    const auto* w = exif(e, "Exif.Photo.PixelXDimension");
    const auto* h = exif(e, "Exif.Photo.PixelYDimension");
    m.pixelWidth = w ? w->toLong() : 0;
    m.pixelHeight = h ? h->toLong() : 0;
  }
  if (const auto* orientation = exif(e, "Exif.Image.Orientation")) {
    const long o = orientation->toLong();
    // For example, a 4032×3024 image with orientation 6 is reported as 3024×4032.
    if (o >= 5 && o <= 8) std::swap(m.pixelWidth, m.pixelHeight);  // turned by 90°
  }
  m.rating = rating(x, &e);
  readTexts(image, m);
  if (const auto* note = exif(e, "Exif.Photo.MakerNote")) {
    // The maker note is decoded only for files whose Make starts with "Apple".
    if (text(exif(e, "Exif.Image.Make")).starts_with("Apple")) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(note->size()));
      note->copy(bytes.data(), Exiv2::invalidByteOrder);
      m.contentIdentifier = appleContentIdentifier(bytes);
    }
  }
}

void readVideo(const std::filesystem::path& file, Exiv2::Image* image, FileMetadata& m) {
  // Keys read from the file itself come first and are used even when exiv2 could not open it.
  const auto keys = readQuickTimeKeys(file);
  m.contentIdentifier = keys.contentIdentifier;
  if (keys.creationDate) m.createdAt = isoDateSeconds(*keys.creationDate);
  if (keys.location) m.location = parseISO6709(*keys.location);
  if (!image) return;
  const auto& x = image->xmpData();
  // Only when the keys gave no date, or gave one that does not parse.
  if (!m.createdAt) {
    // The movie header's creation time: seconds since 1904, UTC; 0 when unset.
    if (const auto* datum = xmp(x, "Xmp.video.DateUTC")) {
      const double since1904 = std::strtod(datum->toString().c_str(), nullptr);
      // For example, 3797000000 s since 1904 minus 2082844800 gives 1714155200 s since 1970.
      if (since1904 > 0) m.createdAt = since1904 - kQuickTimeEpochOffset;
    }
  }
  if (const auto* datum = xmp(x, "Xmp.video.Duration")) {
    const double milliseconds = std::strtod(datum->toString().c_str(), nullptr);
    // For example, a duration of 12500 ms gives 12.5 s.
    if (milliseconds > 0 && std::isfinite(milliseconds)) m.durationSeconds = milliseconds / 1000.0;
  }
  // Each dimension is overwritten only when exiv2 reports it.
  if (const auto* w = xmp(x, "Xmp.video.Width")) m.pixelWidth = std::strtoll(w->toString().c_str(), nullptr, 10);
  if (const auto* h = xmp(x, "Xmp.video.Height")) m.pixelHeight = std::strtoll(h->toString().c_str(), nullptr, 10);
  m.rating = rating(x, nullptr);
}

// Reads only XMP texts and rating from a sidecar, with no IPTC fallback.
void readSidecar(Exiv2::Image& image, FileMetadata& m) {
  const auto& x = image.xmpData();
  m.title = langAlt(x, "Xmp.dc.title");
  m.caption = langAlt(x, "Xmp.dc.description");
  m.keywords = xmpBag(x, "Xmp.dc.subject");
  m.rating = rating(x, nullptr);
}

// exiv2 0.27 marks its video readers deprecated (they are rewritten in
// 0.28), but they are the only ones it has.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// A movie whose first atom QuickTime knows (ftyp, moov, mdat, wide...) goes
// to the QuickTime reader directly; any other video (AVI, MKV, MTS) to the
// reader exiv2 picks by its contents.
std::unique_ptr<Exiv2::Image> openVideo(const std::filesystem::path& file) {
  Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(file.string()));
  bool quickTime = false;
  // Probes the first atom without advancing, then closes the file again, because each reader opens
  // it for itself. If the probe cannot open the file, the factory path is tried.
  if (io->open() == 0) {
    quickTime = Exiv2::isQTimeType(*io, false);
    io->close();
  }
  // The probing io is handed over to the QuickTime reader.
  if (quickTime) return std::unique_ptr<Exiv2::Image>(Exiv2::newQTimeInstance(io, false).release());
  return std::unique_ptr<Exiv2::Image>(Exiv2::ImageFactory::open(file.string()).release());
}

#pragma GCC diagnostic pop
#pragma clang diagnostic pop

// Opening and reading are guarded separately. A file exiv2 cannot open leaves `image` null, so a
// video still gets its QuickTime keys. bad_alloc is rethrown so that readFileMetadata can report
// the file as unreadable.
FileMetadata readOpenedFile(const std::filesystem::path& file, MediaFileKind kind) {
  FileMetadata m;
  // exiv2 0.27 hands out std::auto_ptr; own the image the C++20 way.
  std::unique_ptr<Exiv2::Image> image;
  try {
    if (kind == MediaFileKind::video) {
      image = openVideo(file);
    } else {
      image.reset(Exiv2::ImageFactory::open(file.string()).release());
    }
    // An image that is not good is dropped before readMetadata is called.
    if (image && !image->good()) image.reset();
    if (image) image->readMetadata();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    image.reset();
  }
  try {
    switch (kind) {
      case MediaFileKind::still:
      case MediaFileKind::raw:
        if (image) readStill(*image, m);
        break;
      case MediaFileKind::video:
        readVideo(file, image.get(), m);
        break;
      case MediaFileKind::sidecar:
        if (image) readSidecar(*image, m);
        break;
      // Other kinds are left with empty metadata.
      default:
        break;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A value of an unexpected type: keep what was read so far.
  }
  return m;
}

}  // namespace

// Wraps metadata as a read result; outcome, reason and error keep their defaults.
FileMetadataRead FileMetadataRead::readAs(FileMetadata metadata) {
  FileMetadataRead r;
  r.metadata = std::move(metadata);
  return r;
}

// Marks the failure both in the outcome and in the metadata itself.
FileMetadataRead FileMetadataRead::unreadableBecause(std::string reason) {
  FileMetadataRead r;
  r.outcome = Outcome::unreadable;
  r.metadata.unreadable = true;
  r.reason = std::move(reason);
  return r;
}

// Carries the errno of the failed open and leaves the metadata default.
FileMetadataRead FileMetadataRead::notOpenedBecause(int error) {
  FileMetadataRead r;
  r.outcome = Outcome::notOpened;
  r.error = error;
  return r;
}

FileMetadataRead readFileMetadata(const std::filesystem::path& file, MediaFileKind kind) {
  // Adjustment files and other kinds are never read and give a default result.
  if (kind == MediaFileKind::adjustment || kind == MediaFileKind::other) return {};
  // exiv2 says only "cannot open" and reads a file it cannot open as one it
  // knows nothing about; open it here first to tell the two apart. It stays
  // open while exiv2 reads, so it cannot vanish in between.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is taken at once, before any other call can change it.
  if (fd < 0) return FileMetadataRead::notOpenedBecause(errno);
  FileMetadataRead result;
  try {
    setUpExiv2();
    result = FileMetadataRead::readAs(readOpenedFile(file, kind));
  } catch (const std::bad_alloc&) {
    // Memory exhaustion from opening or reading ends up here; either way, the descriptor is closed
    // below.
    result = FileMetadataRead::unreadableBecause("the reader ran out of memory");
  }
  ::close(fd);
  return result;
}

}  // namespace kv
