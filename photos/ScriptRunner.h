#pragma once
// Running a script against the photo library application: compile and run a
// script text, return its text result.
//
// Errors: ScriptFailure with code 0 and "could not build the AppleScript"
// when the text cannot be compiled (on Linux: is not a script the runner
// understands); otherwise the script's error number and message ("unknown
// AppleScript error" when it has none).
//
// Blocking: a run may take seconds. The metadata source calls it on its own
// serial thread, one script at a time; implementations need not be
// re-entrant.
#include <string>

#include "photos/ScriptFailure.h"

namespace kv {

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // The script's result text (empty when it returns nothing). Throws
  // ScriptFailure.
  virtual std::string runScript(const std::string& source) = 0;
};

}  // namespace kv
