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
#include <cstdint>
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

// A photo folder with files of a phone's sizes, for the benchmarks: `files`
// files numbered from `first`, each one asset: JPEG photos of 0.6-1.4 MB
// (the seed image with its capture date, then bytes after its end marker,
// which readers skip) and, as every 25th file, a QuickTime video of 5-15 MB.
// File n is captured 18 hours after file n - 1, the first on 1 January 2023,
// and lies in the folder of its month ("2023/01"), so that 320 files fill
// about eight month folders, as the archive does on the share. Each file's
// name and bytes depend only on its number: a later call with `first` set to
// the earlier count adds newer files beside the earlier ones.
struct SizedLibrarySummary {
  std::size_t files = 0;
  std::size_t videos = 0;
  std::uint64_t bytes = 0;
};

SizedLibrarySummary writeSizedLibrary(const std::filesystem::path& folder, std::size_t files, std::size_t first = 0);

}  // namespace kv::test
