#pragma once
// A sample photo folder of every kind the folder library groups, written with
// the photo-folder builder: plain photos, Live Photos (still and movie with
// one content identifier), RAW + JPEG pairs, edited photos with their
// adjustment data, edited Live Photos, lone videos and photos described by an
// .xmp sidecar. Every asset has a capture date with its offset, a place, a
// title and keywords; the assets are spread over a few album folders.
//
// The same count always gives the same files (names, metadata and bytes), so
// a second run over an existing folder changes nothing but modification
// times.
#include <cstddef>
#include <filesystem>

namespace kv::test {

struct SampleLibrarySummary {
  std::size_t assets = 0;
  std::size_t files = 0;
  std::size_t photos = 0;
  std::size_t livePhotos = 0;
  std::size_t rawPairs = 0;
  std::size_t edited = 0;
  std::size_t videos = 0;
  std::size_t withSidecar = 0;
};

SampleLibrarySummary writeSampleLibrary(const std::filesystem::path& folder, std::size_t assets);

}  // namespace kv::test
