#pragma once
// The login item's state as the application sees it.
#include "core/StoredString.h"

namespace kv {

enum class LoginItemStatus {
  enabled,           // the application opens at login
  notFound,          // the platform knows no such item, or cannot read it
  requiresApproval,  // registered, waiting for the user's approval
  notRegistered,     // the application does not open at login
};

template <>
struct StoredStrings<LoginItemStatus> {
  static constexpr std::array<std::pair<LoginItemStatus, std::string_view>, 4> table{{
      {LoginItemStatus::enabled, "enabled"},
      {LoginItemStatus::notFound, "notFound"},
      {LoginItemStatus::requiresApproval, "requiresApproval"},
      {LoginItemStatus::notRegistered, "notRegistered"},
  }};
};

}  // namespace kv
