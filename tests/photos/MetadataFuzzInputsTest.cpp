// The metadata fuzzer's seeds (the damaged media among them) and the inputs
// kept from its runs (tests/photos/testdata/fuzz), replayed in every build:
// each keeps every promise the fuzzer checks (MetadataFuzzTargets.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/photos/fuzz/MetadataFuzzTargets.h"

namespace kv {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(MetadataFuzzInputsTest, SeedsAndKeptInputsKeepEveryPromise) {
  std::vector<std::pair<std::string, std::string>> inputs;
  std::size_t n = 0;
  for (auto& seed : test::metadataFuzzSeeds()) inputs.emplace_back("seed " + std::to_string(n++), std::move(seed));
  const std::filesystem::path kept = std::filesystem::path(KELVANE_PHOTOS_TESTDATA) / "fuzz";
  if (std::filesystem::exists(kept)) {
    for (const auto& entry : std::filesystem::directory_iterator(kept)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      inputs.emplace_back(entry.path().filename().string(), content.str());
    }
  }
  ASSERT_GT(inputs.size(), 40u);
  for (const auto& [name, input] : inputs) EXPECT_EQ(test::runMetadataFuzzInput(bytesOf(input)), std::nullopt) << name;
}

}  // namespace
}  // namespace kv
