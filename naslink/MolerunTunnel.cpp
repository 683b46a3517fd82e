#include "naslink/MolerunTunnel.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/Redaction.h"
#include "core/async/Stream.h"
#include "core/async/Task.h"
#include "naslink/BackgroundCall.h"
#include "naslink/HelperProcesses.h"
#include "naslink/LineSplitter.h"
#include "naslink/NASLinkError.h"
#include "naslink/PortListeners.h"
#include "naslink/PortProbe.h"
#include "naslink/Subprocess.h"

namespace kv {
namespace {

constexpr Seconds kAlreadyListeningProbe{0.5};
constexpr Seconds kReadinessProbe{0.5};
constexpr Seconds kFirstReadinessPause{0.01};
constexpr Seconds kIsUpProbe{1.0};
constexpr std::chrono::seconds kReaderAfterExit{2};
constexpr std::chrono::seconds kReaderAfterStop{1};

// Seconds on the boot-time clock, which keeps counting while the machine sleeps.
double bootSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Tells when the reader thread has recorded its last line.
struct ReaderHandle {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void markDone() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [this] { return done; });
  }
};

}  // namespace

// One start shared by every caller that asks while it runs.
struct Flight {
  Task<void> task;
  // Guarded by State::mu:
  int waiters = 0;           // callers still waiting for the outcome
  bool abandoned = false;    // the last waiter was cancelled: the start is being cancelled
  bool stopped = false;      // a stop ended it
  bool done = false;
  std::vector<AsyncStream<bool>> listeners;  // one per waiting caller
};

struct MolerunTunnel::State {
  Executor executor;
  std::shared_ptr<Clock> clock;
  std::filesystem::path binary;
  Timing timing;
  LogSink log;

  mutable std::mutex mu;
  std::shared_ptr<Subprocess> process;        // guarded by mu
  std::shared_ptr<ReaderHandle> reader;       // guarded by mu
  std::deque<std::string> lines;              // guarded by mu
  std::optional<std::uint16_t> localPort;     // guarded by mu
  std::shared_ptr<Flight> inFlight;           // guarded by mu
  // A helper of ours that was listening when a start came (nothing was
  // launched): its listener is trusted as long as it holds it.
  std::optional<pid_t> adopted;               // guarded by mu

  std::string joinedLines() const {
    std::lock_guard lk(mu);
    std::string text;
    for (const auto& l : lines) {
      if (!text.empty()) text += '\n';
      text += l;
    }
    return text;
  }
};

namespace {

using State = MolerunTunnel::State;

void record(const std::weak_ptr<State>& weak, const std::string& raw) {
  auto s = weak.lock();
  if (!s) return;  // the tunnel is gone: nobody to record for
  std::string line = redact(raw);
  {
    std::lock_guard lk(s->mu);
    s->lines.push_back(line);
    while (s->lines.size() > MolerunTunnel::kKeptLines) s->lines.pop_front();
  }
  if (s->log) s->log(line);
}

void readOutput(std::weak_ptr<State> weak, std::shared_ptr<Subprocess> process, std::shared_ptr<ReaderHandle> handle) {
  LineSplitter splitter;
  char buf[4096];
  const int fd = process->outputFd();
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto& line : splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)))) record(weak, line);
  }
  for (auto& line : splitter.finish()) record(weak, line);
  const Termination end = process->wait();
  record(weak, "molerun exited (status " + std::to_string(end.status) + ")");
  handle->markDone();
}

// Stops the helper in `process` (only when it is `only`, if given) and waits
// a moment for its reader. Never fails.
Async<void> stopProcess(std::shared_ptr<State> s, std::shared_ptr<Subprocess> only = nullptr) {
  std::shared_ptr<Subprocess> process;
  std::shared_ptr<ReaderHandle> reader;
  {
    std::lock_guard lk(s->mu);
    if (only && s->process != only) co_return;  // already ended, or taken by a stop
    process = std::move(s->process);
    reader = std::move(s->reader);
    s->process.reset();
    s->reader.reset();
  }
  if (!process) co_return;
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(s->timing.stopGrace);
  co_await onBackgroundThread([process, grace] {
    if (process->isRunning()) process->terminate(grace);
  });
  if (reader) co_await onBackgroundThread([reader] { reader->waitFor(kReaderAfterStop); });
}

