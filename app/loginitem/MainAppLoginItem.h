#pragma once
// The login item over the platform's registration of the main application.
//
// `status` maps the platform's value: enabled, notRegistered and
// requiresApproval as they are, notFound and any other value as notFound.
// `setEnabled(true)` registers and then reads the status once more: when the
// registration waits for approval it fails with
// LoginItemError::requiresApproval. `setEnabled(false)` unregisters and reads
// nothing afterwards. Platform errors pass through unchanged.
#include <memory>

#include "app/loginitem/AppServiceRegistering.h"
#include "app/loginitem/LoginItemControlling.h"

namespace kv {

class MainAppLoginItem final : public LoginItemControlling {
 public:
  explicit MainAppLoginItem(std::shared_ptr<AppServiceRegistering> service);

  LoginItemStatus status() override;
  void setEnabled(bool enabled) override;

 private:
  std::shared_ptr<AppServiceRegistering> service_;
};

}  // namespace kv
