#pragma once
// The command line of `kelvane` (`kelvane --help` prints commandLineUsage()).
//
//   kelvane [--headless] [--login-item] [--library DIR] [--start] [--sign-in]
//           [--nas-login-fd N] [--exit-after-sync]
//       Starts the application, with its windows and tray icon where there
//       is a display (headless with --headless or without one: the status on
//       the terminal), and takes the steps asked for. A start while Kelvane runs
//       hands --sign-in and --nas-login-fd to the running instance and
//       refuses --library, --start and --exit-after-sync, which only a fresh
//       start can take.
//   kelvane --status [--json] | --sync-now | --pause | --resume | --quit
//       Control of the running instance; refused (status 3) when none runs.
//   kelvane --verify | --diagnostics
//       In the running instance, or in a fresh one.
//   kelvane --callback URL | --version | --help
//       A last --callback without a URL (the desktop entry started from the
//       menu) is a plain start.
//
// Exit statuses: 0 done, 1 refused or failed (the reason is printed),
// 2 the command line was not understood, 3 no Kelvane runs to ask.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/control/ControlRequest.h"

namespace kv {

struct CommandLine {
  enum class Mode { run, callback, verify, diagnostics, version, help, status, syncNow, pause, resume, quit };

  Mode mode = Mode::run;
  // No windows, even with a display.
  bool headless = false;
  bool loginItem = false;
  std::optional<std::filesystem::path> library;
  bool start = false;
  bool signIn = false;
  std::optional<int> nasLoginFd;
  bool exitAfterSync = false;
  bool json = false;
  std::string callbackURL;

  // The arguments after the program's name; an error text for the user when
  // they cannot be understood.
  static std::variant<CommandLine, std::string> parse(const std::vector<std::string>& arguments);

  // A command that only a running instance can carry out.
  bool needsRunningInstance() const;
  // The flags given that only a fresh start can take, as written.
  std::vector<std::string> freshStartFlags() const;
  // What to ask a running instance, in order: the sign-in, the Synology
  // login read from its descriptor (`login`), then the command; a plain
  // second start brings it forward.
  std::vector<ControlRequest> requestsForRunningInstance(const std::optional<NASCredentials>& login) const;
};

// The usage text of --help.
std::string commandLineUsage();

}  // namespace kv
