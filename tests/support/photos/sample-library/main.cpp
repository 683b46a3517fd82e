// kelvane-sample-library <folder> [assets=150]
// Writes a sample photo folder (SampleLibrary.h) and prints what it wrote.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/support/photos/sample-library/SampleLibrary.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <folder> [assets]\n", argv[0]);
    return 2;
  }
  std::size_t assets = 150;
  if (argc == 3) {
    char* end = nullptr;
    const long long n = std::strtoll(argv[2], &end, 10);
    if (!end || *end || n < 1 || n > 100'000) {
      std::fprintf(stderr, "%s: assets must be a number from 1 to 100000\n", argv[0]);
      return 2;
    }
    assets = static_cast<std::size_t>(n);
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
