#pragma once
// An updater whose `canCheck` the test switches (every open change stream
// hears of it) and which counts the checks it was asked for.
#include <mutex>
#include <vector>

#include "app/loginitem/Updating.h"

namespace kv::test {

class SwitchedUpdater final : public Updating {
 public:
  bool canCheck() const override {
    std::lock_guard lk(mu_);
    return canCheck_;
  }
  AsyncStream<bool> canCheckChanges() override {
    std::lock_guard lk(mu_);
    AsyncStream<bool> stream(StreamBuffering::newestOnly);
    stream.yield(canCheck_);
    streams_.push_back(stream);
    return stream;
  }
  void checkForUpdates() override {
    std::lock_guard lk(mu_);
    if (canCheck_) ++checks_;
  }

  void setCanCheck(bool value) {
    std::lock_guard lk(mu_);
    canCheck_ = value;
    for (auto& stream : streams_) stream.yield(value);
  }
  int checks() const {
    std::lock_guard lk(mu_);
    return checks_;
  }

 private:
  mutable std::mutex mu_;
  bool canCheck_ = true;
  int checks_ = 0;
  std::vector<AsyncStream<bool>> streams_;
};

}  // namespace kv::test
