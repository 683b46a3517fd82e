/*
 * Looks up the current user's password entry and returns the part of its GECOS field before the
 * first comma, or an empty string when the lookup fails or the field is null.
 */
#include "platform/linux/ui/AccountName.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kv {

std::string accountFullName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, so a 16384-byte buffer is used instead.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_gecos) {
    return {};
  }
  std::string gecos = found->pw_gecos;
  // "Full Name,Room,Work phone,Home phone,Other"
  if (auto comma = gecos.find(','); comma != std::string::npos) gecos.resize(comma);
  return gecos;
}

}  // namespace kv
