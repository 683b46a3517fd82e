#pragma once
// What a fresh start of the application was asked to do on its command line
// once it has launched (the model bootstrapped and its launch task done):
//
//   verify          check every copy, then quit with the result
//   chooseFolder    the photo folder step (the interface answers with the
//                   folder given); a folder that cannot be read is said
//   signIn          sign in (again); the Synology login the sheet then asks
//                   for is answered by the front end
//   start           the remaining first-run steps: sign-in and the Synology
//                   login when missing, then Start — only once the
//                   checklist allows it (a readable photo folder, signed in,
//                   a Synology login); otherwise what is missing is said
//   exitAfterSync   wait for the next sync run to end (asking for one when
//                   none is under way), then quit: 0 when it completed
//
// The answer is the status to quit with (ControlTexts), or none to go on
// running. `say` prints a line for the user. Runs on the model's executor.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/model/AppModel.h"

namespace kv {

struct LaunchRequest {
  bool verify = false;
  bool chooseFolder = false;
  bool signIn = false;
  bool start = false;
  bool exitAfterSync = false;
};

// The first-run steps that keep Start from being pressed, as texts for the
// user; empty when Start may be pressed.
std::vector<std::string> missingForStart(const AppModel& model);

Async<std::optional<int>> runLaunchRequest(std::shared_ptr<AppModel> model, LaunchRequest request,
                                           std::function<void(std::string_view)> say);

}  // namespace kv
