#pragma once
// The interface services of the view suites: what concerns the windows goes
// to the real desktop services (the look's appearance, opening and raising
// the main window); what would reach outside the test (the folder chooser,
// the clipboard, opening addresses, alerts, the activation policy) goes to
// a recording double with the answers the test sets.
#include <memory>

#include "platform/linux/ui/DesktopInterfaceServices.h"
#include "tests/support/app/RecordingInterface.h"

namespace kv::test {

class ViewInterfaceServices final : public InterfaceServices {
 public:
  ViewInterfaceServices(std::shared_ptr<DesktopInterfaceServices> desktop, std::shared_ptr<RecordingInterface> recording)
      : desktop_(std::move(desktop)), recording_(std::move(recording)) {}

  void setActivationPolicy(ActivationPolicy policy) override { recording_->setActivationPolicy(policy); }
  void activateApp() override {
    recording_->activateApp();
    desktop_->activateApp();
  }
  void openURL(const std::string& url) override { recording_->openURL(url); }
  bool setPasteboardText(const std::string& text) override { return recording_->setPasteboardText(text); }
  Async<std::optional<std::size_t>> showAlert(AlertRequest request) override {
    return recording_->showAlert(std::move(request));
  }
  void setAppearance(Appearance appearance) override {
    recording_->setAppearance(appearance);
    desktop_->setAppearance(appearance);
  }
  void openMainWindow() override {
    recording_->openMainWindow();
    desktop_->openMainWindow();
  }
  Async<std::optional<std::filesystem::path>> choosePhotoFolder(std::optional<std::filesystem::path> current) override {
    return recording_->choosePhotoFolder(std::move(current));
  }

 private:
  std::shared_ptr<DesktopInterfaceServices> desktop_;
  std::shared_ptr<RecordingInterface> recording_;
};

}  // namespace kv::test
