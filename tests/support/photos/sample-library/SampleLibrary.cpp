/*
 * Builds two repeatable test photo folders through the photo-folder builder. writeSampleLibrary
 * walks the asset indexes: it picks an album from i mod 5 and a kind from i mod 7, derives the
 * capture date, place, title and keywords from the album and the asset's index within it, then
 * writes the files that kind needs and tallies them into the summary. writeSizedLibrary gives each
 * file number its own seeded generator and a capture time 18 hours after the previous number. It
 * then writes a still or a movie into that month's folder and pads each still with generated bytes
 * up to a drawn size. Every value comes from the arguments and the index alone.
 */
#include "tests/support/photos/sample-library/SampleLibrary.h"

#include <array>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv::test {

namespace fs = std::filesystem;

namespace {

// The folder is relative to the library root. The place feeds titles, captions and keywords, the
// centre anchors every location, and year, month and offset apply to every capture in the album.
struct Album {
  const char* folder;
  const char* place;
  Coordinate centre;
  int year;
  int month;
  const char* offset;
};

// Asset i lands in kAlbums[i % 5], so assets 0, 5 and 10 all go to "2022 Iceland".
constexpr std::array<Album, 5> kAlbums{{
    {"2022 Iceland", "Reykjavik", {64.1466, -21.9426}, 2022, 6, "+00:00"},
    {"2023 Lisbon", "Lisbon", {38.7223, -9.1393}, 2023, 4, "+01:00"},
    {"2024 Kyoto", "Kyoto", {35.0116, 135.7681}, 2024, 11, "+09:00"},
    {"Family/Birthdays", "Zurich", {47.3769, 8.5417}, 2024, 2, "+01:00"},
    {"Family/Garden", "Basel", {47.5596, 7.5886}, 2025, 7, "+02:00"},
}};

// The kinds in the order the library cycles through them.
enum class Kind { photo, livePhoto, rawPair, edited, video, sidecar, editedLive, count };

// Zero-pads to at least two digits: 7 gives "07".
std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// "2023:04:07 14:05:09" for the n-th capture of an album.
std::string exifDate(const Album& album, std::size_t n) {
  // The day advances once every 12 captures and wraps within 1..28, so it is valid in every month;
  // the hour runs 8..19. For n = 25 in Lisbon: day 3, hour 9, minute 175 % 60 = 55 and second 25,
  // giving "2023:04:03 09:55:25".
  const int day = 1 + static_cast<int>(n / 12) % 28;
  const int hour = 8 + static_cast<int>(n % 12);
  const int minute = static_cast<int>((n * 7) % 60);
  return std::to_string(album.year) + ":" + two(album.month) + ":" + two(day) + " " + two(hour) + ":" + two(minute) +
         ":" + two(static_cast<int>(n % 60));
}

// The same moment as ISO 8601 with the album's offset.
std::string isoDate(const Album& album, std::size_t n) {
  // This relies on exifDate's fixed layout: it swaps the date colons at 4 and 7 and the space at
  // 10, so "2023:04:03 09:55:25" becomes "2023-04-03T09:55:25+01:00".
  std::string d = exifDate(album, n);
  d[4] = '-';
  d[7] = '-';
  d[10] = 'T';
  return d + album.offset;
}

// Each step moves 0.0007° north and half that west, and positions repeat every 40 captures of an
// album: n = 10 sits 0.007° north and 0.0035° west of the centre.
Coordinate near(const Album& album, std::size_t n) {
  const double step = 0.0007 * static_cast<double>(n % 40);
  return {album.centre.latitude + step, album.centre.longitude - step / 2};
}

// The format gives a signed latitude in 8 characters and a signed longitude in 9, then a slash:
// Reykjavik's centre gives "+64.1466-021.9426/".
std::string iso6709(const Coordinate& c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%+08.4f%+09.4f/", c.latitude, c.longitude);
  return buf;
}

// The first group holds the number's low 16 bits and the last group holds number × 7919 in 12 hex
// digits. Number 1001 gives "5A3E03E9-1C2B-4D8E-9F10-00000078F487".
std::string contentID(std::size_t number) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5A3E%04zX-1C2B-4D8E-9F10-%012zX", number % 0x10000, number * 7919);
  return buf;
}

