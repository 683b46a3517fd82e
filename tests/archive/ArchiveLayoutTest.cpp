/*
 * Tests how ArchiveLayout turns an asset and one of its resources into a "year/month/name" path on
 * the share. The cases cover naming per resource type, collision handling (a hash-based
 * disambiguator, then a counter), case- and normalisation-insensitive comparison through foldPath,
 * cleaning of characters the share refuses, shortening of long names, and reserving each
 * original's ".xmp" sidecar name. They also cover undoing or keeping a batch of changes. Each test
 * builds its own layout, or one seeded with taken paths, and checks the exact strings that assign
 * returns.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "archive/ArchiveLayout.h"
#include "archive/TextRepair.h"
#include "tests/support/archive/FakePhotoSource.h"

namespace kv {
namespace {

// Every test here reads dates in UTC so that the folders do not depend on
// the machine's zone.
class ArchiveLayoutTest : public ::testing::Test {
 protected:
  // Saves any existing TZ before forcing UTC, so TearDown can put the caller's zone back.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    // The last argument 1 overwrites a TZ that is already set.
    setenv("TZ", "UTC", 1);
    // The C library reads TZ only when tzset runs, so without this call local-time conversions
    // would keep the old zone.
    tzset();
  }
  void TearDown() override {
    // If TZ was unset before the test, it is removed again rather than left as an empty value.
    if (savedTZ_) setenv("TZ", savedTZ_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

  // Gives every test the same month, so expected paths all start with "2021/03/".
  static Date march2021() { return fromUnixSeconds(1615000000.0); }  // 2021-03-06
  // The name passed here is the resource's own filename, which may differ from the asset's
  // original filename. The fixed type identifier and the two empty optionals keep every other
  // field the same across tests.
  static ResourceDescriptor descriptor(const AssetRecord& a, ResourceType t, std::string name) {
    return ResourceDescriptor{a.id, t, std::move(name), "public.data", std::nullopt, std::nullopt};
  }

  // Stays empty when TZ was not set at SetUp.
  std::optional<std::string> savedTZ_;
};

// The stem always comes from the asset's name, not the resource's. The extension comes from the
// resource's filename, except that live videos get ".mov" and adjustment data gets ".aae".
TEST_F(ArchiveLayoutTest, NamesPerResourceType) {
  ArchiveLayout layout;
  auto a = test::makeAsset("A", march2021(), "IMG_0042.HEIC");
  struct Row {
    ResourceType type;
    const char* filename;
    const char* path;
  };
  const Row rows[] = {
      {ResourceType::original, "IMG_0042.HEIC", "2021/03/IMG_0042.HEIC"},
      {ResourceType::edited, "IMG_E0042.JPG", "2021/03/IMG_0042_edited.JPG"},
      {ResourceType::liveVideo, "IMG_0042.MOV", "2021/03/IMG_0042.mov"},
      {ResourceType::editedLiveVideo, "IMG_E0042.MOV", "2021/03/IMG_0042_edited.mov"},
      {ResourceType::rawAlternate, "IMG_0042.DNG", "2021/03/IMG_0042.DNG"},
      {ResourceType::adjustmentData, "Adjustments.plist", "2021/03/IMG_0042.aae"},
  };
  // Every row uses the same fresh layout, but the suffixes make all six paths differ, so none
  // collides with an earlier row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.filename);
    EXPECT_EQ(layout.assign(a, descriptor(a, r.type, r.filename)), r.path);
  }
}

// A's plain path is taken first, so B's identical name gets "-" plus its six-character
// disambiguator before the extension.
TEST_F(ArchiveLayoutTest, CollisionsGetDisambiguatorThenCounter) {
  ArchiveLayout layout;
  auto a = test::makeAsset("A", march2021(), "IMG_0042.HEIC");
  auto b = test::makeAsset("B", march2021(), "IMG_0042.HEIC");
  auto c = test::makeAsset("C", march2021(), "IMG_0042.HEIC");
  EXPECT_EQ(layout.assign(a, descriptor(a, ResourceType::original, "IMG_0042.HEIC")), "2021/03/IMG_0042.HEIC");
  const std::string db = layoutDisambiguator(b.id);
  ASSERT_EQ(db.size(), 6u);
  EXPECT_EQ(db, "df7e70");  // first six hex digits of SHA-256("B")
  EXPECT_EQ(layout.assign(b, descriptor(b, ResourceType::original, "IMG_0042.HEIC")),
            "2021/03/IMG_0042-" + db + ".HEIC");
  // A third asset whose disambiguated name is taken too gets "-2".
  const std::string dc = layoutDisambiguator(c.id);
  // Seeds a layout with both the plain name and C's disambiguated name already taken, so the next
  // candidate appends the counter "-2" after the disambiguator.
  ArchiveLayout crowded = ArchiveLayout::withTakenPaths(
      {"2021/03/IMG_0042.HEIC", "2021/03/IMG_0042-" + dc + ".HEIC"});
  EXPECT_EQ(crowded.assign(c, descriptor(c, ResourceType::original, "IMG_0042.HEIC")),
            "2021/03/IMG_0042-" + dc + "-2.HEIC");
}

// Each pair is byte-wise different but folds to the same key, so the second asset must be treated
// as a collision.
TEST_F(ArchiveLayoutTest, CaseAndNormalisationCollide) {
  struct Row {
    const char* name;
    std::string first;
    std::string second;
  };
  const Row rows[] = {
      {"letter case", "a.JPG", "A.jpg"},
      {"decomposed e-acute", "caf\xC3\xA9.jpg", "cafe\xCC\x81.jpg"},
      {"sharp s folds to ss", "stra\xC3\x9F" "e.jpg", "STRASSE.JPG"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ArchiveLayout layout;
    auto a = test::makeAsset("A", march2021(), r.first);
    auto b = test::makeAsset("B", march2021(), r.second);
    const auto p1 = layout.assign(a, descriptor(a, ResourceType::original, r.first));
    const auto p2 = layout.assign(b, descriptor(b, ResourceType::original, r.second));
    // The two folded paths must differ, so the share cannot confuse the two files even if it
    // ignores case or normalisation.
    EXPECT_NE(foldPath(p1), foldPath(p2));
    // Streaming p2 prints the actual path when the disambiguator is missing.
    EXPECT_NE(p2.find(layoutDisambiguator(b.id)), std::string::npos) << p2;
  }
}

// Decomposed upper case becomes precomposed lower case. The "2021/03/" folder part passes through
// unchanged.
TEST_F(ArchiveLayoutTest, FoldingIsNfcCaseFoldNfc) {
  EXPECT_EQ(foldPath("2021/03/CAFE\xCC\x81.JPG"), "2021/03/caf\xC3\xA9.jpg");
  EXPECT_EQ(foldPath("\xC3\x85"), foldPath("A\xCC\x8A"));  // Å precomposed and decomposed
  EXPECT_EQ(foldPath(""), "");
}

// Both '/' and ':' become '_', so a name cannot create a subfolder or trip the share's separators.
TEST_F(ArchiveLayoutTest, CleansNames) {
  ArchiveLayout layout;
  auto slashy = test::makeAsset("A", march2021(), "2020/01:x.jpg");
  EXPECT_EQ(layout.assign(slashy, descriptor(slashy, ResourceType::original, "2020/01:x.jpg")),
            "2021/03/2020_01_x.jpg");
  // With an empty asset name the stem becomes "untitled". The extension still comes from the
  // descriptor's filename.
  auto empty = test::makeAsset("B", march2021(), "");
  EXPECT_EQ(layout.assign(empty, descriptor(empty, ResourceType::original, "clip.MP4")), "2021/03/untitled.MP4");
}

// An edited resource whose own filename has no extension borrows the asset's ".HEIC".
TEST_F(ArchiveLayoutTest, EditedWithoutExtensionTakesTheAssetsExtension) {
  ArchiveLayout layout;
  auto a = test::makeAsset("A", march2021(), "IMG_1.HEIC");
  EXPECT_EQ(layout.assign(a, descriptor(a, ResourceType::edited, "FullSizeRender")), "2021/03/IMG_1_edited.HEIC");
  auto bare = test::makeAsset("B", march2021(), "README");
  // An original with no extension keeps none and gets no trailing dot.
  EXPECT_EQ(layout.assign(bare, descriptor(bare, ResourceType::original, "README")), "2021/03/README");
}

// Repeating an identical request must return the recorded path and leave the taken set and the
// count of assignments as they were.
TEST_F(ArchiveLayoutTest, SameRequestGivesSamePathWithoutTakingAgain) {
  ArchiveLayout layout;
  auto a = test::makeAsset("A", march2021(), "IMG_1.HEIC");
  const auto d = descriptor(a, ResourceType::original, "IMG_1.HEIC");
  const auto first = layout.assign(a, d);
  const auto takenAfterFirst = layout.taken();
  EXPECT_EQ(layout.assign(a, d), first);
  EXPECT_EQ(layout.taken(), takenAfterFirst);
  EXPECT_EQ(layout.assignedCount(), 1u);
}

// The folder is part of the path, so the same filename in two months needs no disambiguator.
TEST_F(ArchiveLayoutTest, DifferentMonthsNeverCollide) {
  ArchiveLayout layout;
  auto a = test::makeAsset("A", fromUnixSeconds(1609459200.0), "IMG_1.HEIC");  // 2021-01-01
  auto b = test::makeAsset("B", fromUnixSeconds(1612137600.0), "IMG_1.HEIC");  // 2021-02-01
  EXPECT_EQ(layout.assign(a, descriptor(a, ResourceType::original, "IMG_1.HEIC")), "2021/01/IMG_1.HEIC");
  EXPECT_EQ(layout.assign(b, descriptor(b, ResourceType::original, "IMG_1.HEIC")), "2021/02/IMG_1.HEIC");
}

// yearMonthFolder converts with the zone in force at the call. This test changes TZ itself, and
// TearDown restores it.
TEST_F(ArchiveLayoutTest, FolderFollowsTheCurrentTimeZone) {
  // 2021-03-31 23:30 UTC is already April in Berlin.
  const Date d = fromUnixSeconds(1617233400.0);
  EXPECT_EQ(yearMonthFolder(d), "2021/03");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(yearMonthFolder(d), "2021/04");
}

TEST_F(ArchiveLayoutTest, MarkOccupiedMovesToNextCandidate) {
  ArchiveLayout layout;
  auto a = test::makeAsset("A", march2021(), "IMG_1.HEIC");
  const auto d = descriptor(a, ResourceType::original, "IMG_1.HEIC");
  const auto first = layout.assign(a, d);
  // The path is given in lower case, so markOccupied must match it by folded form to clear A's
  // assignment.
  layout.markOccupied("2021/03/img_1.heic", a.id);
  EXPECT_TRUE(layout.assigned().empty());
  // With its first path now occupied, A moves to the next candidate, its disambiguated name. The
  // old path stays taken.
  EXPECT_EQ(layout.assign(a, d), "2021/03/IMG_1-" + layoutDisambiguator(a.id) + ".HEIC");
  EXPECT_TRUE(layout.isTaken(first));
}

// The catalog undoes what a transaction that did not commit changed.
TEST_F(ArchiveLayoutTest, RolledBackChangesLeaveTheLayoutAsItWas) {
  ArchiveLayout layout;
  auto a = test::makeAsset("A", march2021(), "IMG_1.HEIC");
  auto b = test::makeAsset("B", march2021(), "IMG_1.HEIC");
  const auto original = descriptor(a, ResourceType::original, "IMG_1.HEIC");
  const auto path = layout.assign(a, original);
  // The copy is a snapshot of both the taken paths and the assignments at this point.
  const ArchiveLayout before = layout;

  layout.beginChanges();
  layout.markOccupied(path, a.id);
  // A's original must move off the occupied path, B then collides, and a live video is added.
  // Roll-back has to undo all three.
  const auto moved = layout.assign(a, descriptor(a, ResourceType::original, "IMG_1.HEIC"));
  const auto second = layout.assign(b, descriptor(b, ResourceType::original, "IMG_1.HEIC"));
  layout.assign(a, descriptor(a, ResourceType::liveVideo, "IMG_1.MOV"));
  EXPECT_NE(moved, path);
  EXPECT_TRUE(layout.isTaken(second));
  layout.rollBackChanges();
  EXPECT_EQ(layout, before);
  EXPECT_FALSE(layout.isTaken(second));
  // After roll-back, A's original again gets the very path it had before.
  EXPECT_EQ(layout.assign(a, original), path);

  // Kept changes stay, and a later roll-back has nothing to undo.
  layout.beginChanges();
  const auto kept = layout.assign(b, descriptor(b, ResourceType::original, "IMG_1.HEIC"));
  layout.keepChanges();
  // Coming right after keepChanges, this roll-back has nothing recorded to undo.
  layout.rollBackChanges();
  EXPECT_TRUE(layout.isTaken(kept));
  // The two assignments are A's original and B's kept original.
  EXPECT_EQ(layout.assignedCount(), 2u);
}

// Each row starts from an empty layout and lists the asset's name, the resource type and its
// filename, and the exact path expected.
TEST_F(ArchiveLayoutTest, NamesTheShareCannotHoldAreCleaned) {
  struct Row {
    const char* name;
    std::string assetName;
    ResourceType type;
    std::string descriptorName;
    std::string path;
  };
  // Names made only of dots become "untitled" and take any extension from the descriptor. Dots
  // followed by an extension are kept as they are.
  const Row rows[] = {
      {"characters SMB refuses", "a*b|c<d>e\"f?g.jpg", ResourceType::original, "a*b|c<d>e\"f?g.jpg",
       "2021/03/a_b_c_d_e_f_g.jpg"},
      {"folder separators and a colon", "x\\y/z:w.jpg", ResourceType::original, "x\\y/z:w.jpg", "2021/03/x_y_z_w.jpg"},
      {"control characters", "tab\there\x01\x1f.jpg", ResourceType::original, "tab\there\x01\x1f.jpg",
       "2021/03/tab_here__.jpg"},
      {"the extension is cleaned too", "IMG_1.HEIC", ResourceType::edited, "E.J*G", "2021/03/IMG_1_edited.J_G"},
      {"what the share holds stays", "a b#%+;~'\x7f\xC2\x85.jpg", ResourceType::original, "a.jpg",
       "2021/03/a b#%+;~'\x7f\xC2\x85.jpg"},
      {"three dots", "...", ResourceType::original, "...", "2021/03/untitled"},
      {"one dot", ".", ResourceType::original, "clip.MOV", "2021/03/untitled.MOV"},
      {"two dots, live video", "..", ResourceType::liveVideo, "..", "2021/03/untitled.mov"},
      {"two dots, edited", "..", ResourceType::edited, "..", "2021/03/untitled_edited"},
      {"dots before an extension stay", "...jpg", ResourceType::original, "...jpg", "2021/03/...jpg"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ArchiveLayout layout;
    auto a = test::makeAsset("A", march2021(), r.assetName);
    EXPECT_EQ(layout.assign(a, descriptor(a, r.type, r.descriptorName)), r.path);
  }
}

// A NAS's file systems hold at most 255 bytes per name; the name must also
// leave room for the sidecar's ".xmp" and a temporary name's suffix.
TEST_F(ArchiveLayoutTest, LongNamesAreShortenedAtCharacterBoundariesKeepingTheExtension) {
  const std::string e = "\xC3\xA9";          // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";   // €, 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";  // 😀, 4 bytes
  // Builds names of n copies of a multi-byte character, so the cuts must land on character
  // boundaries.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Row {
    const char* name;
    std::string filename;
    std::string extension;  // what the names must end with
  };
  // The "a long extension is cut" row shows an over-long extension is kept only up to a dot plus
  // 32 characters. The "exactly the limit" row is kMaxLayoutNameBytes bytes long: the limit minus
  // 4 'm' characters, plus the 4 bytes of ".jpg".
  const Row rows[] = {
      {"130 e-acute", repeat(e, 130) + ".jpg", ".jpg"},
      {"3-byte characters", repeat(euro, 90) + ".HEIC", ".HEIC"},
      {"4-byte characters", repeat(face, 70) + ".mov", ".mov"},
      {"decomposed accents", repeat("e\xCC\x81", 120) + ".png", ".png"},
      {"a long extension is cut", "a." + repeat("x", 300), "." + repeat("x", 32)},
      {"a long extension that fits stays", "a." + repeat("x", 100), "." + repeat("x", 100)},
      {"no extension", repeat("n", 400), ""},
      {"exactly the limit", repeat("m", static_cast<int>(kMaxLayoutNameBytes) - 4) + ".jpg", ".jpg"},
  };
  const ResourceType types[] = {ResourceType::original, ResourceType::edited, ResourceType::liveVideo,
                                ResourceType::editedLiveVideo, ResourceType::rawAlternate,
                                ResourceType::adjustmentData};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ArchiveLayout layout;
    // Three assets of the same name: the plain name, then the disambiguated
    // ones, all shortened, none folding to another.
    std::set<std::string> keys;
    // With three assets of one name, six types each, there are 18 paths per row, and each must
    // come out distinct after shortening.
    for (const char* id : {"A", "B", "C"}) {
      auto asset = test::makeAsset(id, march2021(), r.filename);
      for (auto type : types) {
        const std::string path = layout.assign(asset, descriptor(asset, type, r.filename));
        // Takes the part after the last '/', which is just the filename without its folder.
        const std::string name = path.substr(path.rfind('/') + 1);
        SCOPED_TRACE(name);
        EXPECT_LE(name.size(), kMaxLayoutNameBytes);
        // The name must leave room for the sidecar suffix and the longest temporary suffix within
        // the share's per-name byte limit.
        EXPECT_LE(name.size() + kSidecarSuffix.size() + kMaxTemporarySuffixBytes, kMaxShareNameBytes);
        // Shortening may not split a character: cleaning the name as UTF-8 and normalising it to
        // NFC must both leave it unchanged.
        EXPECT_EQ(validUTF8(name), name);
        EXPECT_EQ(toNFC(name), name);
        // insert reports false if this folded path was already produced, which would mean two
        // files share one name on the share.
        EXPECT_TRUE(keys.insert(foldPath(path)).second);
        // Only these types keep the asset's own extension. Live video, edited and adjustment names
        // get their own suffixes.
        if (type == ResourceType::original || type == ResourceType::rawAlternate) {
          EXPECT_TRUE(name.ends_with(r.extension));
        }
        // Shortening must cut the stem, not B's or C's disambiguator.
        if (std::string(id) != "A") EXPECT_NE(name.find(layoutDisambiguator(asset.id)), std::string::npos);
      }
    }
  }
  // A name that fits is not touched; one byte more is cut.
  ArchiveLayout layout;
  const std::string fits = repeat("m", static_cast<int>(kMaxLayoutNameBytes) - 4) + ".jpg";
  auto a = test::makeAsset("A", march2021(), fits);
  EXPECT_EQ(layout.assign(a, descriptor(a, ResourceType::original, fits)), "2021/03/" + fits);
  auto b = test::makeAsset("B", march2021(), "x" + fits);
  // One byte over the limit is removed from the end of the stem, so "x" stays and one 'm' goes.
  EXPECT_EQ(layout.assign(b, descriptor(b, ResourceType::original, "x" + fits)), "2021/03/x" + fits.substr(1));
  // 130 "é" keep 115 whole characters before the extension.
  auto c = test::makeAsset("C", march2021(), repeat(e, 130) + ".jpg");
  // 115 two-byte characters plus ".jpg" come to 234 bytes; a 116th character would make 236, which
  // no longer fits.
  EXPECT_EQ(layout.assign(c, descriptor(c, ResourceType::original, c.originalFilename)),
            "2021/03/" + repeat(e, 115) + ".jpg");
}

// Sidecars are named after their original's path + ".xmp": no other file
// may hold that name, and no original may get a name whose sidecar name
// another file holds.
TEST_F(ArchiveLayoutTest, SidecarNamesOfOriginalsAreReserved) {
  struct Row {
    const char* name;
    std::string firstName;
    ResourceType firstType;
    std::string secondName;
    ResourceType secondType;
  };
  // The first asset always keeps its plain name. The second must be disambiguated whichever of the
  // pair was assigned first.
  const Row rows[] = {
      {"an original named like another's sidecar", "IMG_1.HEIC", ResourceType::original, "IMG_1.HEIC.xmp",
       ResourceType::original},
      {"the same, in other letter case", "IMG_1.HEIC", ResourceType::original, "img_1.heic.XMP",
       ResourceType::original},
      {"an original whose sidecar name is taken", "IMG_1.HEIC.xmp", ResourceType::original, "IMG_1.HEIC",
       ResourceType::original},
      {"a RAW alternate named like a sidecar", "IMG_1.HEIC", ResourceType::original, "IMG_1.HEIC.xmp",
       ResourceType::rawAlternate},
      {"an original after a RAW alternate holding its sidecar name", "IMG_1.HEIC.xmp", ResourceType::rawAlternate,
       "IMG_1.HEIC", ResourceType::original},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ArchiveLayout layout;
    auto a = test::makeAsset("A", march2021(), r.firstName);
    auto b = test::makeAsset("B", march2021(), r.secondName);
    const auto first = layout.assign(a, descriptor(a, r.firstType, r.firstName));
    const auto second = layout.assign(b, descriptor(b, r.secondType, r.secondName));
    EXPECT_EQ(first, "2021/03/" + r.firstName);
    EXPECT_NE(second.find(layoutDisambiguator(b.id)), std::string::npos) << second;
    // Checks both directions: neither path may fold to the other path with ".xmp" added.
    for (const auto& [original, other] : {std::pair{first, second}, std::pair{second, first}}) {
      EXPECT_NE(foldPath(original + ".xmp"), foldPath(other));
    }
  }
  // The same holds against stored paths.
  ArchiveLayout fresh = ArchiveLayout::withTakenPaths(
      {"2021/03/IMG_1.HEIC", "2021/03/IMG_2.HEIC.xmp", "2021/03/IMG_2_edited.HEIC.xmp"});
  // Its plain name equals the sidecar name of the stored IMG_1.HEIC except for letter case. The
  // disambiguator goes before the final ".XMP", which counts as the extension.
  auto c = test::makeAsset("C", march2021(), "IMG_1.HEIC.XMP");
  auto d = test::makeAsset("D", march2021(), "IMG_2.HEIC");
  EXPECT_EQ(fresh.assign(c, descriptor(c, ResourceType::original, c.originalFilename)),
            "2021/03/IMG_1.HEIC-" + layoutDisambiguator(c.id) + ".XMP");
  // D's plain name would need IMG_2.HEIC.xmp as its sidecar, and that name is stored already.
  EXPECT_EQ(fresh.assign(d, descriptor(d, ResourceType::original, d.originalFilename)),
            "2021/03/IMG_2-" + layoutDisambiguator(d.id) + ".HEIC");
  // Only an original needs its sidecar's name.
  EXPECT_EQ(fresh.assign(d, descriptor(d, ResourceType::edited, "IMG_E2.HEIC")), "2021/03/IMG_2_edited.HEIC");
}

// The layout reserves a sidecar's name by appending ".xmp" to the folded
// path; that must be the folded form of the sidecar's own path.
TEST_F(ArchiveLayoutTest, FoldingAPathWithXmpAppendedAppendsXmpToItsKey) {
  // Each path ends in a different non-ASCII sequence, so this checks that adding ASCII text after
  // it never changes how the earlier part folds.
  for (const std::string path : {"2021/03/A.HEIC", "2021/03/e\xCC\x81", "2021/03/\xE1\x84\x80", "2021/03/\xCE\xA3",
                                  "2021/03/\xC3\x9F", "2021/03/x\xCC\xA3\xCC\x87", "2021/03/\xFF"}) {
    EXPECT_EQ(foldPath(path + ".xmp"), foldPath(path) + ".xmp") << path;
    // An upper-case suffix must fold to the same lower-case key.
    EXPECT_EQ(foldPath(path + ".XMP"), foldPath(path) + ".xmp") << path;
  }
}

}  // namespace
}  // namespace kv
