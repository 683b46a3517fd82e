#pragma once
// Telling the user what a check for updates found: a window in the
// application, a printed message in the headless front end. Both show the
// texts of `updateMessage`.
//
// `present` is called once per check, on the updater's executor, and must
// return promptly (an interface posts the result to its own thread).
#include <optional>
#include <string>

#include "app/loginitem/UpdateCheckResult.h"

namespace kv {

class UpdatePresenting {
 public:
  virtual ~UpdatePresenting() = default;
  virtual void present(const UpdateCheckResult& result) = 0;
};

// The message for a result: a title, a body and, for an offer, the link to
// open.
struct UpdateMessage {
  std::string title;
  std::string body;
  std::optional<std::string> link;

  bool operator==(const UpdateMessage&) const = default;
};

UpdateMessage updateMessage(const UpdateCheckResult& result);

}  // namespace kv
