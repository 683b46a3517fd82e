#pragma once
// Names of systemd-logind's manager object on the system bus.
#include <chrono>

#include "platform/linux/core/DBusConnection.h"

namespace kv::logind {

inline constexpr const char* service = "org.freedesktop.login1";
inline constexpr const char* path = "/org/freedesktop/login1";
inline constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
inline constexpr std::chrono::milliseconds callLimit{5000};

inline DBusMethod manager(const char* member) { return {service, path, managerInterface, member}; }

}  // namespace kv::logind
