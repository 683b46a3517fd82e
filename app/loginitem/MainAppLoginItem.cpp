/*
 * Adapts the platform's service registration to LoginItemControlling by mapping its status values
 * one for one and turning a registration held for approval into a LoginItemError.
 */
#include "app/loginitem/MainAppLoginItem.h"

#include "app/loginitem/LoginItemError.h"

namespace kv {

MainAppLoginItem::MainAppLoginItem(std::shared_ptr<AppServiceRegistering> service) : service_(std::move(service)) {}

LoginItemStatus MainAppLoginItem::status() {
  switch (service_->status()) {
    case AppServiceStatus::notRegistered:
      return LoginItemStatus::notRegistered;
    case AppServiceStatus::enabled:
      return LoginItemStatus::enabled;
    case AppServiceStatus::requiresApproval:
      return LoginItemStatus::requiresApproval;
    case AppServiceStatus::notFound:
      return LoginItemStatus::notFound;
  }
  return LoginItemStatus::notFound;  // a value the platform added later
}

void MainAppLoginItem::setEnabled(bool enabled) {
  if (!enabled) {
    service_->unregisterService();
    return;
  }
  service_->registerService();
  // A register call that returns without an error can still leave the item waiting for approval,
  // so the status is read once more; the registration stays in place when this throws.
  if (status() == LoginItemStatus::requiresApproval) throw LoginItemError::requiresApproval();
}

}  // namespace kv
