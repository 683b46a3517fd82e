#pragma once
// Texts the desktop shows for Kelvane outside its own windows: the names and
// comments of its desktop entries and the label of a notification's action.
#include <string_view>

namespace kv::DesktopTexts {

inline constexpr std::string_view applicationName = "Kelvane";
inline constexpr std::string_view applicationComment = "Keeps a verified copy of your photos on your Synology";
// The entry that only takes sign-in links back to the application.
inline constexpr std::string_view linkHandlerName = "Kelvane sign-in";
// The action of a click on a notification.
inline constexpr std::string_view openAction = "Open Kelvane";

}  // namespace kv::DesktopTexts
