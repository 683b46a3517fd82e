/*
 * Carries out launch, reopen and quit for the front end; two flags keep quits from overlapping,
 * one while the user is being asked and one once shutdown has begun.
 */
#include "app/model/AppLifecycle.h"

#include <cstdlib>

#include "app/model/ModelTexts.h"

namespace kv {

bool isTestHostEnvironment() { return std::getenv("XCTestConfigurationFilePath") != nullptr; }

AppLifecycle::AppLifecycle(std::shared_ptr<AppModel> model, bool isTestHost)
    : model_(std::move(model)), isTestHost_(isTestHost) {}

void AppLifecycle::launch(bool asLoginItem) {
  if (isTestHost_) return;
  model_->setLaunchedAsLoginItem(asLoginItem);
  model_->applyAppearance();
  model_->bootstrap();
}

bool AppLifecycle::reopen() {
  model_->dependencies().interface->openMainWindow();
  return false;
}

Async<bool> AppLifecycle::quit() {
  if (isTestHost_) co_return true;
  if (isShuttingDown_ || isAsking_) co_return false;
  // The local copy keeps the model alive across the awaits below.
  auto model = model_;
  const auto& deps = model->dependencies();
  if (model->coordinatorState().is<CoordinatorState::Running>() || model->isVerifying()) {
    isAsking_ = true;
    deps.interface->activateApp();
    AlertRequest question{std::string(ModelTexts::quitTitle), std::string(ModelTexts::quitText),
                          {std::string(ModelTexts::quitButton), std::string(ModelTexts::cancelButton)}};
    const auto answer = co_await deps.interface->showAlert(std::move(question));
    isAsking_ = false;
    // Only index 0, the quit button, goes on; the cancel button or no answer at all calls the quit
    // off, and isAsking_ is already cleared for a later quit.
    if (answer != std::optional<std::size_t>(0)) co_return false;
  }
  isShuttingDown_ = true;
  co_await model->shutdown();
  co_return true;
}

}  // namespace kv
