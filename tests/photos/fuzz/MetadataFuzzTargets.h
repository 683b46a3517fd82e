#pragma once
// What the metadata fuzzer checks, in this process: the metadata reading
// that is ours (the Apple maker note, the QuickTime metadata keys, capture
// dates and places, the repair of texts), the messages of the metadata
// reader helper, and the reader pool facing a helper double that writes the
// input and dies. The first byte of an input picks the target; the rest is
// its input.
//
// exiv2 itself is not fuzzed here: its assertions abort on damaged files,
// which is why the application reads through the helper.
//
// Used by the libFuzzer entry (MetadataFuzzer.cpp) and by the unit test
// that replays the seeds and the inputs kept from fuzzing runs. Not
// thread-safe.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv::test {

// The first promise the input broke, if any.
std::optional<std::string> runMetadataFuzzInput(std::span<const std::uint8_t> input);

// Inputs for every target: the damaged media of the tests, a movie with
// metadata keys, a maker note, dates and places, the helper's messages.
std::vector<std::string> metadataFuzzSeeds();

}  // namespace kv::test
