/*
 * Runs metadata reads in helper processes started with posix_spawn, talking to each over a Unix
 * socket pair in metadata_protocol frames. A reader checks out a worker slot under the mutex and
 * starts its helper if none runs. It sends request frames and waits for each reply frame within a
 * deadline, then checks the slot back in. A timeout, a garbage answer or the helper's death stops
 * the helper and yields an unreadable outcome; readOne tries a second helper after a death, and
 * readBatch resumes after the last file that was answered. The first check-in of a running helper
 * starts the tidier thread, which stops helpers idle past idleTimeout. Once a start fails, reads
 * run in this process through readFileMetadata.
 */
#include "platform/linux/photos/MetadataReaderPool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>  // sigabbrev_np
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/linux/photos/FolderLibraryTexts.h"

extern char** environ;

namespace kv {

namespace {

namespace protocol = metadata_protocol;
using SteadyClock = std::chrono::steady_clock;

// Formats a duration as seconds for reasons, using the shortest decimal form: 30000 ms gives "30
// s" and 1500 ms gives "1.5 s". If to_chars fails, whole seconds are used.
std::string seconds(std::chrono::milliseconds d) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(d.count()) / 1000.0);
  return (ec == std::errc() ? std::string(buffer, end) : std::to_string(d.count() / 1000)) + " s";
}

// Turns a waitpid status into the reason an unreadable outcome carries: an abort from an assertion
// reads "the reader crashed (SIGABRT)", and an exit with 3 reads "the reader quit (status 3)".
std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    const std::string signal = name ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(status));
    return "the reader crashed (" + signal + ")";
  }
  if (WIFEXITED(status)) return "the reader quit (status " + std::to_string(WEXITSTATUS(status)) + ")";
  return "the reader ended";
}

// Waits up to `grace` for the process to end by itself, then kills it; its
// status either way (-1 when it was not ours to wait for).
int reap(pid_t pid, std::chrono::milliseconds grace) {
  int status = 0;
  const auto deadline = SteadyClock::now() + grace;
  for (;;) {
    // WNOHANG returns 0 while the helper still runs, so this polls once a millisecond. With a zero
    // grace the deadline is already reached after the first poll, and the helper is killed at
    // once.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (SteadyClock::now() >= deadline) break;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  // After SIGKILL the wait blocks, so the killed helper is collected and does not linger as a
  // zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a helper that has closed its end into an EPIPE failure rather
    // than a SIGPIPE that would end this process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Received { frame, timedOut, ended, garbage };

Received receive(int fd, protocol::FrameReader& frames, SteadyClock::time_point deadline, std::string& payload) {
  char buffer[16384];
  for (;;) {
    // Frames already buffered are handed out before reading again, since in a batch one read can
    // carry several replies.
    if (auto p = frames.next()) {
      payload = std::move(*p);
      return Received::frame;
    }
    if (frames.broken()) return Received::garbage;
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as timed out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return Received::timedOut;
    pollfd p{fd, POLLIN, 0};
    // Capped at a minute to fit poll's int timeout. The loop recomputes what is left after each
    // wake.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return Received::ended;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of 0 bytes is end of stream: the helper closed its socket or exited.
    if (n <= 0) return Received::ended;
    frames.append(buffer, static_cast<std::size_t>(n));
  }
}

// posix_spawn's attribute and file action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

// settings_ is declared before arguments_ and workers_, so it is already moved in when they read
// it. The helper's time limit is twice the budget rounded up to seconds, plus one: 30000 ms gives
// 61. A workers setting of 0 or less still gets one slot.
MetadataReaderPool::MetadataReaderPool(Settings settings)
    : settings_(std::move(settings)),
      arguments_{settings_.helper ? settings_.helper->string() : std::string(), "--memory-budget",
                 std::to_string(settings_.memoryBudget), "--time-limit",
                 // The helper's own limit, for when this process is gone:
                 // well beyond the budget it is killed at from here.
                 std::to_string(std::chrono::ceil<std::chrono::seconds>(settings_.timeBudget * 2).count() + 1)},
      workers_(static_cast<std::size_t>(std::max(1, settings_.workers))) {}

// ending_ is set under the mutex so that tidy leaves its loop. The tidier is joined before the
// workers are stopped, so the two never stop the same helper at once.
MetadataReaderPool::~MetadataReaderPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (tidier_.joinable()) tidier_.join();
  for (auto& w : workers_) stop(w);
}

std::size_t MetadataReaderPool::runningWorkers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.pid > 0; }));
}

