// The small readers the folder library needs besides exiv2: capture dates,
// the Apple maker note's content identifier, the QuickTime metadata keys,
// ISO 6709 locations and the repair of texts that are not UTF-8.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "platform/linux/photos/AppleMakerNote.h"
#include "platform/linux/photos/MetadataDates.h"
#include "platform/linux/photos/QuickTimeKeys.h"
#include "platform/linux/photos/TextRepair.h"
#include "tests/support/photos/PhotoFolderBuilder.h"

namespace kv {
namespace {

using namespace kv::test;

// Runs the test body in a fixed time zone.
class ZoneGuard {
 public:
  // Sets TZ and calls tzset so that local-time conversions in the code under test use the given
  // zone.
  explicit ZoneGuard(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Restores the saved TZ, or unsets it if there was none, and calls tzset again so later tests
  // see the original zone.
  ~ZoneGuard() {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(MetadataDatesTest, CaptureDates) {
  ZoneGuard zone("America/New_York");
  const double noonUTC = 1714566896.0;  // 2024-05-01T12:34:56Z
  struct Case {
    const char* name;
    std::optional<double> got;
    std::optional<double> want;
  };
  // New York is at UTC-4 in May, so a local 08:34:56 is noonUTC. The sub-second field "25" adds
  // 0.25 s. A date alone is local midnight: 1714566896 - 45296 gives UTC midnight 1714521600, and
  // adding 4 h gives 1714536000.
  const std::vector<Case> cases{
      {"EXIF with an offset", exifDateSeconds("2024:05:01 14:34:56", "", "+02:00"), noonUTC},
      {"EXIF with a negative offset", exifDateSeconds("2024:05:01 08:34:56", "", "-04:00"), noonUTC},
      {"EXIF with sub-seconds", exifDateSeconds("2024:05:01 12:34:56", "25", "+00:00"), noonUTC + 0.25},
      {"EXIF without an offset is local time", exifDateSeconds("2024:05:01 08:34:56"), noonUTC},
      {"EXIF with a bad offset is local time", exifDateSeconds("2024:05:01 08:34:56", "", "junk"), noonUTC},
      {"EXIF blank", exifDateSeconds("    :  :     :  :  "), std::nullopt},
      {"EXIF zero", exifDateSeconds("0000:00:00 00:00:00"), std::nullopt},
      {"EXIF cut short", exifDateSeconds("2024:05:01"), std::nullopt},
      {"ISO with +hhmm", isoDateSeconds("2024-05-01T14:34:56+0200"), noonUTC},
      {"ISO with +hh:mm", isoDateSeconds("2024-05-01T14:34:56+02:00"), noonUTC},
      {"ISO with Z and a fraction", isoDateSeconds("2024-05-01T12:34:56.5Z"), noonUTC + 0.5},
      {"ISO without a zone is local", isoDateSeconds("2024-05-01T08:34:56"), noonUTC},
      {"ISO without seconds", isoDateSeconds("2024-05-01T12:34Z"), noonUTC - 56},
      {"ISO date only", isoDateSeconds("2024-05-01"), 1714536000.0},
      {"ISO garbage", isoDateSeconds("yesterday"), std::nullopt},
      {"ISO with a broken zone", isoDateSeconds("2024-05-01T12:34:56+2"), std::nullopt},
  };
  for (const auto& c : cases) {
    // ASSERT stops at the first mismatch, so the next line never dereferences an empty got.
    ASSERT_EQ(c.got.has_value(), c.want.has_value()) << c.name;
    // The tolerance absorbs floating-point error in the fractional seconds.
    if (c.want) EXPECT_NEAR(*c.got, *c.want, 1e-6) << c.name;
  }
}

std::vector<std::uint8_t> bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// The strings below are built with explicit lengths because their NUL bytes would otherwise end
// the literal early.
TEST(AppleMakerNoteTest, ReadsTheContentIdentifierAndRejectsDamagedNotes) {
  // "Apple iOS\0", version 1, "MM", one entry: 0x0011 ASCII count 5 at 32.
  std::string note("Apple iOS\0\0\x01MM\0\x01\0\x11\0\x02\0\0\0\x05\0\0\0\x20\0\0\0\0ABCD\0", 37);
  EXPECT_EQ(appleContentIdentifier(bytes(note)), "ABCD");
  // Little-endian notes exist too.
  std::string little("Apple iOS\0\0\x01II\x01\0\x11\0\x02\0\x05\0\0\0\x20\0\0\0\0\0\0\0ABCD\0", 37);
  EXPECT_EQ(appleContentIdentifier(bytes(little)), "ABCD");
  // A short value sits in the entry itself.
  std::string inlined("Apple iOS\0\0\x01MM\0\x01\0\x11\0\x02\0\0\0\x03XY\0\0\0\0\0\0", 32);
  // The count is 3 ("XY\0"), which fits in the 4-byte value field, so the text sits at bytes 24-27
  // and the note is only 32 bytes long.
  EXPECT_EQ(appleContentIdentifier(bytes(inlined)), "XY");

  std::string pointsOutside = note;
  // Byte 27 is the low byte of the big-endian offset; 0x7F is 127, far past the 37-byte note.
  pointsOutside[27] = '\x7F';  // the value's offset
  std::string tooManyEntries = note;  // the directory runs past the end
  // The count becomes 0x0040, and 64 entries of 12 bytes cannot fit after byte 16.
  tooManyEntries[15] = '\x40';
  tooManyEntries[17] = '\x12';
  std::string wrongType = note;
  // Byte 19 is the low byte of the entry's type, which becomes 7 instead of the ASCII type 2.
  wrongType[19] = '\x07';
  std::string otherMaker = note;
  otherMaker[0] = 'N';
  // The 20-byte prefix ends inside the only entry, and the empty note has no header at all.
  for (const auto& damaged : {pointsOutside, tooManyEntries, wrongType, otherMaker, note.substr(0, 20), std::string()}) {
    EXPECT_FALSE(appleContentIdentifier(bytes(damaged)).has_value());
  }
}

TEST(QuickTimeKeysTest, ReadsTheAppleKeysOfAMovie) {
  TemporaryFolder folder;
  const auto movie = folder.path() / "IMG_1.MOV";
  MovieFile file;
  file.contentIdentifier = "5E1A2B3C-1111-4222-8333-444455556666";
  file.creationDate = "2024-05-01T14:34:56+0200";
  file.location = "+48.8584+002.2945+035.000/";
  file.mediaBytes = 100'000;  // the media data comes first and is skipped
  writeMovie(movie, file);
  const auto keys = readQuickTimeKeys(movie);
  EXPECT_EQ(keys.contentIdentifier, file.contentIdentifier);
  EXPECT_EQ(keys.creationDate, file.creationDate);
  EXPECT_EQ(keys.location, file.location);

  writeMovie(folder.path() / "plain.mov", MovieFile{});
  EXPECT_FALSE(readQuickTimeKeys(folder.path() / "plain.mov").contentIdentifier.has_value());
  writeText(folder.path() / "fake.mov", "not a movie at all");
  EXPECT_FALSE(readQuickTimeKeys(folder.path() / "fake.mov").contentIdentifier.has_value());
  // A movie cut in the middle of its metadata.
  auto whole = readBytes(movie);
  // The metadata follows the 100,000 media bytes, so dropping the last 40 bytes cuts into the
  // metadata.
  whole.resize(whole.size() - 40);
  writeText(folder.path() / "cut.mov", std::string(whole.begin(), whole.end()));
  EXPECT_FALSE(readQuickTimeKeys(folder.path() / "cut.mov").contentIdentifier.has_value());
  // A file that does not exist gives an empty result rather than an exception.
  EXPECT_FALSE(readQuickTimeKeys(folder.path() / "missing.mov").contentIdentifier.has_value());
}

TEST(QuickTimeKeysTest, ISO6709Locations) {
  // The altitude is parsed but not returned; only latitude and longitude are compared.
  EXPECT_EQ(parseISO6709("+48.8584+002.2945+035.000/"), (Coordinate{48.8584, 2.2945}));
  EXPECT_EQ(parseISO6709("-33.8688+151.2093/"), (Coordinate{-33.8688, 151.2093}));
  // Each of these is empty, lacks a sign, a longitude or the closing slash, has trailing junk, or
  // has a latitude of 91, past the 90 limit.
  for (const char* bad : {"", "48.8+2.2", "+91.0+002.0/", "+48.0", "+48.0x"}) {
    EXPECT_FALSE(parseISO6709(bad).has_value()) << bad;
  }
}

TEST(TextRepairTest, EveryTextBecomesValidUTF8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},                       // already UTF-8
      {"Caf\xE9", "Caf\xC3\xA9"},                           // Latin-1
      {"\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},  // Windows-1252 quotes
      {"Stra\xDF" "e und M\xC3\xBChle", "Stra\xC3\x9F" "e und M\xC3\xBChle"},  // mixed
      {std::string("keyword\0\0", 9), "keyword"},           // padding
      {"", ""},
  };
  // Valid UTF-8 passes through unchanged, bytes that are not UTF-8 are reinterpreted and
  // re-encoded, and trailing NUL padding is removed.
  for (const auto& c : cases) {
    const auto repaired = repairedUTF8(c.in);
    EXPECT_EQ(repaired, c.out);
    EXPECT_TRUE(isValidUTF8(repaired));
  }
  std::string everyByte;
  // Bytes 1 to 255 include lone continuation bytes and bytes above 0x7F; whatever each one
  // becomes, the result must be valid UTF-8.
  for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
  EXPECT_TRUE(isValidUTF8(repairedUTF8(everyByte)));
}

}  // namespace
}  // namespace kv
