#pragma once
// What a second start of the application asks of the running instance, and
// the form it travels in: one line of JSON, {"command": "<name>", ...}.
//
//   activate     bring the application forward (a plain second start)
//   status       the status line and progress; "json": true for the
//                machine-readable form
//   syncNow      a sync now (also past a problem that waits for the user)
//   pause        pause syncing
//   resume       resume syncing
//   signIn       sign in again (the browser opens)
//   nasLogin     a new Synology login: "username", "password"
//   verify       check every copy and wait for the result
//   diagnostics  the diagnostics text
//   quit         the ordinary quit path
//
// The login is the one secret that travels: only over the instance's
// private socket (same user, mode 0600), never in a log.
#include <optional>
#include <string>

#include "core/NASCredentials.h"

namespace kv {

struct ControlRequest {
  enum class Command { activate, status, syncNow, pause, resume, signIn, nasLogin, verify, diagnostics, quit };

  Command command = Command::activate;
  bool json = false;                   // status only
  std::optional<NASCredentials> login;  // nasLogin only

  bool operator==(const ControlRequest&) const = default;

  // The line that travels (without its line feed).
  std::string encode() const;
  // None when the line is not a request this version understands.
  static std::optional<ControlRequest> decode(std::string_view line);
};

}  // namespace kv
