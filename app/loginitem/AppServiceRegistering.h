#pragma once
// The platform's registration of the main application as something started
// at login (on Linux, an XDG autostart entry). MainAppLoginItem is built on
// it.
//
// `status` reads the platform's value; a platform may answer a value outside
// the four named ones. `registerService` and `unregisterService` throw the
// platform's error (std::runtime_error or a subclass whose text says what
// failed).
namespace kv {

enum class AppServiceStatus : int {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3,
};

class AppServiceRegistering {
 public:
  virtual ~AppServiceRegistering() = default;
  virtual AppServiceStatus status() = 0;
  virtual void registerService() = 0;
  virtual void unregisterService() = 0;
};

}  // namespace kv
