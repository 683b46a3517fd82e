/*
 * Implements the shared commands. Most commands spawn a task on the model's executor whose lambda
 * holds its own shared_ptr to the model, and they return without waiting. checkForUpdates calls
 * the model directly instead. menuItems rebuilds the MenuInputs snapshot from the model on every
 * call and passes it to makeMenuItems.
 */
#include "platform/linux/ui/ShellCommands.h"

namespace kv {

// isRunning is true only for the coordinator's Running state, and needsAttention only when an
// attention value is present.
MenuInputs menuInputsOf(const AppModel& model) {
  MenuInputs in;
  in.status = model.menuStatus();
  in.primary = model.card().primary;
  in.connection = model.connection();
  in.cadence = model.cadence();
  in.isRunning = model.coordinatorState().is<CoordinatorState::Running>();
  in.isVerifying = model.isVerifying();
  in.needsAttention = model.attention().has_value();
  return in;
}

ShellCommands::ShellCommands(std::shared_ptr<AppModel> model) : model_(std::move(model)) {}

MenuItems ShellCommands::menuItems() const { return makeMenuItems(menuInputsOf(*model_)); }

void ShellCommands::performPrimary() {
  // Capturing model_ by value keeps the model alive for the task's whole run.
  Task<void>::spawn(model_->executor(), [m = model_]() -> Async<void> { co_await m->performPrimaryAction(); });
}

void ShellCommands::chooseCadence(Cadence cadence) {
  Task<void>::spawn(model_->executor(), [m = model_, cadence]() -> Async<void> { co_await m->setCadence(cadence); });
}

void ShellCommands::startVerify() {
  // Checked before spawning, so a request during a verification starts no task.
  if (model_->isVerifying()) return;
  Task<void>::spawn(model_->executor(), [m = model_]() -> Async<void> { co_await m->verifyNow(); });
}

void ShellCommands::copyDiagnostics() {
  Task<void>::spawn(model_->executor(), [m = model_]() -> Async<void> { co_await m->copyDiagnostics(); });
}

// Calls the model without checking canCheckForUpdates first.
void ShellCommands::checkForUpdates() { model_->checkForUpdates(); }

bool ShellCommands::canCheckForUpdates() const {
  const auto& updater = model_->dependencies().updater;
  // False when no updater is configured. Otherwise it is whatever the updater reports.
  return updater && updater->canCheck();
}

}  // namespace kv
