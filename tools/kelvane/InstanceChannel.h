#pragma once
// One application instance per user. The instance holds an exclusive lock
// on "<bundle id>.instance.lock" and listens on the Unix socket
// "<bundle id>.instance", both in the user's private runtime folder
// ($XDG_RUNTIME_DIR, else ~/.kelvane/run; the folder must belong to this
// user and be closed to everybody else). A second start finds the lock
// taken, connects, sends one request line and prints the answer.
//
// The socket is mode 0600 and connections of other users are closed
// unanswered. A request is one line ("activate", "verify",
// "diagnostics"); the answer is any number of text lines, each written
// "= <text>", followed by "exit <status>", the status the second process
// ends with.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/Async.h"

namespace kv {

// The private folder, made (mode 0700) when missing; an error text when it
// cannot be used.
std::filesystem::path instanceFolder(std::string* problem);

// The lock of the running instance, released when destroyed.
class InstanceLock {
 public:
  // None when another process holds it.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& file);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct InstanceAnswer {
  std::vector<std::string> lines;
  int status = 0;
};

// Sends `request` to the instance listening on `socket`; none when nobody
// answers there (no socket, connection refused, the answer cut short).
std::optional<InstanceAnswer> askRunningInstance(const std::filesystem::path& socket, const std::string& request);

// Serves requests on `socket` (replacing a stale socket file) until
// destroyed. `handle` runs for each request on `executor` and may take as
// long as it needs.
class InstanceServer {
 public:
  using Handler = std::function<Async<InstanceAnswer>(std::string request)>;

  // Throws std::system_error when the socket cannot be made.
  InstanceServer(Executor executor, std::filesystem::path socket, Handler handle);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kv
