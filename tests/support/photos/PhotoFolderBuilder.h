#pragma once
// Writes small real photo and movie files with metadata, for tests of the
// folder library: JPEG stills copied from a tiny seed image
// (tests/photos/testdata/seed.jpg, 48 × 32 pixels) with EXIF, XMP and IPTC
// set through exiv2; QuickTime and MP4-family movies built atom by atom with
// a movie header, a video track and "mdta" metadata keys; .xmp sidecars
// written by exiv2.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Coordinate.h"

namespace kv::test {

struct StillFile {
  std::optional<std::string> dateTimeOriginal;  // "2024:05:01 12:34:56"
  std::optional<std::string> subSeconds;        // "250"
  std::optional<std::string> offset;            // "+02:00"
  std::optional<Coordinate> location;
  std::optional<std::string> contentIdentifier;  // Apple maker note (Make "Apple")
  std::optional<int> rating;                     // XMP xmp:Rating
  std::optional<int> orientation;                // EXIF
  std::optional<std::string> title;              // XMP dc:title
  std::optional<std::string> caption;            // XMP dc:description
  std::vector<std::string> keywords;             // XMP dc:subject
  // IPTC, written as the bytes given (old tools wrote Latin-1).
  std::optional<std::string> iptcTitle;
  std::optional<std::string> iptcCaption;
  std::vector<std::string> iptcKeywords;
};

struct MovieFile {
  std::optional<std::string> contentIdentifier;  // com.apple.quicktime.content.identifier
  std::optional<std::string> creationDate;       // com.apple.quicktime.creationdate, ISO 8601
  std::optional<std::string> location;           // com.apple.quicktime.location.ISO6709
  // The movie header's creation time (seconds since 1970 UTC); 0 = unset.
  double headerCreated = 0;
  double durationSeconds = 3;
  std::size_t mediaBytes = 512;  // bytes of (meaningless) media data, before the movie atom
  // The "ftyp" brands: "qt  " for QuickTime; "isom", "mp42" for MP4;
  // "3gp4" for 3GP; "M4V " for iTunes video.
  std::string brand = "qt  ";
  std::vector<std::string> compatibleBrands;  // the brand alone when empty
  // A video track of this size (none when zero).
  std::int64_t trackWidth = 0;
  std::int64_t trackHeight = 0;
};

struct SidecarFile {
  std::optional<std::string> title;
  std::optional<std::string> caption;
  std::vector<std::string> keywords;
  std::optional<int> rating;
};

void writeStill(const std::filesystem::path& file, const StillFile& contents = {});
void writeMovie(const std::filesystem::path& file, const MovieFile& contents = {});
// The bytes writeMovie writes.
std::string movieBytes(const MovieFile& contents);
void writeSidecar(const std::filesystem::path& file, const SidecarFile& contents);
void writeText(const std::filesystem::path& file, const std::string& text);
std::vector<std::uint8_t> readBytes(const std::filesystem::path& file);
// Sets the file's modification time (seconds since 1970 UTC).
void setModified(const std::filesystem::path& file, double unixSeconds);

// A fresh temporary folder, removed with the object.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix = "kelvane-photos");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kv::test
