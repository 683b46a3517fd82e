#pragma once
// How the files of one folder form assets.
//
// - A still and a video that carry the same content identifier are a Live
//   Photo, whatever their names ("IMG_1234 (1).JPG" beside "IMG_1234.MOV").
// - Otherwise a still and a video of the same stem are a Live Photo, unless
//   both carry identifiers and these differ (two different captures).
// - A RAW file beside a still of the same stem is that photo's RAW
//   alternate; a RAW alone is a photo of its own.
// - "IMG_E1234.*" and "*_edited.*" / "*-edited.*" are the full-size edited
//   rendition of the asset with the base stem ("IMG_1234", "*"): a still for
//   a photo, a video for a video or for a Live Photo's video; found by the
//   content identifier when no stem matches. An edited file with no asset to
//   belong to (or a second one of the same kind) is an asset of its own.
// - "IMG_1234.AAE" and "IMG_O1234.AAE" are the adjustment data of the asset
//   with stem "IMG_1234"; an .AAE with no such asset is ignored.
// - Lone videos are videos; every other still is a photo of its own.
// - ".xmp" files are never assets: "IMG_1.JPG.xmp" describes the asset that
//   holds "IMG_1.JPG", "IMG_1.xmp" the asset whose primary file has stem
//   "IMG_1"; the first listed sidecar of an asset takes precedence (the
//   primary file's own first).
// Stems are compared exactly, extensions in any case.
//
// Pure and thread-safe.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photos/LibraryResource.h"
#include "platform/linux/photos/MediaFileKind.h"

namespace kv {

struct GroupingFile {
  std::string_view name;
  MediaFileKind kind = MediaFileKind::other;
  std::optional<std::string_view> contentIdentifier;
};

struct GroupedAsset {
  // Indices into the folder's files; resources in the order the library
  // lists them (the primary first).
  std::vector<std::pair<std::size_t, LibraryResourceType>> resources;
  std::vector<std::size_t> sidecars;  // in order of precedence
  bool isVideo = false;
  bool isLivePhoto = false;

  std::size_t primary() const { return resources.front().first; }
};

// `files` are the folder's files in name order; the assets come in the order
// of their primary files.
std::vector<GroupedAsset> groupFolder(const std::vector<GroupingFile>& files);

}  // namespace kv
