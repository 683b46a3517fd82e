#pragma once
// One application instance per user, and the channel a second start uses to
// talk to it.
//
// The lock: the instance holds an exclusive flock on "instance.lock" in the
// application support folder, beside the catalog and the logs it guards, so
// that every start on the same data finds it, whatever its environment (a
// start without XDG_RUNTIME_DIR from cron or su included). Once it listens,
// the instance writes the path of its socket into the lock file, where a
// second start reads it.
//
// The socket: "<bundle id>.instance" in the user's private runtime folder
// ($XDG_RUNTIME_DIR, else ~/.kelvane/run; the folder must belong to this user
// and be closed to everybody else), mode 0600; connections of other users
// are closed unanswered.
//
// The exchange: a request is one line; the answer is any number of lines:
// "~" (the instance is still working on it; sent every second), "= <text>"
// (a line of text) and at last "exit <status>", the status the second
// process ends with. Every read has a time limit, on both sides: an
// instance that has stopped (SIGSTOP, a hung interface thread never blocks
// the channel) makes the asking process give up after the limit, and a
// client that sends no request line is dropped.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/Async.h"

namespace kv {

// How long a second start waits for the next line of an answer.
inline constexpr std::chrono::milliseconds kAnswerIdleLimit{8000};
// How often the instance says it is still working on a request.
inline constexpr std::chrono::milliseconds kKeepAliveInterval{1000};
// How long the instance waits for a connection's request line.
inline constexpr std::chrono::milliseconds kRequestLimit{5000};

// The private runtime folder, made (mode 0700) when missing; an error text
// when it cannot be used.
std::filesystem::path instanceFolder(std::string* problem);

// The lock of the running instance, released when destroyed.
class InstanceLock {
 public:
  // None when another process holds it (or the file cannot be opened, then
  // with `problem` set).
  static std::optional<InstanceLock> acquire(const std::filesystem::path& file, std::string* problem = nullptr);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Writes where this instance listens (replacing what an earlier holder
  // wrote).
  void recordSocket(const std::filesystem::path& socket);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The socket the holder of `lockFile` recorded; none while nothing is
// recorded (the instance is still starting) or the file cannot be read.
std::optional<std::filesystem::path> recordedSocket(const std::filesystem::path& lockFile);

struct InstanceAnswer {
  std::vector<std::string> lines;
  int status = 0;
  // The server runs it once the answer has been written (or could not be).
  std::function<void()> afterAnswer;

  bool operator==(const InstanceAnswer& other) const { return lines == other.lines && status == other.status; }
};

// Why a request got no answer: nobody listens at the socket (the instance is
// starting, or gone), somebody listens but fell silent for longer than the
// limit (stopped), or the connection ended before the answer did.
enum class NoAnswer { notListening, silent, cutShort };

// Whether an instance takes connections on `socket` now (a connection is
// made and closed at once; it is taken or refused at once). Never throws.
bool instanceListens(const std::filesystem::path& socket);

// Sends `request` (one line) to the instance listening on `socket`.
std::variant<InstanceAnswer, NoAnswer> askRunningInstance(const std::filesystem::path& socket,
                                                          const std::string& request,
                                                          std::chrono::milliseconds idleLimit = kAnswerIdleLimit);

// Serves requests on `socket` (replacing a stale socket file) until
// destroyed. `handle` runs for each request on `executor` and may take as
// long as it needs; the connection is told it is still being worked on
// meanwhile. An error of one connection, or of an accept (too many open
// files), never ends the serving.
struct InstanceServerTiming {
  std::chrono::milliseconds keepAlive = kKeepAliveInterval;
  std::chrono::milliseconds requestLimit = kRequestLimit;
};

class InstanceServer {
 public:
  using Handler = std::function<Async<InstanceAnswer>(std::string request)>;
  using Timing = InstanceServerTiming;

  // Throws std::system_error when the socket cannot be made.
  InstanceServer(Executor executor, std::filesystem::path socket, Handler handle, Timing timing = Timing{});
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kv
