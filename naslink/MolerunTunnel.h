#pragma once
// MolerunTunnel: the tunnel to the NAS through our helper executable,
// `molerun forward [--token-stdin] <host> <localport>:<remote>`.
//
// The configuration's tunnel address is "[<token>@]<host>": the host goes on
// the command line, the access token (when there is one) on the helper's
// standard input with --token-stdin, never on the command line (which every
// local user can read).
// - `start` is single-flight: concurrent callers share one start and its
//   outcome. A caller that is cancelled stops waiting at once; the start goes
//   on for the others, and is cancelled only when no caller waits any more.
//   A port that already answers counts as an open tunnel (nothing is
//   launched). Otherwise a helper left by an earlier start is stopped, the
//   helper is launched (standard output and error on one pipe, standard
//   input the token or the null device, no other descriptor of this process)
//   and the local port is probed until it answers (soon after the launch,
//   then with pauses that double up to `pollInterval`), the helper exits (`tunnelExited` with
//   its status and last lines) or `readyTimeout` passes on the boot-time
//   clock (`tunnelTimeout`). A missing or non-executable helper is
//   `molerunMissing`; a launch failure is `tunnelExited` with code -1. A
//   start that does not succeed (failed, cancelled or ended by a stop) always
//   stops the helper it launched.
// - Every output line of the helper is repaired to valid UTF-8, redacted,
//   kept (the last 200) and handed to `log`, which is called from the
//   reader's thread and must be thread-safe. After the output ends,
//   "molerun exited (status N)" follows. The helper's lines carry no prefix
//   of their own: whoever writes them to a log adds one.
// - `stop` first ends a start in flight (its callers get
//   `disconnectedDuringConnect`), then sends SIGTERM, then SIGKILL after
//   `stopGrace`, and waits for the end; it never fails and is harmless when
//   nothing runs.
// - `isUp` probes the last start's port (false before any start).
// Safe to call from any task; the fields are guarded by one mutex that is
// never held across a suspension. Destroying the tunnel ends a start in
// flight, sends SIGTERM to a helper still running and stops the recording of
// its lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "naslink/TunnelController.h"

namespace kv {

class MolerunTunnel final : public TunnelController {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  struct Timing {
    Seconds readyTimeout{45};
    Seconds pollInterval{1};
    Seconds stopGrace{5};
  };

  static constexpr std::size_t kKeptLines = 200;

  MolerunTunnel(Executor executor, std::shared_ptr<Clock> clock, std::filesystem::path binary, Timing timing,
                LogSink log);
  ~MolerunTunnel() override;
  MolerunTunnel(const MolerunTunnel&) = delete;
  MolerunTunnel& operator=(const MolerunTunnel&) = delete;

  Async<void> start(NASConfig config) override;
  Async<void> stop() override;
  Async<bool> isUp() override;

  // The kept output lines, oldest first (already redacted).
  std::vector<std::string> lines() const;
  // The process id of the running helper, if this tunnel launched one.
  std::optional<int> processID() const;

  // Ends stray helpers left by an earlier run of the application: this
  // user's processes whose executable is `binary` (never a process that only
  // mentions the helper on its command line) and whose owner is gone
  // (HelperProcesses::endStrays: a helper of a running instance, or of any
  // other living process, is left alone); SIGTERM, then SIGKILL to those
  // still running 2 seconds later. Returns how many were found. Blocks until
  // they have ended (bounded); never fails.
  static std::size_t killStrays(const std::filesystem::path& binary);

  // Where the application installs its helper, relative to its prefix.
  static std::filesystem::path bundledBinary(const std::filesystem::path& prefix);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kv
