#pragma once
// Desktop preferences the test sets: the preferred shade and reduced motion
// (on by default, so views change at once); `change` tells the look, as the
// portal's signal would.
#include <functional>

#include "platform/linux/ui/DesktopPreferences.h"

namespace kv::test {

class FixedDesktopPreferences final : public DesktopPreferences {
 public:
  std::optional<Shade> preferredShade() const override { return shade; }
  bool reduceMotion() const override { return reduced; }
  void setChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

  void change(std::optional<Shade> newShade, bool newReduced) {
    shade = newShade;
    reduced = newReduced;
    if (handler_) handler_();
  }

  std::optional<Shade> shade;
  bool reduced = true;

 private:
  std::function<void()> handler_;
};

}  // namespace kv::test
