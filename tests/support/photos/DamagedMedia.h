#pragma once
// Small media files of every kind the folder library reads metadata from,
// built byte by byte: intact, and damaged the ways files on real disks are
// (cut short, a length field of zero, a length beyond the file, random bytes
// behind the format's signature). Plus two files that break exiv2 0.27
// itself: an MKV on which it aborts (an assertion) and an AVI on which it
// spins for ever.
//
// The test of damaged media and the metadata fuzzer's seeds both use these.
#include <cstdint>
#include <string>
#include <vector>

namespace kv::test {

struct MediaSample {
  std::string name;   // a file name: "<format>-<damage>.<extension>", stems all distinct
  std::string bytes;
};

// The formats: jpeg, tiff, dng, heic, mov, mp4, mkv, avi, xmp. The intact
// samples carry a date (2024-05-01 12:34:56 UTC where the format has one),
// a pixel size of 48 × 32 or 1920 × 1080 (videos) and a duration of 4.5 s
// (videos) or, for the XMP sidecar, a title.
std::vector<MediaSample> intactMedia();

// Every format with every damage that applies to it.
std::vector<MediaSample> damagedMedia();

// exiv2 0.27.6 aborts on this MKV (its EBML header's size is a zero byte).
MediaSample exiv2AbortingMkv();
// exiv2 0.27.6 loops on this AVI (a LIST chunk of size 0) until killed.
MediaSample exiv2SpinningAvi();

}  // namespace kv::test