// The helper process whose listener the port has, when it is ours to trust:
// every socket that takes connections to 127.0.0.1 at the port was made by
// this user and is held by `helper` (the helper this tunnel launched or
// adopted) or, with `anyOfOurs`, by one running copy of our helper. Nothing
// for anyone else's listener, which would get the NAS login and could answer
// the read-backs itself.
Async<std::optional<pid_t>> ourListener(std::filesystem::path binary, std::uint16_t port, std::optional<pid_t> helper,
                                        bool anyOfOurs) {
  co_return co_await onBackgroundThread([binary = std::move(binary), port, helper,
                                         anyOfOurs]() -> std::optional<pid_t> {
    const auto listeners = PortListeners::onLoopback(port);
    if (listeners.empty()) return std::nullopt;
    const uid_t me = ::getuid();
    for (const auto& l : listeners) {
      if (l.owner != me) return std::nullopt;
    }
    std::vector<pid_t> candidates;
    if (helper) candidates.push_back(*helper);
    if (anyOfOurs) {
      for (pid_t pid : HelperProcesses::running(binary)) candidates.push_back(pid);
    }
    for (pid_t pid : candidates) {
      bool holdsAll = true;
      for (const auto& l : listeners) holdsAll = holdsAll && PortListeners::heldBy(pid, l.inode);
      if (holdsAll) return pid;
    }
    return std::nullopt;
  });
}

bool isExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Probes the port until it answers; fails when the helper exits first or the
// time runs out. Ends with a cancellation at the next probe or sleep.
Async<void> awaitReadiness(std::shared_ptr<State> s, std::shared_ptr<Subprocess> process,
                           std::shared_ptr<ReaderHandle> reader, std::uint16_t port) {
  const double deadline = bootSeconds() + s->timing.readyTimeout.count();
  // The helper usually listens within milliseconds of its launch: the first
  // looks come soon after it, then the pause doubles up to `pollInterval`.
  Seconds pause = std::min(kFirstReadinessPause, s->timing.pollInterval);
  for (;;) {
    if (co_await PortProbe::isListening(s->clock, "localhost", port, kReadinessProbe) &&
        co_await ourListener(s->binary, port, process->pid(), false)) {
      co_return;
    }
    co_await checkCancellation();

    if (auto end = process->poll()) {
      co_await onBackgroundThread([reader] { reader->waitFor(kReaderAfterExit); });
      std::string log = s->joinedLines();
      {
        std::lock_guard lk(s->mu);
        if (s->process == process) {
          s->process.reset();
          s->reader.reset();
        }
      }
      throw NASLinkError::tunnelExited(end->status, std::move(log));
    }

    // The lines as they are now; the helper is stopped on the way out.
    if (bootSeconds() >= deadline) throw NASLinkError::tunnelTimeout(s->joinedLines());

    co_await s->clock->sleep(pause);
    pause = std::min(pause * 2, s->timing.pollInterval);
  }
}

