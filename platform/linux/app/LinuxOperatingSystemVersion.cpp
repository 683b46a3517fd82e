// The operating system line on Linux: the distribution from os-release, the
// kernel from uname.
#include <sys/utsname.h>

#include <fstream>
#include <iterator>

#include "app/log/OperatingSystemVersion.h"

namespace kv {

OperatingSystemVersion currentOperatingSystemVersion() {
  std::string osRelease;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    osRelease.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    break;
  }
  utsname names{};
  if (::uname(&names) != 0) return {"Linux", osVersionText(osReleaseName(osRelease), "unknown", "unknown")};
  return {names.sysname, osVersionText(osReleaseName(osRelease), names.release, names.machine)};
}

}  // namespace kv
