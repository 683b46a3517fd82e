/*
 * Turns an update check result into an alert with one "OK" button and shows it from a task on the
 * main executor.
 */
#include "app/model/AlertUpdatePresenter.h"

#include "core/async/Task.h"

namespace kv {

AlertUpdatePresenter::AlertUpdatePresenter(Executor mainExecutor, std::shared_ptr<InterfaceServices> interface)
    : main_(std::move(mainExecutor)), interface_(std::move(interface)) {}

AlertRequest AlertUpdatePresenter::alertFor(const UpdateCheckResult& result) {
  const UpdateMessage message = updateMessage(result);
  AlertRequest alert;
  alert.title = message.title;
  alert.informativeText = message.body;
  if (message.link) alert.informativeText += "\n" + *message.link;
  alert.buttons = {"OK"};
  return alert;
}

void AlertUpdatePresenter::present(const UpdateCheckResult& result) {
  // The alert is built here on the caller's thread and captured by value together with the
  // interface services, so the task needs neither the presenter nor the result.
  Task<void>::spawn(main_, [interface = interface_, alert = alertFor(result)]() -> Async<void> {
    co_await interface->showAlert(alert);
  });
}

}  // namespace kv
