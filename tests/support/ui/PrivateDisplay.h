#pragma once
// An X server of the test's own (Xvfb, 1280 × 800, no TCP), for the suites
// that need a real windowing system (the tray's XEmbed and StatusNotifier
// paths). The constructor starts it in its own process group and waits for
// it to name its display (at most 20 seconds; std::runtime_error otherwise);
// `exportDisplay` points DISPLAY at it and selects Qt's xcb platform. The
// destructor ends it and puts the environment back.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kv::test {

class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& display() const { return display_; }
  void exportDisplay();

  // Why this machine cannot start one (no Xvfb), or empty.
  static std::string missingPrerequisite();

 private:
  pid_t pid_ = 0;
  std::string display_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kv::test