// The plist for an .AAE file. Its data payload is one of two fixed strings, chosen by whether the
// title's length is odd ("Reykjavik 1", 11 characters, takes the first).
std::string adjustmentData(const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>adjustmentFormatIdentifier</key><string>com.apple.photo</string>\n"
         "<key>adjustmentFormatVersion</key><string>1.5</string>\n"
         "<key>adjustmentBaseVersion</key><integer>0</integer>\n"
         "<key>adjustmentData</key><data>" +
         std::string(title.size() % 2 ? "AQID" : "BAUG") + "</data>\n</dict></plist>\n";
}

}  // namespace

SampleLibrarySummary writeSampleLibrary(const fs::path& folder, std::size_t assets) {
  SampleLibrarySummary summary;
  // Every file goes through put, which calls this, so files totals all kinds, including sidecars
  // and .AAE files.
  const auto countFile = [&](const fs::path&) { ++summary.files; };
  for (std::size_t i = 0; i < assets; ++i) {
    const Album& album = kAlbums[i % kAlbums.size()];
    // n is the capture's index within its album: asset 7 is Kyoto's second capture (n = 1).
    const std::size_t n = i / kAlbums.size();
    // Numbering runs across all albums, so names such as IMG_1001 never repeat between folders.
    const std::size_t number = 1001 + i;
    const fs::path dir = folder / album.folder;
    // The kind cycle (7) and the album cycle (5) are coprime, so every 35 assets give each album
    // every kind once.
    const Kind kind = static_cast<Kind>(i % static_cast<std::size_t>(Kind::count));

    StillFile still;
    still.dateTimeOriginal = exifDate(album, n);
    still.subSeconds = std::to_string((n * 37) % 1000);
    still.offset = album.offset;
    still.location = near(album, n);
    still.title = std::string(album.place) + " " + std::to_string(n + 1);
    still.caption = "A sample photo taken in " + std::string(album.place);
    still.keywords = {album.place, std::to_string(album.year), "sample"};
    // Captures 0, 9, 18 … of each album get the top rating.
    if (n % 9 == 0) still.rating = 5;

    MovieFile movie;
    movie.creationDate = isoDate(album, n);
    movie.location = iso6709(near(album, n));
    movie.durationSeconds = 2.5 + static_cast<double>(n % 5);
    // Because the kind is also i % 7, each kind has a fixed size: Live Photos get 100 KiB, and
    // videos get 112 KiB, tripled below to 336 KiB.
    movie.mediaBytes = 96 * 1024 + (i % 7) * 4096;

    const std::string num = std::to_string(number);
    // Writes through the given callback first, then counts, so a throwing writer leaves the file
    // uncounted.
    const auto put = [&](const std::string& name, auto&& write) {
      const fs::path file = dir / name;
      write(file);
      countFile(file);
    };
    const auto putStill = [&](const std::string& name, const StillFile& s) {
      put(name, [&](const fs::path& f) { writeStill(f, s); });
    };
    const auto putMovie = [&](const std::string& name, const MovieFile& m) {
      put(name, [&](const fs::path& f) { writeMovie(f, m); });
    };
    const auto putText = [&](const std::string& name, const std::string& text) {
      put(name, [&](const fs::path& f) { writeText(f, text); });
    };

    switch (kind) {
      case Kind::photo:
        putStill("IMG_" + num + ".JPG", still);
        ++summary.photos;
        break;
      case Kind::livePhoto:
      case Kind::editedLive: {
        // The shared identifier pairs the still with its movie; the edited copies below reuse both
        // objects, so they carry it too.
        still.contentIdentifier = movie.contentIdentifier = contentID(number);
        putStill("IMG_" + num + ".JPG", still);
        putMovie("IMG_" + num + ".MOV", movie);
        // An edited Live Photo writes five files and is counted both as edited and as a Live
        // Photo.
        if (kind == Kind::editedLive) {
          putStill("IMG_E" + num + ".JPG", still);
          putMovie("IMG_E" + num + ".MOV", movie);
          putText("IMG_" + num + ".AAE", adjustmentData(*still.title));
          ++summary.edited;
        }
        ++summary.livePhotos;
        break;
      }
      case Kind::rawPair:
        putStill("DSC_" + num + ".JPG", still);
        // The RAW alternate carries the same metadata; its pixels are the
        // seed's, which is all the archive looks at.
        putStill("DSC_" + num + ".DNG", still);
        ++summary.rawPairs;
        break;
      case Kind::edited:
        putStill("IMG_" + num + ".JPG", still);
        // This is set only after the original is written, so only the IMG_E copy is rotated.
        still.orientation = 6;
        putStill("IMG_E" + num + ".JPG", still);
        putText("IMG_" + num + ".AAE", adjustmentData(*still.title));
        ++summary.edited;
        break;
      case Kind::video:
        // Lone videos are three times the size of Live Photo movies.
        movie.mediaBytes *= 3;
        putMovie("MVI_" + num + ".MOV", movie);
        ++summary.videos;
        break;
      case Kind::sidecar: {
        // The copy keeps the date, offset, place and any rating but drops the text fields, so the
        // title, caption and keywords reach the folder only through the sidecar.
        StillFile bare = still;
        bare.title.reset();
        bare.caption.reset();
        bare.keywords.clear();
        putStill("PXL_" + num + ".JPG", bare);
        SidecarFile sidecar;
        sidecar.title = *still.title;
        sidecar.caption = "Described in a sidecar, " + std::string(album.place);
        sidecar.keywords = still.keywords;
        sidecar.rating = 4;
        // The sidecar's name is the full image name plus ".xmp".
        put("PXL_" + num + ".JPG.xmp", [&](const fs::path& f) { writeSidecar(f, sidecar); });
        ++summary.withSidecar;
        break;
      }
      // Never reached, since i % 7 is always below count.
      case Kind::count:
        break;
    }
    // Counted once per index whatever its kind, unlike files.
    ++summary.assets;
  }
  return summary;
}

