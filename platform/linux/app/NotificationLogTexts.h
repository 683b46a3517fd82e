#pragma once
// Lines the desktop notification adapter writes to the "notifications" log.
#include <string_view>

namespace kv::NotificationLogTexts {

// Said once when no notification service answers; the argument is why.
inline constexpr std::string_view serviceMissing =
    "no notification service answers on the session bus, so notifications are not shown: {}";
// The ids of the notifications shown could not be kept for the next start
// (said once); the argument is why.
inline constexpr std::string_view idsNotSaved = "could not keep the ids of the notifications shown: {}";

}  // namespace kv::NotificationLogTexts
