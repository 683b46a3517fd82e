#pragma once
// Tells the user what a check for updates found, as an alert of the
// interface services ("OK" only): the message's title, its body and, for an
// offer, the link on a line of its own. `present` may be called on any
// thread (the updater's); the alert is shown on the main executor. The
// presenter holds the interface services for as long as it lives.
#include <memory>

#include "app/loginitem/UpdatePresenting.h"
#include "app/model/InterfaceServices.h"

namespace kv {

class AlertUpdatePresenter final : public UpdatePresenting {
 public:
  AlertUpdatePresenter(Executor mainExecutor, std::shared_ptr<InterfaceServices> interface);
  void present(const UpdateCheckResult& result) override;

  // The alert for a result.
  static AlertRequest alertFor(const UpdateCheckResult& result);

 private:
  Executor main_;
  std::shared_ptr<InterfaceServices> interface_;
};

}  // namespace kv
