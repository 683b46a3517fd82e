#pragma once
// What the application model and the application's life ask of the desktop
// beyond their own services: switching between a menu-bar-only and a regular
// application, bringing the application forward, opening an address, the
// clipboard, alerts, the appearance, the main window and the choice of the
// photo folder.
//
// All operations are called on the interface thread (the main executor) and
// never throw: a desktop that cannot do something says so in its own way
// (the headless implementation prints it) and answers as documented.
// Linux: the windows' Qt implementation (with the views), and
// HeadlessInterfaceServices for the terminal front end; tests use a recording
// double.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/StoredString.h"
#include "core/async/Async.h"

namespace kv {

enum class ActivationPolicy {
  regular,    // the application has windows and shows in the application switcher
  accessory,  // only the status item
};

template <>
struct StoredStrings<ActivationPolicy> {
  static constexpr std::array<std::pair<ActivationPolicy, std::string_view>, 2> table{{
      {ActivationPolicy::regular, "regular"},
      {ActivationPolicy::accessory, "accessory"},
  }};
};

// The application-wide look (user defaults "appearance").
enum class Appearance {
  system,  // follow the desktop ("auto")
  light,
  dark,
};

// "light" and "dark" choose those; anything else or nothing follows the desktop.
Appearance appearanceFromStored(const std::optional<std::string>& stored);
// "auto", "light", "dark": what the user defaults keep.
std::string_view storedAppearance(Appearance appearance);

// A question with buttons; the answer is the index of the chosen button.
struct AlertRequest {
  std::string title;
  std::string informativeText;
  std::vector<std::string> buttons;

  bool operator==(const AlertRequest&) const = default;
};

class InterfaceServices {
 public:
  virtual ~InterfaceServices() = default;

  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  // Brings the application to the front, also when another one is frontmost.
  virtual void activateApp() = 0;
  // Opens an address with the desktop's handler for it.
  virtual void openURL(const std::string& url) = 0;
  // Replaces the clipboard's contents with one plain text. False when there
  // is no clipboard to put it on.
  virtual bool setPasteboardText(const std::string& text) = 0;
  // Shows the alert and waits for the answer: the chosen button's index, or
  // none when it was dismissed without one.
  virtual Async<std::optional<std::size_t>> showAlert(AlertRequest request) = 0;
  virtual void setAppearance(Appearance appearance) = 0;
  // Opens (or brings forward) the main window.
  virtual void openMainWindow() = 0;
  // Asks the user for the folder that holds the photo library, starting at
  // `current` (the present choice) when there is one. None when the user
  // declined.
  virtual Async<std::optional<std::filesystem::path>> choosePhotoFolder(
      std::optional<std::filesystem::path> current) = 0;
};

}  // namespace kv
