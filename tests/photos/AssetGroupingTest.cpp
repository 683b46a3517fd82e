// How the files of one folder become assets: a table of folders, each with
// the assets it must give (their files with the library's resource types,
// and their sidecars).
#include <gtest/gtest.h>

#include <map>

#include "platform/linux/photos/AssetGrouping.h"

namespace kv {
namespace {

using T = LibraryResourceType;

// Holds a file's name and an optional content identifier. The constructor is not explicit, so the
// case table can write a file as {"IMG_1.HEIC"} or as {"IMG_1.JPG", "A"}.
struct File {
  File(const char* n, std::optional<std::string> i = std::nullopt) : name(n), id(std::move(i)) {}
  std::string name;
  std::optional<std::string> id;  // content identifier
};

// An asset as "IMG_1.JPG:photo IMG_1.MOV:pairedVideo | IMG_1.JPG.xmp".
std::string describe(const std::vector<File>& files, const GroupedAsset& a) {
  // Gives each library resource type the word the expected strings use. names.at throws for a type
  // missing here, so an unexpected type fails the test loudly instead of printing an empty word.
  static const std::map<T, std::string> names{
      {T::photo, "photo"},          {T::video, "video"},
      {T::alternatePhoto, "raw"},   {T::fullSizePhoto, "edited"},
      {T::fullSizeVideo, "editedVideo"}, {T::adjustmentData, "adjustment"},
      {T::pairedVideo, "pairedVideo"}, {T::fullSizePairedVideo, "editedPairedVideo"},
  };
  std::string out;
  // The resource indices are positions in the sorted vector that group() passes in, so
  // files[index] is the file groupFolder was given at that position.
  for (const auto& [index, type] : a.resources) {
    if (!out.empty()) out += ' ';
    out += files[index].name + ":" + names.at(type);
  }
  // Sidecars follow a " |" only when there are any, so an asset without sidecars ends with its
  // last resource or with " (live)".
  if (!a.sidecars.empty()) {
    out += " |";
    for (const auto s : a.sidecars) out += " " + files[s].name;
  }
  if (a.isLivePhoto) out += " (live)";
  return out;
}

std::vector<std::string> group(std::vector<File> files) {
  // Sorting comes before building the input so that groupFolder's indices and describe's lookups
  // refer to the same order. It also makes the result independent of the table order; in the
  // IMG_15 case, IMG_15.HEIC sorts before IMG_15.JPG, and the expected video goes to the HEIC.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  std::vector<GroupingFile> input;
  for (const auto& f : files) {
    // The kind comes from the name alone. The content identifier stays empty unless the case gives
    // one.
    GroupingFile g{f.name, mediaFileKind(f.name), std::nullopt};
    if (f.id) g.contentIdentifier = *f.id;
    input.push_back(g);
  }
  std::vector<std::string> out;
  // An asset yields one string, in groupFolder's order. A folder that forms no asset yields an
  // empty vector, as in the lone .AAE case.
  for (const auto& a : groupFolder(input)) out.push_back(describe(files, a));
  return out;
}

TEST(AssetGroupingTest, Folders) {
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> assets;
  };
  const std::vector<Case> cases{
      {"a still and a video of one stem are a Live Photo",
       {{"IMG_1.HEIC"}, {"IMG_1.MOV"}},
       {"IMG_1.HEIC:photo IMG_1.MOV:pairedVideo (live)"}},
      {"extensions in any case",
       {{"IMG_1.jpeg"}, {"IMG_1.Mp4"}},
       {"IMG_1.jpeg:photo IMG_1.Mp4:pairedVideo (live)"}},
      {"the content identifier pairs mismatched names",
       {{"IMG_1234 (1).JPG", "A"}, {"IMG_1234.MOV", "A"}, {"IMG_1234.JPG", "B"}, {"IMG_1234 (1).MOV", "B"}},
       {"IMG_1234 (1).JPG:photo IMG_1234.MOV:pairedVideo (live)", "IMG_1234.JPG:photo IMG_1234 (1).MOV:pairedVideo (live)"}},
      {"different identifiers are different captures despite one stem",
       {{"IMG_2.JPG", "A"}, {"IMG_2.MOV", "B"}},
       {"IMG_2.JPG:photo", "IMG_2.MOV:video"}},
      {"one identifier missing: the stem decides",
       {{"IMG_3.JPG", "A"}, {"IMG_3.MOV"}},
       {"IMG_3.JPG:photo IMG_3.MOV:pairedVideo (live)"}},
      {"RAW and JPEG of one stem",
       {{"DSC_0001.NEF"}, {"DSC_0001.JPG"}},
       {"DSC_0001.JPG:photo DSC_0001.NEF:raw"}},
      {"a lone RAW is a photo", {{"DSC_0002.dng"}}, {"DSC_0002.dng:photo"}},
      {"edited renditions and adjustments of a Live Photo",
       {{"IMG_4.HEIC"}, {"IMG_4.MOV"}, {"IMG_E4.HEIC"}, {"IMG_E4.MOV"}, {"IMG_4.AAE"}, {"IMG_O4.AAE"}},
       {"IMG_4.HEIC:photo IMG_E4.HEIC:edited IMG_4.AAE:adjustment IMG_4.MOV:pairedVideo IMG_E4.MOV:editedPairedVideo (live)"}},
      {"an edited video",
       {{"IMG_5.MOV"}, {"IMG_E5.MOV"}},
       {"IMG_5.MOV:video IMG_E5.MOV:editedVideo"}},
      {"_edited and -edited names",
       {{"trip.jpg"}, {"trip_edited.jpg"}, {"walk.jpg"}, {"walk-EDITED.jpg"}},
       {"trip.jpg:photo trip_edited.jpg:edited", "walk.jpg:photo walk-EDITED.jpg:edited"}},
      {"an edited file with nothing to belong to is kept as its own asset",
       {{"IMG_E6.JPG"}, {"IMG_E7.MOV"}},
       {"IMG_E6.JPG:photo", "IMG_E7.MOV:video"}},
      {"a second edited still of one photo is kept as its own asset",
       {{"IMG_8.JPG"}, {"IMG_E8.HEIC"}, {"IMG_E8.JPG"}},
       {"IMG_8.JPG:photo IMG_E8.HEIC:edited", "IMG_E8.JPG:photo"}},
      {"an edited video beside a still without video is its own asset",
       {{"IMG_9.JPG"}, {"IMG_E9.MOV"}},
       {"IMG_9.JPG:photo", "IMG_E9.MOV:video"}},
      {"an edited rendition found by identifier when no stem matches",
       {{"IMG_10 (1).HEIC", "C"}, {"IMG_10 (1).MOV", "C"}, {"IMG_E99.HEIC", "C"}},
       {"IMG_10 (1).HEIC:photo IMG_E99.HEIC:edited IMG_10 (1).MOV:pairedVideo (live)"}},
      {"an .AAE alone is nothing", {{"IMG_11.AAE"}}, {}},
      {"sidecars are never assets and belong to their file",
       {{"IMG_12.JPG"}, {"IMG_12.JPG.xmp"}, {"IMG_12.xmp"}, {"IMG_12.NEF"}, {"IMG_12.NEF.xmp"}, {"other.xmp"}},
       {"IMG_12.JPG:photo IMG_12.NEF:raw | IMG_12.JPG.xmp IMG_12.xmp IMG_12.NEF.xmp"}},
      {"a sidecar in upper case", {{"IMG_13.JPG"}, {"IMG_13.JPG.XMP"}}, {"IMG_13.JPG:photo | IMG_13.JPG.XMP"}},
      {"other files are ignored", {{"notes.txt"}, {"digikam4.db"}, {"IMG_14.PNG"}}, {"IMG_14.PNG:photo"}},
      {"two stills of one stem are two photos; the video goes to the first",
       {{"IMG_15.HEIC"}, {"IMG_15.JPG"}, {"IMG_15.MOV"}},
       {"IMG_15.HEIC:photo IMG_15.MOV:pairedVideo (live)", "IMG_15.JPG:photo"}},
  };
  // Whole vectors are compared, so the number and order of the assets both count. The case name
  // labels any failure.
  for (const auto& c : cases) EXPECT_EQ(group(c.files), c.assets) << c.name;
}

}  // namespace
}  // namespace kv
