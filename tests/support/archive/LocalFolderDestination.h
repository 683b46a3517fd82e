#pragma once
// Destinations for the tests as local folders (LocalFolderFileSystem), each
// a fresh folder below /dev/shm when there is one (thousands of small files
// are written per test), else the system temporary folder; removed when the
// last reference to the file system goes.
#include <filesystem>

#include "platform/linux/archive/LocalFolderFileSystem.h"
#include "tests/support/archive/DestinationFactory.h"

namespace kv::test {

DestinationFactory localFolderFactory(LocalFolderFileSystem::Options options = {},
                                      std::string name = "LocalFolder");

// A fresh temporary folder (the caller removes it).
std::filesystem::path makeTemporaryFolder(const std::string& prefix);

}  // namespace kv::test
