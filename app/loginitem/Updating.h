#pragma once
// Software updates as the menu bar and the settings see them: whether a check
// may start now, and starting one. The check itself tells the user its result
// (through an UpdatePresenting); nothing flows back to the caller but later
// changes of `canCheck`.
//
// Safe for concurrent use. `canCheckChanges` returns a new stream for each
// call that yields the current flag at once and then every change (newest
// only: a slow reader sees the latest value), until its consumer ends it.
// `checkForUpdates` returns at once; it does nothing while `canCheck` is
// false.
#include "core/async/Stream.h"

namespace kv {

class Updating {
 public:
  virtual ~Updating() = default;
  virtual bool canCheck() const = 0;
  virtual AsyncStream<bool> canCheckChanges() = 0;
  virtual void checkForUpdates() = 0;
};

}  // namespace kv
