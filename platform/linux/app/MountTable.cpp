/*
 * Reads this process's mount table and forces unmounts, each with one libc call; a failure gives
 * an empty list or the system's error text.
 */
#include "platform/linux/app/MountTable.h"

#include <mntent.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

std::vector<std::filesystem::path> currentMountPoints() {
  std::vector<std::filesystem::path> points;
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (!table) return points;
  mntent entry{};
  // getmntent_r keeps each entry's strings in this buffer and reuses it for the next line, so
  // mnt_dir is copied into a path before the loop reads on.
  char buffer[4096];
  while (::getmntent_r(table, &entry, buffer, sizeof buffer)) points.emplace_back(entry.mnt_dir);
  ::endmntent(table);
  return points;
}

std::optional<std::string> forceUnmount(const std::filesystem::path& mountPoint) {
  if (::umount2(mountPoint.c_str(), MNT_FORCE) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

}  // namespace kv
