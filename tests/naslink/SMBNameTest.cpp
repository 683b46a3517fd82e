#include "platform/linux/naslink/SMBName.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(SMBNameTest, NamesBecomeURLsThatTheLibraryReadsBackAsTheSameName) {
  struct Row {
    const char* name;
    const char* url;
  };
  const std::vector<Row> rows = {
      {"IMG_0001.JPG", "smb://127.0.0.1/photos/2024/IMG_0001.JPG"},
      // A query, a fragment and an escape are names, not URL syntax.
      {"a?b.jpg", "smb://127.0.0.1/photos/2024/a%EF%80%A5b.jpg"},
      {"a#b%41.jpg", "smb://127.0.0.1/photos/2024/a%23b%2541.jpg"},
      // A backslash is no folder separator, a colon no stream name.
      {"a\\b:c.jpg", "smb://127.0.0.1/photos/2024/a%EF%80%A6b%EF%80%A2c.jpg"},
      {"sp ace.jpg", "smb://127.0.0.1/photos/2024/sp%20ace.jpg"},
      // A space or period at the end goes as its stand-in, inside ones stay.
      {"end.", "smb://127.0.0.1/photos/2024/end%EF%80%A9"},
      {"end .", "smb://127.0.0.1/photos/2024/end%20%EF%80%A9"},
      {"Caf\xC3\xA9", "smb://127.0.0.1/photos/2024/Caf%C3%A9"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(smbURL("127.0.0.1", "photos", {"2024", r.name}), r.url) << r.name;
    EXPECT_EQ(smbNameFromWire(smbWireName(r.name)), r.name) << r.name;
  }
}

TEST(SMBNameTest, PrivateRangeCharactersOutsideTheStandInsAreLeftAlone) {
  const std::string other = "x\xEF\x80\xB0y";  // U+F030
  EXPECT_EQ(smbNameFromWire(other), other);
  EXPECT_EQ(smbNameFromWire("\xEF\x80"), "\xEF\x80") << "a cut sequence is kept as it is";
}

}  // namespace
}  // namespace kv
