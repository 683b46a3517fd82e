#pragma once
// What the desktop says about how windows should look and move: whether the
// user prefers dark or light windows, and whether animations are off
// (reduced motion). The views follow both as they change.
//
// Called on the interface thread only; the change callback is called there
// too, after either preference changed.
// Linux: PortalDesktopPreferences (the desktop portal's settings); tests use
// a double with switches.
#include <functional>
#include <optional>

#include "platform/linux/ui/Palette.h"

namespace kv {

class DesktopPreferences {
 public:
  virtual ~DesktopPreferences() = default;
  // Dark or light as the user prefers; none when the desktop expresses no
  // preference (or cannot be asked).
  virtual std::optional<Shade> preferredShade() const = 0;
  // The user asked for less motion (animations off).
  virtual bool reduceMotion() const = 0;
  // Replaces the callback called after a preference changed.
  virtual void setChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace kv
