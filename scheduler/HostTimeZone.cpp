#include "scheduler/HostTimeZone.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace kv {
namespace {

constexpr std::string_view kZoneFolder = "zoneinfo/";

// "/usr/share/zoneinfo/posix/Europe/Berlin" -> "Europe/Berlin"; a name
// without a zoneinfo folder is returned as it is.
std::string zoneNameFromPath(std::string_view path) {
  const auto at = path.rfind(kZoneFolder);
  if (at == std::string_view::npos) return std::string(path);
  std::string_view name = path.substr(at + kZoneFolder.size());
  for (std::string_view variant : {"posix/", "right/"}) {
    if (name.substr(0, variant.size()) == variant) name.remove_prefix(variant.size());
  }
  return std::string(name);
}

}  // namespace

std::string hostTimeZoneName(const char* tz, const std::string& localtime) {
  if (tz) {
    std::string_view value(tz);
    if (value.empty()) return "UTC";  // glibc reads an empty TZ as UTC
    if (value.front() == ':') value.remove_prefix(1);
    if (!value.empty() && value.front() == '/') return zoneNameFromPath(value);
    return std::string(value);
  }
  std::error_code error;
  const auto target = std::filesystem::canonical(localtime, error);
  if (error) return {};
  const std::string path = target.string();
  if (path.find(kZoneFolder) == std::string::npos) return {};
  return zoneNameFromPath(path);
}

std::unique_ptr<icu::TimeZone> currentHostTimeZone() {
  const char* tz = getenv("TZ");
  const std::string name = hostTimeZoneName(tz, "/etc/localtime");

  // The zone built for the last name, copied while the name stays the same.
  static std::mutex mu;
  static std::string lastName;
  static std::unique_ptr<icu::TimeZone> lastZone;
  std::lock_guard lk(mu);
  if (lastZone && name == lastName) return std::unique_ptr<icu::TimeZone>(lastZone->clone());

  std::unique_ptr<icu::TimeZone> zone;
  if (!name.empty()) {
    zone.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    if (*zone == icu::TimeZone::getUnknown()) zone.reset();
  }
  // ICU reads TZ and /etc/localtime itself too (and can match a copied
  // zone file); its lookup keeps process-wide buffers, hence under the lock.
  if (!zone) zone.reset(icu::TimeZone::detectHostTimeZone());
  lastName = name;
  lastZone.reset(zone->clone());
  return zone;
}

}  // namespace kv
