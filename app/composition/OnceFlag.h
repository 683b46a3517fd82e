#pragma once
// A flag that is claimed once: the first `claim()` sets it and answers
// false, every later one answers true ("already claimed"). Safe for
// concurrent use; exactly one caller ever sees false.
#include <atomic>

namespace kv {

class OnceFlag {
 public:
  bool claim() { return claimed_.exchange(true); }
  bool isClaimed() const { return claimed_.load(); }

 private:
  std::atomic<bool> claimed_{false};
};

}  // namespace kv
