#pragma once
// Whether the application opens at login. The application model reads and
// changes it on the interface thread; it stores nothing about it itself.
//
// `status` is read fresh from the platform on every call. `setEnabled(true)`
// registers the application; it fails with the platform's error, or with
// LoginItemError::requiresApproval when the platform holds the registration
// for the user's approval (the registration stays). `setEnabled(false)`
// unregisters it and fails only with the platform's error.
#include "app/loginitem/LoginItemStatus.h"

namespace kv {

class LoginItemControlling {
 public:
  virtual ~LoginItemControlling() = default;
  virtual LoginItemStatus status() = 0;
  virtual void setEnabled(bool enabled) = 0;
};

}  // namespace kv