std::size_t MetadataReaderPool::startedWorkers() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool MetadataReaderPool::usesHelper() const {
  std::lock_guard lock(mutex_);
  return settings_.helper && !helperFailed_;
}

FileMetadataRead MetadataReaderPool::read(const std::filesystem::path& file, MediaFileKind kind) {
  if (!usesHelper()) return readFileMetadata(file, kind);
  return readOne(file, kind, 0, {});
}

FileMetadataRead MetadataReaderPool::readOne(const std::filesystem::path& file, MediaFileKind kind, int firstAttempt,
                                             std::string lastEnd) {
  // The slot is held across both attempts. A retry reuses it with a newly started helper, because
  // stop has reset pid to -1.
  const std::size_t slot = checkOut();
  Worker& worker = workers_[slot];  // ours until checked in
  const std::string request = protocol::frame(protocol::encodeRequest({file, kind}));
  // From attempt 0 a helper may die once before a second is started; from attempt 1 only one
  // helper is tried.
  for (int attempt = firstAttempt; attempt < 2; ++attempt) {
    if (worker.pid < 0 && (!usesHelper() || !start(worker))) {
      checkIn(slot);
      // Never here what a helper has just died on.
      if (attempt > 0) return FileMetadataRead::unreadableBecause(lastEnd);
      return readFileMetadata(file, kind);
    }
    FileMetadataRead reply;
    std::string why;
    switch (exchange(worker, request, reply, why)) {
      case Exchange::replied:
        // A helper that ran out of memory, or said more than it was asked,
        // is not trusted with the next file.
        if (reply.outcome == FileMetadataRead::Outcome::unreadable || worker.frames.pending() > 0) stop(worker);
        checkIn(slot);
        return reply;
      // exchange has already stopped the helper and put its end reason in why. The next attempt
      // starts a fresh helper.
      case Exchange::died:
        lastEnd = why;
        continue;
      case Exchange::overran:
      // The helper is already killed. Neither outcome is retried: the file is unreadable at once.
      case Exchange::garbage:
        checkIn(slot);
        return FileMetadataRead::unreadableBecause(why);
    }
  }
  // Reached only when both attempts died, and it reports the second end's reason.
  checkIn(slot);
  return FileMetadataRead::unreadableBecause(lastEnd);
}

std::vector<FileMetadataRead> MetadataReaderPool::readBatch(const std::vector<MetadataReadRequest>& files) {
  std::vector<FileMetadataRead> out(files.size());
  std::size_t next = 0;
  int fruitless = 0;  // helpers in a row that ended before they took a file
  // next is the first file without an answer. Each pass of this loop gives the files from there on
  // to one helper.
  while (next < files.size()) {
    if (!usesHelper()) {
      for (; next < files.size(); ++next) out[next] = readFileMetadata(files[next].file, files[next].kind);
      break;
    }
    const std::size_t slot = checkOut();
    Worker& worker = workers_[slot];  // ours until checked in
    if (worker.pid < 0 && (!usesHelper() || !start(worker))) {
      checkIn(slot);
      continue;  // read here from now on (the log has said why)
    }
    // Every request at once: the helper reads them in order and answers
    // each as it is done, so it never waits for this side between files,
    // and its answers still tell which file it was on when it ended.
    std::string requests;
    // Requests are built for every remaining file, not only the next one. After a helper ends, the
    // next pass resends from the first unanswered file.
    for (std::size_t i = next; i < files.size(); ++i) {
      requests += protocol::frame(protocol::encodeRequest({files[i].file, files[i].kind}));
    }
    if (!sendAll(worker.fd, requests)) {
      // It ended while idle, or is ending now: another one takes the files.
      const std::string end = stop(worker, std::chrono::seconds(1));
      checkIn(slot);
      // Two helpers in a row could not even be sent the requests. The file at next is then given
      // up with the second end's reason, so the loop moves on instead of starting helpers forever.
      if (++fruitless >= 2) {
        out[next++] = FileMetadataRead::unreadableBecause(end);
        fruitless = 0;
      }
      continue;
    }
    std::size_t i = next;
    std::optional<std::string> diedOn;
    // Each answer gets a full timeBudget from when waiting for it begins, so a batch of n files
    // may take up to n budgets.
    for (; i < files.size(); ++i) {
      std::string payload;
      const auto received = receive(worker.fd, worker.frames, SteadyClock::now() + settings_.timeBudget, payload);
      if (received == Received::frame) {
        if (auto decoded = protocol::decodeReply(payload)) {
          out[i] = std::move(*decoded);
          if (out[i].outcome != FileMetadataRead::Outcome::unreadable) continue;
          // A helper that ran out of memory is not trusted with the rest.
          stop(worker);
          ++i;
          break;
        }
      }
      if (received == Received::frame || received == Received::garbage) {
        stop(worker);
        out[i++] = FileMetadataRead::unreadableBecause("the reader gave an answer that could not be understood");
        break;
      }
      if (received == Received::timedOut) {
        stop(worker);
        out[i++] = FileMetadataRead::unreadableBecause("the reader took longer than " + seconds(settings_.timeBudget));
        break;
      }
      // The stream ended. i stays on the file the helper was reading, and that file is retried
      // below.
      diedOn = stop(worker, std::chrono::seconds(1));
      break;
    }
    // A helper that said more than it was asked is not trusted either.
    if (worker.pid > 0 && worker.frames.pending() > 0) stop(worker);
    checkIn(slot);
    // readOne starts at attempt 1, so only one more helper is tried. A failed start gives the
    // first end's reason instead of a read in this process.
    if (diedOn) {
      // It died on this file: a second helper is given it once more, in
      // case something else killed the first.
      out[i] = readOne(files[i].file, files[i].kind, 1, *diedOn);
      ++i;
    }
    // Progress resets the fruitless count. For example, with five files, answers for 0 and 1 and a
    // death on 2, out[2] comes from readOne, next becomes 3, and the next pass sends 3 and 4.
    if (i > next) fruitless = 0;
    next = i;
  }
  return out;
}

