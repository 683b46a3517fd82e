#pragma once
// The updater of the test-host composition: a check can never start, so the
// "Check for updates…" row stays disabled.
#include "app/loginitem/Updating.h"

namespace kv {

class InertUpdater final : public Updating {
 public:
  bool canCheck() const override { return false; }
  AsyncStream<bool> canCheckChanges() override {
    AsyncStream<bool> stream(StreamBuffering::newestOnly);
    stream.yield(false);
    return stream;
  }
  void checkForUpdates() override {}
};

}  // namespace kv
