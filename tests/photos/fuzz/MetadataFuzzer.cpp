// libFuzzer entry for the metadata reading (MetadataFuzzTargets.h); built
// and run by tests/photos/fuzz/run-fuzzer.sh (clang,
// -fsanitize=fuzzer,address,undefined). A broken promise aborts. With
// KELVANE_FUZZ_SEEDS set, the seeds are written into that folder first.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/photos/fuzz/MetadataFuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("KELVANE_FUZZ_SEEDS")) {
    std::size_t n = 0;
    for (const auto& seed : kv::test::metadataFuzzSeeds()) {
      std::ofstream(std::filesystem::path(folder) / ("seed-" + std::to_string(n++)), std::ios::binary) << seed;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto broken = kv::test::runMetadataFuzzInput({data, size})) {
    std::fprintf(stderr, "broken promise: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
