#pragma once
// The login item of the test-host composition: never registered, and
// enabling it changes nothing.
#include "app/loginitem/LoginItemControlling.h"

namespace kv {

class InertLoginItem final : public LoginItemControlling {
 public:
  LoginItemStatus status() override { return LoginItemStatus::notRegistered; }
  void setEnabled(bool) override {}
};

}  // namespace kv
