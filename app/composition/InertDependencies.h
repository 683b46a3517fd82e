#pragma once
// The test-host composition's dependencies: the model runs, but touches
// neither the photo library, the identity provider, the keychain, the NAS,
// the power service nor the desktop's notifications, and every run fails
// with inertError().
//
// The caller supplies what depends on the process: the executors, the clock,
// the user defaults (the suite "<bundle id>.inert"), the rolling log (in a
// fresh temporary folder), the interface services and the operating system's
// version text.
#include <memory>

#include "app/composition/AppDependencies.h"

namespace kv {

struct InertParts {
  Executor mainExecutor;  // the interface thread
  Executor workExecutor;  // the coordinator's
  std::shared_ptr<Clock> clock;
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<RollingLog> log;
  std::shared_ptr<InterfaceServices> interface;
  OperatingSystemVersion systemVersion;
};

// A coordinator with the manual cadence, inert power and sleep, and a runner
// that always fails; empty totals and NAS status; a stream of run events
// nobody feeds and ticks that never come; a fresh login prompter; the
// version "inert"; every other operation does nothing or answers nothing.
AppDependencies makeInertDependencies(InertParts parts);

}  // namespace kv
