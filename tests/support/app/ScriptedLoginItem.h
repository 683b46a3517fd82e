#pragma once
// A login item whose status the test sets. `setEnabled` records the request,
// then throws `error` when set (after moving the status to
// `statusAfterError`), else changes the status to enabled or not registered.
#include <exception>
#include <vector>

#include "app/loginitem/LoginItemControlling.h"

namespace kv::test {

class ScriptedLoginItem final : public LoginItemControlling {
 public:
  LoginItemStatus status() override { return current; }
  void setEnabled(bool enabled) override {
    requests.push_back(enabled);
    if (error) {
      current = statusAfterError;
      std::rethrow_exception(error);
    }
    current = enabled ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
  }

  LoginItemStatus current = LoginItemStatus::notRegistered;
  std::exception_ptr error;
  LoginItemStatus statusAfterError = LoginItemStatus::notRegistered;
  std::vector<bool> requests;
};

}  // namespace kv::test