std::size_t MetadataReaderPool::checkOut() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A running idle helper first, so that helpers start only as needed.
    std::optional<std::size_t> free;
    // Example: slot 0 is busy, slot 1 is idle without a helper and slot 2 is idle with one, so
    // slot 2 is taken. Slot 1 would be taken only if slot 2 were busy too.
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (workers_[i].busy) continue;
      if (workers_[i].pid > 0) {
        free = i;
        break;
      }
      if (!free) free = i;
    }
    if (free) {
      workers_[*free].busy = true;
      return *free;
    }
    // All slots are busy. This waits for checkIn, stopIdleWorkers or tidy to notify freed_.
    freed_.wait(lock);
  }
}

void MetadataReaderPool::checkIn(std::size_t slot) {
  bool startTidier = false;
  {
    std::lock_guard lock(mutex_);
    auto& w = workers_[slot];
    w.busy = false;
    w.idleSince = SteadyClock::now();
    // tidier_ stays joinable once started, so at most one tidier thread is ever started, and none
    // once the destructor has set ending_.
    startTidier = w.pid > 0 && !tidier_.joinable() && !ending_;
    if (startTidier) tidier_ = std::thread([this] { tidy(); });
  }
  // freed_ wakes one thread waiting in checkOut. changed_ makes the tidier recompute its next
  // deadline from this slot's new idleSince.
  freed_.notify_one();
  changed_.notify_all();
}

