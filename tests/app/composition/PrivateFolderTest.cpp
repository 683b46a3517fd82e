// The application's folders are closed to other users, also what an earlier
// version left open; links are not followed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/composition/PrivateFolder.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::all); }

TEST(PrivateFolder, ClosesTheFolderAndEverythingBelowIt) {
  const fs::path root = fs::temp_directory_path() / ("kelvane-private-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path folder = root / "Kelvane";
  const fs::path outside = root / "shared.txt";
  fs::create_directories(folder / "Logs");
  std::ofstream(folder / "catalog.sqlite") << "rows";
  std::ofstream(folder / "Logs" / "Kelvane.log") << "lines";
  std::ofstream(outside) << "not ours";
  fs::create_symlink(outside, folder / "link");
  const std::pair<fs::path, unsigned> before[] = {
      {folder, 0755}, {folder / "Logs", 0750}, {folder / "catalog.sqlite", 0644},
      {folder / "Logs" / "Kelvane.log", 0640}, {outside, 0644}};
  for (const auto& [path, mode] : before) fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);

  EXPECT_TRUE(makePrivateFolder(folder).empty());
  const std::pair<fs::path, unsigned> after[] = {
      {folder, 0700}, {folder / "Logs", 0700}, {folder / "catalog.sqlite", 0600},
      {folder / "Logs" / "Kelvane.log", 0600}, {outside, 0644}};
  for (const auto& [path, mode] : after) EXPECT_EQ(modeOf(path), mode) << path;

  // A folder that is not there yet is made private.
  const fs::path fresh = root / "config" / "Kelvane";
  EXPECT_TRUE(makePrivateFolder(fresh).empty());
  EXPECT_EQ(modeOf(fresh), 0700u);

  // One that cannot be made says so.
  std::ofstream(root / "a-file") << "x";
  EXPECT_EQ(makePrivateFolder(root / "a-file" / "Kelvane").size(), 1u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kv::test
