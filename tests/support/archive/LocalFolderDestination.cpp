/*
 * Makes local-folder destinations for the tests. makeTemporaryFolder has mkdtemp replace the
 * XXXXXX in place, creating a new folder below /dev/shm when that is a folder, else below the
 * system temporary folder, and throws when it cannot. Each call of fresh or missingRoot makes its
 * own such folder and a file system rooted at its Photos subfolder, which fresh creates and
 * missingRoot leaves absent.
 */
#include "tests/support/archive/LocalFolderDestination.h"

#include <cstdlib>
#include <stdexcept>

namespace kv::test {

std::filesystem::path makeTemporaryFolder(const std::string& prefix) {
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder in " + base.string());
  return pattern;
}

DestinationFactory localFolderFactory(LocalFolderFileSystem::Options options, std::string name) {
  DestinationFactory factory;
  factory.name = std::move(name);
  auto make = [options](bool withRoot) -> std::shared_ptr<DestinationFileSystem> {
    const std::filesystem::path folder = makeTemporaryFolder("kelvane-destination");
    const std::filesystem::path root = folder / "Photos";
    if (withRoot) std::filesystem::create_directory(root);
    // The deleter frees the file system first, then removes the whole temporary folder; removal
    // errors are ignored, so dropping the last reference never throws.
    return std::shared_ptr<LocalFolderFileSystem>(new LocalFolderFileSystem(root, options),
                                                  [folder](LocalFolderFileSystem* fs) {
                                                    delete fs;
                                                    std::error_code ec;
                                                    std::filesystem::remove_all(folder, ec);
                                                  });
  };
  factory.fresh = [make] { return make(true); };
  factory.missingRoot = [make] { return make(false); };
  return factory;
}

}  // namespace kv::test
