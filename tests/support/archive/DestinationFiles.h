#pragma once
// Short file operations on a destination for the tests' own set-up and
// checks, through the DestinationFileSystem calls only, so that a test reads
// the same against every implementation. Blocking; run on the test's thread.
#include <string>
#include <string_view>
#include <vector>

#include "archive/DestinationFileSystem.h"
#include "archive/PhotoSource.h"

namespace kv::test {

std::string readText(DestinationFileSystem& destination, const std::string& path);
// Writes `content` as the file `path` (replacing a file there), making the
// folders on its way.
void writeText(DestinationFileSystem& destination, const std::string& path, std::string_view content);
void writeBytes(DestinationFileSystem& destination, const std::string& path, const ByteChunk& content);
bool exists(DestinationFileSystem& destination, const std::string& path);
// Every file below `folder` ("" for all), sorted.
std::vector<std::string> allFiles(DestinationFileSystem& destination, const std::string& folder = "");
// Every file whose name ends in ".partial".
std::vector<std::string> partialFiles(DestinationFileSystem& destination);

}  // namespace kv::test
