#pragma once
// The login item's own error: the platform accepted the registration but
// holds it until the user approves it in the system settings.
#include <stdexcept>
#include <string>

namespace kv {

class LoginItemError : public std::runtime_error {
 public:
  enum class Case { requiresApproval };

  static LoginItemError requiresApproval();

  Case kind() const noexcept { return kind_; }
  // "Kelvane needs your OK to open at login." (also what())
  std::string description() const { return what(); }
  // Where the user gives that OK.
  std::string recoverySuggestion() const;

 private:
  explicit LoginItemError(Case kind);
  Case kind_;
};

}  // namespace kv
