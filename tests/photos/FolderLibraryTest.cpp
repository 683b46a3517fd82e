// The folder library on generated photo folders (real small JPEG and
// QuickTime files with EXIF, XMP, IPTC and QuickTime metadata): grouping,
// identifiers, properties, albums, texts, the metadata cache, data
// requests and authorization.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/linux/photos/LocalIdentifiers.h"
#include "platform/linux/photos/TextRepair.h"
#include "tests/photos/FolderLibraryTestSupport.h"

namespace kv {
namespace {

using namespace kv::test;
namespace fs = std::filesystem;

// Content identifiers that pair stills with movies regardless of their file names.
const std::string kIdA = "A1111111-2222-4333-8444-555555555555";
const std::string kIdB = "B1111111-2222-4333-8444-555555555555";

// Renders each resource as "<stored type> <original filename>", so a whole resource list, in
// order, is checked with one comparison.
std::vector<std::string> describe(const std::vector<ResourceDescriptor>& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(std::string(storedString(r.type)) + " " + r.originalFilename);
  return out;
}

TEST_F(FolderLibraryTest, GroupsWhatPhonesAndCamerasLeaveInAFolder) {
  StillFile a;
  a.contentIdentifier = kIdA;
  // The pairing is crossed on purpose: IMG_1234 (1).JPG carries kIdA like IMG_1234.MOV, while
  // IMG_1234.JPG carries kIdB like IMG_1234 (1).MOV. The expected resources show that matching
  // content identifiers decide the pairs, not the names.
  writeStill(root / "DCIM/IMG_1234 (1).JPG", a);
  writeMovie(root / "DCIM/IMG_1234.MOV", MovieFile{.contentIdentifier = kIdA});
  StillFile b;
  b.contentIdentifier = kIdB;
  writeStill(root / "DCIM/IMG_1234.JPG", b);
  writeMovie(root / "DCIM/IMG_1234 (1).MOV", MovieFile{.contentIdentifier = kIdB});
  // The IMG_2000 files carry no identifiers; HEIC, MOV, the IMG_E edit and the .AAE are expected
  // to join into one asset by name.
  writeStill(root / "DCIM/IMG_2000.HEIC");
  writeMovie(root / "DCIM/IMG_2000.MOV");
  writeStill(root / "DCIM/IMG_E2000.HEIC");
  writeText(root / "DCIM/IMG_2000.AAE", "<plist/>");
  writeStill(root / "Camera/DSC_1.JPG");
  writeStill(root / "Camera/DSC_1.NEF");
  // DSC_1 has two sidecars, one named after the full file name and one after the base name; the
  // title checked at the end shows which one wins.
  writeSidecar(root / "Camera/DSC_1.JPG.xmp", SidecarFile{.title = "Harbour"});
  writeSidecar(root / "Camera/DSC_1.xmp", SidecarFile{.title = "Ignored"});
  writeMovie(root / "Camera/clip.mp4");
  writeText(root / "Camera/notes.txt", "not a photo");

  const auto all = records();
  // Five assets: the two IMG_1234 live photos, IMG_2000, DSC_1 and clip.mp4. Sidecars, the .AAE
  // and notes.txt never become assets of their own.
  ASSERT_EQ(all.size(), 5u);
  for (const auto& r : all) EXPECT_NE(r.originalFilename.substr(r.originalFilename.size() - 4), ".xmp");

  const auto live = named(all, "IMG_1234 (1).JPG");
  EXPECT_EQ(live.kind, AssetKind::livePhoto);
  EXPECT_EQ(describe(resourcesOf(live.id)), (std::vector<std::string>{"original IMG_1234 (1).JPG", "liveVideo IMG_1234.MOV"}));
  EXPECT_EQ(describe(resourcesOf(named(all, "IMG_1234.JPG").id)),
            (std::vector<std::string>{"original IMG_1234.JPG", "liveVideo IMG_1234 (1).MOV"}));

  const auto edited = named(all, "IMG_2000.HEIC");
  EXPECT_EQ(edited.kind, AssetKind::livePhoto);
  EXPECT_EQ(describe(resourcesOf(edited.id)),
            (std::vector<std::string>{"original IMG_2000.HEIC", "edited IMG_E2000.HEIC", "adjustmentData IMG_2000.AAE",
                                      "liveVideo IMG_2000.MOV"}));

  const auto raw = named(all, "DSC_1.JPG");
  EXPECT_EQ(raw.kind, AssetKind::photo);
  const auto rawResources = resourcesOf(raw.id);
  EXPECT_EQ(describe(rawResources), (std::vector<std::string>{"original DSC_1.JPG", "rawAlternate DSC_1.NEF"}));
  EXPECT_EQ(rawResources[0].uti, "public.jpeg");
  EXPECT_EQ(rawResources[1].uti, "com.nikon.raw-image");

  const auto clip = named(all, "clip.mp4");
  EXPECT_EQ(clip.kind, AssetKind::video);
  EXPECT_EQ(clip.durationSeconds, 3.0);
  // textsOf takes the first 36 characters of the identifier; with a 43-character identifier ending
  // "/L0/001", that leaves the 36-character leading part.
  EXPECT_EQ(library->textsOf({raw.id.raw.substr(0, 36)})[0]->title, "Harbour") << "the darktable sidecar wins";
}

TEST_F(FolderLibraryTest, IdentifiersSurviveRescansRestartsAndRenames) {
  writeStill(root / "2024/IMG_1.JPG");
  writeMovie(root / "2024/IMG_2.MOV");
  const auto first = records();
  // Building the library again stands for a restart: identifiers must come back from the cache,
  // not from a fresh count.
  open();
  const auto second = records();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, second[0].id);
  EXPECT_EQ(first[1].id, second[1].id);
  const std::string id = named(first, "IMG_1.JPG").id.raw;
  // 43 = 36 for the leading part + 7 for "/L0/001".
  EXPECT_EQ(id.size(), 43u);
  EXPECT_TRUE(id.ends_with("/L0/001"));