Async<void> runStart(std::shared_ptr<State> s, NASConfig config) {
  const std::uint16_t port = config.localPort;
  std::optional<pid_t> running;
  {
    std::lock_guard lk(s->mu);
    s->localPort = port;
    if (s->process) running = s->process->pid();
    if (!running) running = s->adopted;
  }
  // A helper of ours already forwarding this port is used as it is. A
  // listener of anyone else's is not: ours is launched, and reports the port
  // taken if it is.
  if (co_await PortProbe::isListening(s->clock, "localhost", port, kAlreadyListeningProbe)) {
    if (auto holder = co_await ourListener(s->binary, port, running, true)) {
      std::lock_guard lk(s->mu);
      if (!s->process || s->process->pid() != *holder) s->adopted = *holder;
      co_return;
    }
  }
  co_await checkCancellation();

  if (!isExecutableFile(s->binary)) throw NASLinkError::molerunMissing(s->binary);

  // A helper of an earlier start (on another port, or one whose port no
  // longer answers) must not be left running beside the new one.
  co_await stopProcess(s);
  co_await checkCancellation();

  SpawnOptions options;
  options.executable = s->binary;
  // The access token goes on the helper's standard input: its arguments can
  // be read by every local user.
  const auto at = config.molerunAddr.rfind('@');
  if (at == std::string::npos) {
    options.arguments = {"forward", config.molerunAddr, std::to_string(port) + ":" + config.remoteSMB};
  } else {
    options.arguments = {"forward", "--token-stdin", config.molerunAddr.substr(at + 1),
                         std::to_string(port) + ":" + config.remoteSMB};
    options.stdinData = config.molerunAddr.substr(0, at) + "\n";
  }
  {
    std::lock_guard lk(s->mu);
    s->lines.clear();
  }

  std::shared_ptr<Subprocess> process;
  try {
    process = Subprocess::spawn(options);
  } catch (const std::exception& e) {
    throw NASLinkError::tunnelExited(-1, redact(e.what()));
  }
  auto reader = std::make_shared<ReaderHandle>();
  std::thread(readOutput, std::weak_ptr<State>(s), process, reader).detach();
  {
    std::lock_guard lk(s->mu);
    s->process = process;
    s->reader = reader;
    s->adopted.reset();
  }

  std::exception_ptr failure;
  try {
    co_await awaitReadiness(s, process, reader, port);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A start that does not succeed never leaves its helper behind. A
  // cancelled task cannot wait, so the stop runs in a task of its own.
  co_await uncancellable(s->executor, [s, process]() -> Async<void> { co_await stopProcess(s, process); });
  std::rethrow_exception(failure);
}

// Starts a new shared start; called with `s->mu` held.
std::shared_ptr<Flight> launchFlight(const std::shared_ptr<State>& s, NASConfig config) {
  auto flight = std::make_shared<Flight>();
  // The body never runs inline, so the flight is stored before it can end.
  flight->task = Task<void>::spawn(s->executor, [s, flight, config = std::move(config)]() -> Async<void> {
    std::exception_ptr error;
    try {
      co_await runStart(s, config);
    } catch (...) {
      error = std::current_exception();
    }
    std::vector<AsyncStream<bool>> listeners;
    {
      std::lock_guard lk(s->mu);
      // A stop overlapping the start wins: its callers learn that the tunnel
      // went down under them, not that they were cancelled.
      if (flight->stopped && isCancellation(error)) {
        error = std::make_exception_ptr(NASLinkError::disconnectedDuringConnect());
      }
      if (s->inFlight == flight) s->inFlight.reset();
      flight->done = true;
      listeners.swap(flight->listeners);
    }
    for (auto& l : listeners) l.finish(error);
    if (error) std::rethrow_exception(error);
  });
  return flight;
}

// Waits for a task to end, whatever its outcome; not interrupted by the
// caller's cancellation.
Async<void> awaitEnd(Task<void> task) {
  try {
    co_await task.value();
  } catch (...) {
  }
}

}  // namespace

MolerunTunnel::MolerunTunnel(Executor executor, std::shared_ptr<Clock> clock, std::filesystem::path binary,
                             Timing timing, LogSink log)
    : s_(std::make_shared<State>()) {
  s_->executor = std::move(executor);
  s_->clock = std::move(clock);
  s_->binary = std::move(binary);
  s_->timing = timing;
  s_->log = std::move(log);
}

