#pragma once
// One asset as the photo library describes it: the properties the photo
// source maps onto an AssetRecord, with the library's own numbers.
#include <cstdint>
#include <optional>
#include <string>

#include "core/Coordinate.h"
#include "core/Date.h"

namespace kv {

// The library's media type numbers. Other values may arrive.
enum class MediaType : int {
  unknown = 0,
  image = 1,
  video = 2,
  audio = 3,
};

// Media subtype bits.
namespace media_subtype {
inline constexpr std::uint64_t photoPanorama = 1 << 0;
inline constexpr std::uint64_t photoHDR = 1 << 1;
inline constexpr std::uint64_t photoScreenshot = 1 << 2;
inline constexpr std::uint64_t photoLive = 1 << 3;  // a still with a paired video
inline constexpr std::uint64_t photoDepthEffect = 1 << 4;
inline constexpr std::uint64_t videoStreamed = 1 << 16;
inline constexpr std::uint64_t videoHighFrameRate = 1 << 17;
inline constexpr std::uint64_t videoTimelapse = 1 << 18;
}  // namespace media_subtype

struct LibraryAsset {
  std::string localIdentifier;
  MediaType mediaType = MediaType::unknown;
  std::uint64_t mediaSubtypes = 0;
  std::optional<Date> creationDate;
  std::optional<Date> modificationDate;
  bool isFavorite = false;
  bool isHidden = false;
  std::optional<Coordinate> location;
  double duration = 0;  // seconds; 0 for stills
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  std::optional<std::string> burstIdentifier;

  bool operator==(const LibraryAsset&) const = default;
};

}  // namespace kv
