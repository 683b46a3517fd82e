#pragma once
// Interface services that record every call, with the answers the test sets:
// the alert's chosen button (in order; none when the queue is empty, or held
// until the test answers) and the photo folder the chooser returns.
// `clipboardAvailable` false makes the pasteboard refuse. Single-threaded use
// on the test loop.
#include <deque>
#include <string>
#include <vector>

#include "app/model/InterfaceServices.h"
#include "core/async/OneShot.h"

namespace kv::test {

class RecordingInterface final : public InterfaceServices {
 public:
  void setActivationPolicy(ActivationPolicy policy) override { calls.push_back(std::string(storedString(policy))); }
  void activateApp() override { calls.emplace_back("activate"); }
  void openURL(const std::string& url) override { openedURLs.push_back(url); }
  bool setPasteboardText(const std::string& text) override {
    if (!clipboardAvailable) return false;
    pasteboard.push_back(text);
    return true;
  }
  Async<std::optional<std::size_t>> showAlert(AlertRequest request) override {
    alerts.push_back(std::move(request));
    if (auto gate = std::exchange(alertGate, nullptr)) co_return co_await gate->wait();
    if (alertAnswers.empty()) co_return std::nullopt;
    auto answer = alertAnswers.front();
    alertAnswers.pop_front();
    co_return answer;
  }
  void setAppearance(Appearance appearance) override { appearances.push_back(appearance); }
  void openMainWindow() override { ++mainWindowRequests; }
  Async<std::optional<std::filesystem::path>> choosePhotoFolder(
      std::optional<std::filesystem::path> current) override {
    chooserStarts.push_back(current);
    co_return folderAnswer;
  }

  // Answers. With `alertGate` set, the next alert stays up until the test
  // resolves the gate with its answer.
  std::shared_ptr<OneShot<std::optional<std::size_t>>> alertGate;
  std::deque<std::optional<std::size_t>> alertAnswers;
  std::optional<std::filesystem::path> folderAnswer;
  bool clipboardAvailable = true;

  // What happened: "regular", "accessory" and "activate" in order.
  std::vector<std::string> calls;
  std::vector<std::string> openedURLs;
  std::vector<std::string> pasteboard;
  std::vector<AlertRequest> alerts;
  std::vector<Appearance> appearances;
  int mainWindowRequests = 0;
  std::vector<std::optional<std::filesystem::path>> chooserStarts;
};

}  // namespace kv::test