SizedLibrarySummary writeSizedLibrary(const fs::path& folder, std::size_t files, std::size_t first) {
  constexpr std::time_t kFirstCapture = 1'672'531'200;  // 2023-01-01 00:00:00 UTC
  SizedLibrarySummary summary;
  std::vector<char> bytes;
  // Covers the numbers first … first + files − 1, so a later call with first set to the earlier
  // count continues the sequence.
  for (std::size_t n = first; n < first + files; ++n) {
    // One generator per file: its bytes do not depend on the files before it.
    std::mt19937_64 rng(2026 + n);
    // Numbers 24, 49, 74 … are videos.
    const bool isVideo = n % 25 == 24;
    // File 40 lies 720 hours, or 30 days, after the start: 2023-01-31 00:00 UTC.
    const std::time_t captured = kFirstCapture + static_cast<std::time_t>(n) * 18 * 3600;
    std::tm t{};
    ::gmtime_r(&captured, &t);
    char month[16];
    // This forms the month folder, such as "2023/01", and nests it as two levels.
    std::snprintf(month, sizeof month, "%04d/%02d", t.tm_year + 1900, t.tm_mon + 1);
    char exif[32];
    std::strftime(exif, sizeof exif, "%Y:%m:%d %H:%M:%S", &t);
    // File 0 is IMG_1000.
    const std::string num = std::to_string(1000 + n);
    // The size is the generator's first draw, so it depends only on n: stills fall between 600,000
    // and 1,400,000 bytes and videos between 5 and 15 million.
    const std::int64_t size = std::uniform_int_distribution<std::int64_t>(
        isVideo ? 5'000'000 : 600'000, isVideo ? 15'000'000 : 1'400'000)(rng);

    fs::path file;
    if (isVideo) {
      file = folder / month / ("IMG_" + num + ".MOV");
      MovieFile movie;
      char iso[40];
      std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S+00:00", &t);
      movie.creationDate = iso;
      // For a video, the drawn size becomes its media data, so the whole file is a little larger.
      movie.mediaBytes = static_cast<std::size_t>(size);
      writeMovie(file, movie);
      ++summary.videos;
    } else {
      file = folder / month / ("IMG_" + num + ".JPG");
      StillFile still;
      still.dateTimeOriginal = exif;
      still.offset = "+00:00";
      writeStill(file, still);
      const auto have = static_cast<std::int64_t>(fs::file_size(file));
      // The padding is whatever the still lacks of the drawn size; it is clamped at zero if the
      // still already exceeds it.
      bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, size - have)));
      // The bytes are filled one 8-byte generator word at a time.
      for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
        const auto v = rng();
        std::memcpy(&bytes[j], &v, 8);
      }
      // Opening in append mode keeps the JPEG intact and puts the padding after its end.
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) throw std::runtime_error("could not write " + file.string());
    }
    ++summary.files;
    // The total uses the real size on disk, not the drawn size.
    summary.bytes += fs::file_size(file);
  }
  return summary;
}

}  // namespace kv::test