  // A renamed file is the same file: the asset keeps its identifier.
  fs::rename(root / "2024/IMG_1.JPG", root / "2024/IMG_1 renamed.JPG");
  // The renamed file is recognised on rescan as the same file, not as a new one.
  library->rescan();
  const auto third = records();
  EXPECT_EQ(named(third, "IMG_1 renamed.JPG").id.raw, id);
  EXPECT_EQ(named(third, "IMG_2.MOV").id, named(first, "IMG_2.MOV").id);

  // A new asset's identifier comes from its path: the same relative path in
  // another library folder is the same asset.
  EXPECT_EQ(assetLocalIdentifier("2024/IMG_2.MOV"), named(first, "IMG_2.MOV").id.raw);
}

TEST_F(FolderLibraryTest, DatesPlacesSizesAndDurations) {
  const double noonUTC = 1714566896.0;  // 2024-05-01T12:34:56Z
  // 14:34:56 at +02:00 is 12:34:56 UTC, and subSeconds "5" adds 0.5 s, so the expected time is
  // noonUTC + 0.5.
  writeStill(root / "offset.jpg", StillFile{.dateTimeOriginal = "2024:05:01 14:34:56", .subSeconds = "5", .offset = "+02:00"});
  writeStill(root / "local.jpg", StillFile{.dateTimeOriginal = "2024:05:01 12:34:56"});
  writeStill(root / "nodate.jpg");
  // Without any date in the metadata, the file's modification time is used, here set to
  // 1600000000.
  setModified(root / "nodate.jpg", 1600000000.0);
  writeStill(root / "gps.jpg", StillFile{.location = Coordinate{-33.8568, 151.2153}});
  // Orientation 6 swaps the reported size: the 48×32 image is expected as 32×48.
  writeStill(root / "turned.jpg", StillFile{.orientation = 6});
  // 08:34:56 at -0400 is 12:34:56 UTC, the same instant as noonUTC; the location string is
  // expected to parse to 48.8584, 2.2945.
  writeMovie(root / "keys.mov", MovieFile{.creationDate = "2024-05-01T08:34:56-0400", .location = "+48.8584+002.2945/", .durationSeconds = 2.5});
  writeMovie(root / "header.mov", MovieFile{.headerCreated = noonUTC});

  const auto all = records();
  EXPECT_NEAR(toUnixSeconds(named(all, "offset.jpg").createdAt), noonUTC + 0.5, 1e-6);
  // With no offset the date is read in the local zone, so this expectation holds only when the
  // test runs in UTC.
  EXPECT_EQ(toUnixSeconds(named(all, "local.jpg").createdAt), noonUTC) << "no offset: this machine's zone (UTC here)";
  EXPECT_EQ(toUnixSeconds(named(all, "nodate.jpg").createdAt), 1600000000.0) << "no date: the file's time";
  const auto gps = named(all, "gps.jpg");
  ASSERT_TRUE(gps.location.has_value());
  EXPECT_NEAR(gps.location->latitude, -33.8568, 1e-5);
  EXPECT_NEAR(gps.location->longitude, 151.2153, 1e-5);
  EXPECT_FALSE(named(all, "offset.jpg").location.has_value());
  EXPECT_EQ(named(all, "offset.jpg").pixelWidth, 48);
  EXPECT_EQ(named(all, "offset.jpg").pixelHeight, 32);
  EXPECT_EQ(named(all, "turned.jpg").pixelWidth, 32);
  EXPECT_EQ(named(all, "turned.jpg").pixelHeight, 48);
  const auto keys = named(all, "keys.mov");
  EXPECT_EQ(toUnixSeconds(keys.createdAt), noonUTC);
  EXPECT_EQ(keys.location, (Coordinate{48.8584, 2.2945}));
  EXPECT_EQ(keys.durationSeconds, 2.5);
  EXPECT_EQ(toUnixSeconds(named(all, "header.mov").createdAt), noonUTC);
}

TEST_F(FolderLibraryTest, EveryMovieOfTheMp4FamilyGetsItsDateDurationAndSize) {
  // exiv2's own guess takes an MP4 not branded "qt  " for an image and reads
  // nothing; every brand must reach the movie reader.
  const double noonUTC = 1714566896.0;
  // One movie per case: its file name, its major brand and its compatible brands.
  struct Case {
    std::string file;
    std::string brand;
    std::vector<std::string> compatible;
  };
  // "named oddly.mov" has a .mov extension but an mp42 brand, so the extension and the contents
  // disagree.
  const std::vector<Case> cases{
      {"quicktime.mov", "qt  ", {}},
      {"camera.mp4", "isom", {"isom", "iso2", "avc1", "mp41"}},
      {"phone.mp4", "mp42", {"mp42", "isom"}},
      {"old phone.3gp", "3gp4", {"3gp4", "isom"}},
      {"itunes.m4v", "M4V ", {"M4V ", "M4A ", "mp42", "isom"}},
      {"named oddly.mov", "mp42", {"mp42"}},
  };
  // Every case gets the same date, duration and track size, so all of them are checked against the
  // same values.
  for (const auto& c : cases) {
    writeMovie(root / c.file, MovieFile{.headerCreated = noonUTC, .durationSeconds = 4.5, .brand = c.brand,
                                        .compatibleBrands = c.compatible, .trackWidth = 1920, .trackHeight = 1080});
  }
  const auto all = records();
  for (const auto& c : cases) {
    const auto r = named(all, c.file);
    EXPECT_EQ(r.kind, AssetKind::video) << c.file;
    EXPECT_EQ(toUnixSeconds(r.createdAt), noonUTC) << c.file;
    EXPECT_EQ(r.durationSeconds, 4.5) << c.file;
    EXPECT_EQ(r.pixelWidth, 1920) << c.file;
    EXPECT_EQ(r.pixelHeight, 1080) << c.file;
  }
}

// The newest write of any file of the asset: its modification time, or its
// change time when that is newer (a file copied with its time kept, metadata
// rewritten with the time kept).
TEST_F(FolderLibraryTest, TheNewestWriteOfAnyFileOfAnAssetIsItsModificationDate) {
  writeStill(root / "IMG_5.JPG", StillFile{.dateTimeOriginal = "2024:05:01 12:00:00"});
  writeMovie(root / "IMG_5.MOV");
  writeSidecar(root / "IMG_5.JPG.xmp", SidecarFile{.rating = 5});
  setModified(root / "IMG_5.JPG", 1700000000.0);
  // The asset's date is expected to follow the newest of the three files, so the MOV's 4000000000
  // wins over 1700000000 and 1700000050.
  setModified(root / "IMG_5.MOV", 4000000000.0);  // a clock in the future
  setModified(root / "IMG_5.JPG.xmp", 1700000050.0);
  const auto before = records().at(0);
  EXPECT_EQ(toUnixSeconds(before.modifiedAt), 4000000000.0);
  // Rating 5 in the sidecar is what makes it a favourite.
  EXPECT_TRUE(before.isFavorite);
  // Marking it no favourite in the sidecar, the time kept, moves the date.
  writeSidecar(root / "IMG_5.JPG.xmp", SidecarFile{.rating = 4});
  // The sidecar's modification time is put back to its old value and the MOV's to 1700000100.
  // Setting the times itself moves the files' change times to the present, which is why the date
  // ends up after 1700000100.
  setModified(root / "IMG_5.JPG.xmp", 1700000050.0);
  setModified(root / "IMG_5.MOV", 1700000100.0);
  library->rescan();
  const auto after = records().at(0);
  EXPECT_NE(after.modifiedAt, before.modifiedAt);
  EXPECT_GT(toUnixSeconds(after.modifiedAt), 1700000100.0) << "the change times are newer";
  EXPECT_FALSE(after.isFavorite);
  // After a restart the date comes back unchanged.
  open();  // the same after a restart
  EXPECT_EQ(records().at(0).modifiedAt, after.modifiedAt);
}

TEST_F(FolderLibraryTest, AlbumsAreTheFoldersAndHiddenIsAFolder) {
  writeStill(root / "top.jpg");
  writeStill(root / "Trips/2024 Rome/colosseum.jpg");
  writeStill(root / "Trips/beach.jpg");
  // Assets under the dot folder are hidden, and only Private counts as their album, not the dot
  // folder.
  writeStill(root / ".hidden/Private/secret.jpg");
  // The .thumbnails and @eaDir trees produce no assets, leaving top, colosseum, beach and secret.
  writeStill(root / ".thumbnails/thumb.jpg");
  writeStill(root / "@eaDir/top.jpg/SYNOPHOTO_THUMB_M.jpg");
  const auto all = records();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(named(all, "top.jpg").albums.empty());
  EXPECT_EQ(named(all, "colosseum.jpg").albums, (std::vector<std::string>{"Trips", "2024 Rome"}));
  EXPECT_EQ(named(all, "beach.jpg").albums, (std::vector<std::string>{"Trips"}));
  const auto secret = named(all, "secret.jpg");
  EXPECT_TRUE(secret.isHidden);
  EXPECT_EQ(secret.albums, (std::vector<std::string>{"Private"}));
  EXPECT_FALSE(named(all, "beach.jpg").isHidden);
  // Hidden assets are left out unless asked for.
  EXPECT_EQ(library->fetchAssets(FetchOptions{}).count(), 3u);
}

TEST_F(FolderLibraryTest, RatingFiveIsAFavouriteAndSidecarsComeFirst) {
  writeStill(root / "five.jpg", StillFile{.rating = 5});
  writeStill(root / "four.jpg", StillFile{.rating = 4});
  writeStill(root / "raised.jpg", StillFile{.rating = 3});
  writeSidecar(root / "raised.jpg.xmp", SidecarFile{.rating = 5});
  writeStill(root / "lowered.jpg", StillFile{.rating = 5});
  // A base-name sidecar (lowered.xmp) with rating 1 overrides the embedded 5; raised.jpg.xmp
  // raises 3 to 5.
  writeSidecar(root / "lowered.xmp", SidecarFile{.rating = 1});
  const auto all = records();
  EXPECT_TRUE(named(all, "five.jpg").isFavorite);
  EXPECT_FALSE(named(all, "four.jpg").isFavorite);
  EXPECT_TRUE(named(all, "raised.jpg").isFavorite);
  EXPECT_FALSE(named(all, "lowered.jpg").isFavorite);
}

TEST_F(FolderLibraryTest, TitlesCaptionsAndKeywordsFromEveryPlace) {
  writeStill(root / "xmp.jpg", StillFile{.title = "XMP title", .caption = "XMP caption", .keywords = {"a", "b"}});
  writeStill(root / "iptc.jpg", StillFile{.iptcTitle = "IPTC title", .iptcCaption = "IPTC caption", .iptcKeywords = {"x", "y"}});
  // The XMP title beats the IPTC one, but IPTC keywords are still used when there are no XMP
  // keywords.
  writeStill(root / "both.jpg", StillFile{.title = "XMP wins", .iptcTitle = "IPTC loses", .iptcKeywords = {"iptc"}});
  writeStill(root / "darktable.jpg", StillFile{.title = "embedded", .keywords = {"embedded"}});
  // The sidecar's title and keywords replace the embedded ones entirely, not merged.
  writeSidecar(root / "darktable.jpg.xmp", SidecarFile{.title = "from darktable", .keywords = {"dt1", "dt2"}});
  writeStill(root / "digikam.jpg");
  writeSidecar(root / "digikam.xmp", SidecarFile{.caption = "from digiKam", .keywords = {"dk"}});
  writeStill(root / "nothing.jpg");

  const auto all = records();
  auto texts = [&](const std::string& name) {
    const auto t = library->textsOf({named(all, name).id.raw.substr(0, 36)});
    // .value() throws if the texts are absent, so every known asset, even one without any text,
    // must yield a value.
    return t.at(0).value();
  };
  EXPECT_EQ(texts("xmp.jpg").title, "XMP title");
  EXPECT_EQ(texts("xmp.jpg").caption, "XMP caption");
  EXPECT_EQ(texts("xmp.jpg").keywords, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts("iptc.jpg").title, "IPTC title");
  EXPECT_EQ(texts("iptc.jpg").caption, "IPTC caption");
  EXPECT_EQ(texts("iptc.jpg").keywords, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(texts("both.jpg").title, "XMP wins");
  EXPECT_EQ(texts("both.jpg").keywords, (std::vector<std::string>{"iptc"}));
  EXPECT_EQ(texts("darktable.jpg").title, "from darktable");
  EXPECT_EQ(texts("darktable.jpg").keywords, (std::vector<std::string>{"dt1", "dt2"}));
  EXPECT_EQ(texts("digikam.jpg").caption, "from digiKam");
  EXPECT_EQ(texts("digikam.jpg").keywords, (std::vector<std::string>{"dk"}));
  EXPECT_FALSE(texts("nothing.jpg").title.has_value());
  EXPECT_TRUE(texts("nothing.jpg").keywords.empty());
  // An identifier with no asset gives no value at all, unlike nothing.jpg, which gives empty
  // texts.
  EXPECT_FALSE(library->textsOf({"00000000-0000-4000-8000-000000000000"}).at(0).has_value());
}

TEST_F(FolderLibraryTest, NamesAndTextsThatAreNotUTF8ArriveAsUTF8) {
  // Byte strings that are not valid UTF-8, used for both a folder name and a file name.
  const std::string folderName = "Caf\xE9";        // Latin-1, from an old disk
  const std::string fileName = "Stra\xDF" "e.jpg";  // Latin-1
  writeStill(root / folderName / fileName,
             StillFile{.iptcTitle = "M\xFChle", .iptcKeywords = {"Gr\xFC\xDF" "e", "caf\xC3\xA9"}});
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  const auto& r = all[0];
  // Each one-byte Latin-1 character becomes a two-byte UTF-8 sequence in the name and the album.
  EXPECT_EQ(r.originalFilename, "Stra\xC3\x9F" "e.jpg");
  EXPECT_EQ(r.albums, std::vector<std::string>{"Caf\xC3\xA9"});
  const auto texts = library->textsOf({r.id.raw.substr(0, 36)}).at(0).value();
  EXPECT_EQ(texts.title, "M\xC3\xBChle");
  // The second keyword is already UTF-8 and must come through unchanged, not converted a second
  // time.
  EXPECT_EQ(texts.keywords, (std::vector<std::string>{"Gr\xC3\xBC\xC3\x9F" "e", "caf\xC3\xA9"}));
  for (const auto& k : texts.keywords) EXPECT_TRUE(isValidUTF8(k));
  // The file is still read under its own bytes.
  const auto resources = resourcesOf(r.id);
  // The converted names are only for display; the file is still opened under its original bytes.
  EXPECT_EQ(drain(source->data(resources.at(0), false)).bytes, readBytes(root / folderName / fileName));
}

TEST_F(FolderLibraryTest, UnchangedFilesAreNeverOpenedAgain) {
  for (int i = 0; i < 20; ++i) writeStill(root / ("IMG_" + std::to_string(i) + ".JPG"));
  writeMovie(root / "IMG_0.MOV");
  writeSidecar(root / "IMG_1.JPG.xmp", SidecarFile{.title = "t"});
  writeText(root / "IMG_2.AAE", "<plist/>");
  open();
  const auto first = library->rescan();
  // 22 = 20 JPEGs + the MOV + the sidecar; the .AAE is listed but never opened.
  EXPECT_EQ(first->statistics.filesRead, 22u) << "photos, the movie and the sidecar; .AAE files are not read";
  const auto second = library->rescan();
  EXPECT_EQ(second->statistics.filesRead, 0u);
  // Compares pointers: an unchanged folder returns the very same content object.
  EXPECT_EQ(second->content, first->content) << "nothing changed: nothing is built again";
  open();  // a restart: the cache comes from its file
  const auto restarted = library->rescan();
  EXPECT_EQ(restarted->statistics.filesRead, 0u);
  // 23 files (20 JPEGs, MOV, sidecar, AAE) but 20 assets, because the MOV, sidecar and AAE attach
  // to JPEG assets.
  EXPECT_EQ(restarted->statistics.files, 23u);
  EXPECT_EQ(restarted->content->assets->size(), 20u);

  writeStill(root / "IMG_3.JPG", StillFile{.title = "changed"});
  // Even with an older modification time set, the rewritten file must be read again.
  setModified(root / "IMG_3.JPG", 1700000000.0);
  writeStill(root / "IMG_99.JPG");
  const auto changed = library->rescan();
  // 2 = the rewritten IMG_3 + the new IMG_99, which also adds a 21st asset.
  EXPECT_EQ(changed->statistics.filesRead, 2u);
  EXPECT_EQ(changed->content->assets->size(), 21u);
  // A rename reads no file, yet the content is rebuilt because a name changed.
  fs::rename(root / "IMG_5.JPG", root / "IMG_5b.JPG");  // the same file under another name
  const auto renamed = library->rescan();
  EXPECT_EQ(renamed->statistics.filesRead, 0u);
  EXPECT_NE(renamed->content, changed->content);
  EXPECT_EQ(library->rescan()->statistics.filesRead, 0u);
}

// 4096 bytes of 'x' are not a usable cache: the scan still works, the problem is logged, and a new
// cache is written.
TEST_F(FolderLibraryTest, ABrokenCacheFileIsStartedAfresh) {
  writeStill(root / "IMG_1.JPG");
  fs::create_directories(cacheFile.parent_path());
  writeText(cacheFile, std::string(4096, 'x'));
  open();
  EXPECT_EQ(records().size(), 1u);
  EXPECT_TRUE(log->contains("photo folder cache could not be used"));
  open();
  // The cache written after the broken one is read back, so nothing needs opening.
  EXPECT_EQ(library->rescan()->statistics.filesRead, 0u) << "the new cache file works";
}

TEST_F(FolderLibraryTest, AnotherFolderEmptiesTheCache) {
  writeStill(root / "IMG_1.JPG");
  open();
  library->rescan();
  const auto other = root.parent_path() / "Other";
  writeStill(other / "IMG_1.JPG");
  // With another folder the cache is not reused, so IMG_1.JPG is read again despite having the
  // same relative path.
  folder->set(other);
  open();
  EXPECT_EQ(library->rescan()->statistics.filesRead, 1u);
}

TEST_F(FolderLibraryTest, DataIsStreamedInChunksAndCanBeCancelled) {
  StillFile big;
  // About 50 kB in 4096-byte chunks gives at least 13 chunks, comfortably above the 10 checked.
  big.caption = std::string(50'000, 'c');  // a file of about 50 kB
  writeStill(root / "IMG_1.JPG", big);
  const auto all = records();
  const auto resources = resourcesOf(all.at(0).id);
  const auto d = drain(source->data(resources.at(0), false));
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.bytes, readBytes(root / "IMG_1.JPG"));
  EXPECT_GT(d.chunks, 10) << "4 kB chunks";

  auto stream = source->data(resources.at(0), false);
  // Only the first chunk is awaited; it must be exactly one full 4096-byte chunk.
  auto first = loop.run([stream]() -> Async<std::size_t> { co_return (co_await stream.next())->size(); });
  EXPECT_EQ(first, 4096u);
  stream.cancel();
  // Waits until the library has let go of the cancelled request.
  loop.runUntil([&] { return library->openDataRequests() == 0; });
}

TEST_F(FolderLibraryTest, FilesThatWentAwayFailTheirRequests) {
  writeStill(root / "IMG_1.JPG");
  writeMovie(root / "IMG_1.MOV");
  const auto all = records();
  const auto resources = resourcesOf(all.at(0).id);
  fs::remove(root / "IMG_1.MOV");
  // Resource 1 is the MOV, removed after listing; its request fails with the folder error wrapping
  // POSIX error 2.
  const auto e = zovarError(drain(source->data(resources.at(1), true)).error);
  EXPECT_EQ(e.text(),
            "PhotoFolderErrorDomain 1: the file is no longer in the photo folder (underlying POSIXErrorDomain 2: No such file "
            "or directory)");
  fs::remove(root / "IMG_1.JPG");
  // With the primary JPEG gone as well, the asset itself is gone, so listing its resources throws.
  try {
    resourcesOf(all.at(0).id);
    FAIL() << "the asset is gone";
  } catch (const ZovarIviduvaError& gone) {
    EXPECT_EQ(gone.text(), "asset is no longer in the Photos library");
  }
  // A forged reference never leaves the library folder.
  LibraryResource outside;
  // A reference that climbs out of the library folder with "..".
  outside.reference = "../support/" + std::string(MetadataCache::fileName);
  std::exception_ptr failure;
  bool done = false;
  // Any bytes handed out fail the test; the completion handler records the failure and ends the
  // wait.
  library->requestData(outside, {}, [](std::vector<std::uint8_t>) { ADD_FAILURE() << "no bytes"; },
                       [&](std::exception_ptr e) {
                         failure = e;
                         done = true;
                       });
  loop.runUntil([&] { return done; });
  EXPECT_TRUE(failure);
}

TEST_F(FolderLibraryTest, Authorization) {
  open();
  // No folder chosen means notDetermined and an empty library.
  folder->set(std::nullopt);
  EXPECT_EQ(library->authorizationStatus(), LibraryAuthorizationStatus::notDetermined);
  EXPECT_TRUE(records().empty());
  // A missing folder and a path that is a plain file are both denied.
  folder->set(root / "missing");
  EXPECT_EQ(library->authorizationStatus(), LibraryAuthorizationStatus::denied);
  writeText(root / "a-file", "x");
  folder->set(root / "a-file");
  EXPECT_EQ(library->authorizationStatus(), LibraryAuthorizationStatus::denied);

  // A request lets the user choose the folder.
  folder->set(std::nullopt);
  // The answer the folder request will give when asked.
  folder->setAnswer(root);
  writeStill(root / "IMG_1.JPG");
  auto s = source;
  EXPECT_EQ(loop.run([s]() -> Async<PhotoAuthorization> { co_return co_await s->requestAuthorization(); }),
            PhotoAuthorization::authorized);
  EXPECT_EQ(folder->requests(), 1);
  EXPECT_EQ(records().size(), 1u);
  // Once decided, a request does not ask again.
  loop.run([s]() -> Async<PhotoAuthorization> { co_return co_await s->requestAuthorization(); });
  EXPECT_EQ(folder->requests(), 1);
  // A declined choice leaves it undetermined.
  folder->set(std::nullopt);
  folder->setAnswer(std::nullopt);
  EXPECT_EQ(loop.run([s]() -> Async<PhotoAuthorization> { co_return co_await s->requestAuthorization(); }),
            PhotoAuthorization::notDetermined);
}

}  // namespace
}  // namespace kv
