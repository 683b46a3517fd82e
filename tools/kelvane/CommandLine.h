#pragma once
// The command line of `kelvane`:
//
//   kelvane [--headless] [--login-item] [--library DIR] [--start]
//           [--nas-login-fd N] [--exit-after-sync]
//       Starts the application (there are no windows yet: it always runs
//       headless). Prints every change of the status and every notice; on a
//       terminal the progress line is updated in place.
//       --library DIR      the photo folder (the "Photos access" step)
//       --start            takes the remaining first-run steps: sign-in (in
//                          the browser, or the program in KELVANE_BROWSER),
//                          the Synology login, then Start
//       --nas-login-fd N   answers the Synology login prompt from file
//                          descriptor N: a line with the user name, a line
//                          with the password (each prompt reads two lines;
//                          the end of the input declines). Without it the
//                          prompt is answered from the terminal.
//       --exit-after-sync  quits (by the ordinary quit path) once the first
//                          sync run ends; exit status 0 when it completed
//       --login-item       started by the login item
//   kelvane --callback URL      hands the sign-in callback to the running
//                               instance (also --auth-callback URL); a
//                               last --callback without a URL (the desktop
//                               entry started from the menu) is a plain start
//   kelvane --verify            "Check every copy" in the running instance,
//                               or in a fresh one; prints the result
//   kelvane --diagnostics       prints the diagnostics text
//   kelvane --version
//   kelvane --help
//
// A second start of the application hands its request to the running
// instance and ends.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv {

struct CommandLine {
  enum class Mode { run, callback, verify, diagnostics, version, help };

  Mode mode = Mode::run;
  bool loginItem = false;
  std::optional<std::filesystem::path> library;
  bool start = false;
  std::optional<int> nasLoginFd;
  bool exitAfterSync = false;
  std::string callbackURL;

  // The arguments after the program's name; an error text for the user when
  // they cannot be understood.
  static std::variant<CommandLine, std::string> parse(const std::vector<std::string>& arguments);
};

// The usage text of --help.
std::string commandLineUsage();

}  // namespace kv