bool MetadataReaderPool::start(Worker& worker) {
  int sockets[2];
  // Close-on-exec keeps both ends out of any other child this process starts. The dup2 actions
  // below give the helper copies without the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    helperUnavailable("socketpair: " + std::error_code(errno, std::generic_category()).message());
    return false;
  }
  SpawnSetup setup;
  // Only the socket (as standard input and output) and /dev/null reach the
  // helper, whatever this process has open without close-on-exec.
  posix_spawn_file_actions_adddup2(&setup.actions, sockets[1], 0);
  posix_spawn_file_actions_adddup2(&setup.actions, sockets[1], 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // These signals are reset to default in the helper, because signals this process ignores would
  // otherwise stay ignored across exec.
  for (int s : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGXCPU}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (const auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes arguments_[0] as a path; it does not search PATH.
  const int rc = ::posix_spawn(&pid, arguments_[0].c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(sockets[1]);
  // The child's end is closed in this process whatever the outcome. Once it is, the helper's exit
  // shows up as end of stream on sockets[0].
  if (rc != 0) {
    ::close(sockets[0]);
    helperUnavailable(std::error_code(rc, std::generic_category()).message());
    return false;
  }
  worker.pid = pid;
  worker.fd = sockets[0];
  worker.frames = {};
  std::string payload;
  // The first frame must be a greeting of this protocol's version. Anything else, or nothing
  // within startBudget, marks the helper unavailable for good.
  const auto received = receive(worker.fd, worker.frames, SteadyClock::now() + settings_.startBudget, payload);
  if (received != Received::frame || !protocol::isGreeting(payload)) {
    const std::string end = stop(worker);
    helperUnavailable(received == Received::timedOut ? "no greeting within " + seconds(settings_.startBudget)
                      : received == Received::ended ? end
                                                    : "an unexpected greeting");
    return false;
  }
  std::lock_guard lock(mutex_);
  ++started_;
  return true;
}

MetadataReaderPool::Exchange MetadataReaderPool::exchange(Worker& worker, const std::string& request,
                                                          FileMetadataRead& reply, std::string& why) {
  // A failed send gets a one-second grace. The helper is likely already ending, and reaping it
  // gives its crash or exit reason rather than a kill.
  if (!sendAll(worker.fd, request)) {
    // It ended while idle (or on the last file, after answering), or is
    // ending now.
    why = stop(worker, std::chrono::seconds(1));
    return Exchange::died;
  }
  std::string payload;
  switch (receive(worker.fd, worker.frames, SteadyClock::now() + settings_.timeBudget, payload)) {
    case Received::frame:
      if (auto decoded = protocol::decodeReply(payload)) {
        reply = std::move(*decoded);
        return Exchange::replied;
      }
      [[fallthrough]];
    case Received::garbage:
      stop(worker);
      why = "the reader gave an answer that could not be understood";
      return Exchange::garbage;
    case Received::timedOut:
      // A helper over its time budget is killed with no grace.
      stop(worker);
      why = "the reader took longer than " + seconds(settings_.timeBudget);
      return Exchange::overran;
    case Received::ended:
      break;
  }
  // At end of stream a second is allowed, so that the status can explain the end.
  why = stop(worker, std::chrono::seconds(1));
  return Exchange::died;
}

std::string MetadataReaderPool::stop(Worker& worker, std::chrono::milliseconds grace) {
  std::string end = "the reader ended";
  // The socket is closed first, so a helper blocked on it sees end of stream and may exit by
  // itself within grace.
  if (worker.fd >= 0) ::close(worker.fd);
  if (worker.pid > 0) {
    const int status = reap(worker.pid, grace);
    if (status != -1) end = describeEnd(status);
  }
  worker.fd = -1;
  worker.pid = -1;
  // Leftover bytes from this helper would otherwise be read as the next helper's frames.
  worker.frames = {};
  return end;
}

void MetadataReaderPool::helperUnavailable(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    // The flag is never cleared: after the first failure no helper is started again, and the log
    // says so only once.
    if (helperFailed_) return;
    helperFailed_ = true;
  }
  settings_.log.error(folder_text::kMetadataReaderUnavailable, priv(settings_.helper->string()), priv(why));
}

void MetadataReaderPool::stopIdleWorkers() {
  std::vector<std::size_t> idle;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      // Marked busy so that checkOut and tidy leave these slots alone while they are stopped
      // outside the mutex.
      if (!workers_[i].busy && workers_[i].pid > 0) {
        workers_[i].busy = true;
        idle.push_back(i);
      }
    }
  }
  for (const auto i : idle) stop(workers_[i]);
  {
    std::lock_guard lock(mutex_);
    for (const auto i : idle) workers_[i].busy = false;
  }
  freed_.notify_all();
}

void MetadataReaderPool::tidy() {
  std::unique_lock lock(mutex_);
  // Each pass stops helpers idle for idleTimeout and sleeps until the earliest of the others is
  // due. For example, with 30 s and check-ins at 0 s and 10 s, it wakes at 30 s, stops the first
  // helper, then waits until 40 s.
  while (!ending_) {
    std::optional<SteadyClock::time_point> due;
    std::vector<std::size_t> expired;
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      const auto& w = workers_[i];
      if (w.busy || w.pid <= 0) continue;
      const auto at = w.idleSince + settings_.idleTimeout;
      if (at <= now) {
        expired.push_back(i);
      } else if (!due || at < *due) {
        due = at;
      }
    }
    if (!expired.empty()) {
      // Marked busy so that no reader checks these slots out while they are stopped without the
      // mutex.
      for (const auto i : expired) workers_[i].busy = true;
      lock.unlock();
      for (const auto i : expired) stop(workers_[i]);
      lock.lock();
      for (const auto i : expired) workers_[i].busy = false;
      freed_.notify_all();
      continue;
    }
    if (due) {
      changed_.wait_until(lock, *due);
    } else {
      // No helper is both idle and running. This sleeps until a checkIn or the destructor notifies
      // changed_.
      changed_.wait(lock);
    }
  }
}

}  // namespace kv
