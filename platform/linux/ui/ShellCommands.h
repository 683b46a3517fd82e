#pragma once
// The commands the status menu, its panel, the main window and the settings
// share, each started as a task on the model's executor (the interface
// thread) without waiting for it: the primary action, the cadence, verifying
// the archive, copying the diagnostics, checking for updates. And the one
// MenuItems record they all read, built from the model's fields.
//
// Call on the interface thread. Holds the model.
#include <memory>

#include "app/model/AppModel.h"
#include "ui/MenuItems.h"

namespace kv {

class ShellCommands {
 public:
  explicit ShellCommands(std::shared_ptr<AppModel> model);

  void performPrimary();
  void chooseCadence(Cadence cadence);
  // Nothing happens while a verification runs.
  void startVerify();
  void copyDiagnostics();
  // Starts a check when one may start now.
  void checkForUpdates();
  bool canCheckForUpdates() const;

  MenuItems menuItems() const;
  const std::shared_ptr<AppModel>& model() const { return model_; }

 private:
  std::shared_ptr<AppModel> model_;
};

// The inputs of makeMenuItems as the model holds them now.
MenuInputs menuInputsOf(const AppModel& model);

}  // namespace kv
