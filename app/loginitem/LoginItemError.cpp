/*
 * Builds the approval error: every instance has the same approval text as its message, and its
 * recovery suggestion is a fixed text too.
 */
#include "app/loginitem/LoginItemError.h"

#include "app/loginitem/LoginItemAndUpdateTexts.h"

namespace kv {

LoginItemError::LoginItemError(Case kind)
    : std::runtime_error(std::string(LoginItemAndUpdateTexts::loginItemNeedsApproval)), kind_(kind) {}

LoginItemError LoginItemError::requiresApproval() { return LoginItemError(Case::requiresApproval); }

std::string LoginItemError::recoverySuggestion() const {
  return std::string(LoginItemAndUpdateTexts::loginItemApprovalSuggestion);
}

}  // namespace kv
