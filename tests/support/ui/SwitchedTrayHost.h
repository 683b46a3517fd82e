#pragma once
// A tray host the test switches on and off, counting how often it was asked.
#include "platform/linux/ui/TrayHost.h"

namespace kv::test {

class SwitchedTrayHost final : public TrayHost {
 public:
  bool statusNotifierHost() const override {
    ++asked;
    return notifierHost;
  }
  bool xembedTray() const override { return xembed; }

  bool notifierHost = false;
  bool xembed = false;
  mutable int asked = 0;
};

}  // namespace kv::test
