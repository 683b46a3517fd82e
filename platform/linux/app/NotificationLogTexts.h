#pragma once
// Lines the desktop notification adapter writes to the "notifications" log.
#include <string_view>

namespace kv::NotificationLogTexts {

// Said once when no notification service answers; the argument is why.
inline constexpr std::string_view serviceMissing =
    "no notification service answers on the session bus, so notifications are not shown: {}";

}  // namespace kv::NotificationLogTexts