MolerunTunnel::~MolerunTunnel() {
  std::shared_ptr<Subprocess> process;
  Task<void> flight;
  {
    std::lock_guard lk(s_->mu);
    process = s_->process;
    if (s_->inFlight) {
      s_->inFlight->stopped = true;
      flight = s_->inFlight->task;
    }
  }
  flight.cancel();  // a start in flight stops the helper it launched
  if (process) process->signal(SIGTERM);
}

Async<void> MolerunTunnel::start(NASConfig config) {
  auto s = s_;
  for (;;) {
    std::shared_ptr<Flight> flight;
    Task<void> windingDown;
    AsyncStream<bool> outcome;
    {
      std::lock_guard lk(s->mu);
      if (s->inFlight && s->inFlight->abandoned) {
        windingDown = s->inFlight->task;
      } else {
        if (!s->inFlight) s->inFlight = launchFlight(s, config);
        flight = s->inFlight;
        ++flight->waiters;
        flight->listeners.push_back(outcome);
      }
    }
    if (windingDown) {
      // Its last caller gave up and it is being cancelled; start afresh once
      // it has ended.
      co_await awaitEnd(windingDown);
      continue;
    }

    // Waiting in the stream ends at once when this caller is cancelled; the
    // shared start goes on for the others.
    std::exception_ptr error;
    try {
      co_await outcome.next();
    } catch (...) {
      error = std::current_exception();
    }
    bool callerCancelled = false;
    if (isCancellation(error)) callerCancelled = co_await isCancelled();
    bool last = false;
    {
      std::lock_guard lk(s->mu);
      --flight->waiters;
      last = callerCancelled && flight->waiters == 0 && !flight->done;
      if (last) flight->abandoned = true;
    }
    if (last) {
      // Nobody waits any more: cancel the start, which stops its helper, and
      // return once that is done.
      flight->task.cancel();
      co_await awaitEnd(flight->task);
    }
    if (error) std::rethrow_exception(error);
    co_return;
  }
}

Async<void> MolerunTunnel::stop() {
  auto s = s_;
  co_await uncancellable(s->executor, [s]() -> Async<void> {
    // A start in flight is ended first (it stops a helper it launched), so
    // that it cannot launch one after this stop has looked.
    Task<void> flight;
    {
      std::lock_guard lk(s->mu);
      if (s->inFlight) {
        s->inFlight->stopped = true;
        flight = s->inFlight->task;
      }
    }
    if (flight) {
      flight.cancel();
      co_await awaitEnd(flight);
    }
    {
      std::lock_guard lk(s->mu);
      s->adopted.reset();
    }
    co_await stopProcess(s);
  });
}

Async<bool> MolerunTunnel::isUp() {
  std::optional<std::uint16_t> port;
  std::optional<pid_t> helper;
  {
    std::lock_guard lk(s_->mu);
    port = s_->localPort;
    if (s_->process) helper = s_->process->pid();
    if (!helper) helper = s_->adopted;
  }
  if (!port || !helper) co_return false;
  if (!co_await PortProbe::isListening(s_->clock, "localhost", *port, kIsUpProbe)) co_return false;
  co_return (co_await ourListener(s_->binary, *port, helper, false)).has_value();
}

std::vector<std::string> MolerunTunnel::lines() const {
  std::lock_guard lk(s_->mu);
  return {s_->lines.begin(), s_->lines.end()};
}

std::optional<int> MolerunTunnel::processID() const {
  std::lock_guard lk(s_->mu);
  if (!s_->process) return std::nullopt;
  return s_->process->pid();
}

std::size_t MolerunTunnel::killStrays(const std::filesystem::path& binary) {
  return HelperProcesses::endStrays(binary);
}

std::filesystem::path MolerunTunnel::bundledBinary(const std::filesystem::path& prefix) {
  return prefix / "libexec" / "kelvane" / "molerun";
}

}  // namespace kv
