// kelvane-sample-library <folder> [assets=150]
// kelvane-sample-library --sized <folder> <files> [first=0]
// Writes a sample photo folder of every kind, or one of a phone's file sizes
// for the benchmarks (SampleLibrary.h), and prints what it wrote.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "tests/support/photos/sample-library/SampleLibrary.h"

namespace {

// A count from `low` to 100000, or nothing.
std::optional<std::size_t> count(const char* text, long long low) {
  // Base-10 parse.
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  // A nonzero *end rejects trailing text such as "12x"; the bounds reject negatives and counts
  // above 100000.
  if (!end || *end || n < low || n > 100'000) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// Exit code 2 marks a bad command line, as for bad numbers, while 1 is kept for failures during
// writing.
int usage(const char* program) {
  std::fprintf(stderr, "usage: %s <folder> [assets]\n       %s --sized <folder> <files> [first]\n", program,
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--sized") {
    // The command line is the program, --sized, the folder and files, plus an optional first.
    if (argc < 4 || argc > 5) return usage(argv[0]);
    const auto files = count(argv[3], 1);
    // first may be 0, which is also its default; files must be at least 1.
    const auto first = argc == 5 ? count(argv[4], 0) : std::optional<std::size_t>(0);
    if (!files || !first) {
      std::fprintf(stderr, "%s: files and first must be numbers up to 100000\n", argv[0]);
      return 2;
    }
    try {
      const auto s = kv::test::writeSizedLibrary(argv[2], *files, *first);
      // This reports decimal megabytes (millions of bytes).
      std::printf("%zu files (%zu videos), %.1f MB\n", s.files, s.videos, static_cast<double>(s.bytes) / 1e6);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
      return 1;
    }
    return 0;
  }
  // Without --sized: a folder and an optional asset count, defaulting to 150.
  if (argc < 2 || argc > 3) return usage(argv[0]);
  std::size_t assets = 150;
  if (argc == 3) {
    const auto n = count(argv[2], 1);
    if (!n) {
      std::fprintf(stderr, "%s: assets must be a number from 1 to 100000\n", argv[0]);
      return 2;
    }
    assets = *n;
  }
  try {
    const auto s = kv::test::writeSampleLibrary(argv[1], assets);
    std::printf(
        "%zu assets in %zu files: %zu photos, %zu Live Photos, %zu RAW + JPEG pairs, %zu edited, %zu videos, "
        "%zu with a sidecar\n",
        s.assets, s.files, s.photos, s.livePhotos, s.rawPairs, s.edited, s.videos, s.withSidecar);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
