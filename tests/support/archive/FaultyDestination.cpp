/*
 * A DestinationFileSystemWrapper that passes every call through one shared State before forwarding
 * it to the wrapped destination. State::before logs and counts the call, runs the test's hook
 * without the lock, then applies the switches: a dead code or vanish fails the call, and rules
 * matched by call kind, path substring and the 1-based count of matching calls throw a simulated
 * system_error, block until release(), or mark a reader to flip its first byte. The wrapped
 * writers and readers share that State, so their write, flush, close and read calls meet the same
 * rules. freeSpace and volumeIdentity turn a simulated failure into no value.
 */
#include "tests/support/archive/FaultyDestination.h"

#include <cerrno>
#include <system_error>

namespace kv::test {
namespace {

// The words used in simulated error messages; both renames share the word "rename".
const char* nameOf(DestinationCall call) {
  switch (call) {
    case DestinationCall::createExclusive: return "create";
    case DestinationCall::write: return "write";
    case DestinationCall::flush: return "flush";
    case DestinationCall::close: return "close";
    case DestinationCall::openForReading: return "open";
    case DestinationCall::read: return "read";
    case DestinationCall::stat: return "stat";
    case DestinationCall::list: return "list";
    case DestinationCall::makeFolders: return "make folder";
    case DestinationCall::rename: return "rename";
    case DestinationCall::renameNoReplace: return "rename";
    case DestinationCall::remove: return "remove";
    case DestinationCall::freeSpace: return "free space";
    case DestinationCall::volumeIdentity: return "volume";
  }
  // Reached only for a value outside the listed enumerators.
  return "call";
}

[[noreturn]] void simulated(int code, DestinationCall call, const std::string& path) {
  // Gives messages such as "write a/b.jpg (simulated)", with an empty path shown as ".";
  // generic_category lets tests compare the code with errno values.
  throw std::system_error(code, std::generic_category(),
                          std::string(nameOf(call)) + " " + (path.empty() ? "." : path) + " (simulated)");
}

}  // namespace

struct FaultyDestination::State {
  enum class Action { fail, hang, flip };
  struct Rule {
    DestinationCall call;
    std::string pathPart;
    // from and to bound a window of matching calls: from 2, to 3 acts on the second and third
    // only.
    int from = 1;  // the first matching call the rule acts on (1-based)
    int to = 0;    // the last one; 0: no end
    Action action = Action::fail;
    int code = 0;
    // Counts every call matching kind and path, including those outside the window.
    int seen = 0;
  };

  mutable std::mutex mutex;
  std::condition_variable released;
  std::vector<Rule> rules;
  std::vector<LoggedCall> log;
  // One counter per DestinationCall, indexed by its value, with volumeIdentity as the highest
  // index used.
  std::vector<int> counts = std::vector<int>(static_cast<std::size_t>(DestinationCall::volumeIdentity) + 1, 0);
  bool vanished = false;
  int deadCode = 0;
  bool rootAsFile = false;
  std::vector<std::optional<std::string>> volumes;
  std::size_t nextVolume = 0;
  Hook hook;
  int hanging = 0;
  // A generation number: each release() bumps it, and a hanging call waits for it to change.
  std::uint64_t releases = 0;

  // Before every call: logs it, runs the hook, then applies the switches
  // (throws, or blocks). Returns whether a matching flip rule applies.
  bool before(DestinationCall call, const std::string& path) {
    Hook h;
    {
      std::lock_guard lock(mutex);
      log.push_back(LoggedCall{call, path});
      ++counts[static_cast<std::size_t>(call)];
      h = hook;
    }
    // The hook runs without the lock; std::mutex is not recursive, so a hook calling back into
    // this destination would otherwise deadlock.
    if (h) h(call, path);
    std::unique_lock lock(mutex);
    // A dead code is checked before vanish, and both before any rule; the call is already logged
    // and counted either way.
    if (deadCode != 0) simulated(deadCode, call, path);
    if (vanished) simulated(ENOENT, call, path);
    bool flip = false;
    std::optional<int> failCode;
    bool hang = false;
    // Every matching rule advances its count even after another rule decided, and the first
    // matching fail rule's code wins.
    for (auto& rule : rules) {
      if (rule.call != call) continue;
      if (!rule.pathPart.empty() && path.find(rule.pathPart) == std::string::npos) continue;
      const int n = ++rule.seen;
      if (n < rule.from || (rule.to != 0 && n > rule.to)) continue;
      switch (rule.action) {
        case Action::fail:
          if (!failCode) failCode = rule.code;
          break;
        case Action::hang:
          hang = true;
          break;
        case Action::flip:
          flip = true;
          break;
      }
    }
    // A hang comes before a fail, so a call matching both throws only after release().
    if (hang) {
      ++hanging;
      const std::uint64_t seenReleases = releases;
      released.wait(lock, [&] { return releases != seenReleases; });
      --hanging;
    }
    if (failCode) simulated(*failCode, call, path);
    return flip;
  }
};

namespace {

class FaultyWritableFile final : public DestinationWritableFile {
 public:
  FaultyWritableFile(std::shared_ptr<FaultyDestination::State> state, std::string path,
                     std::unique_ptr<DestinationWritableFile> inner)
      : state_(std::move(state)), path_(std::move(path)), inner_(std::move(inner)) {}

  void write(std::span<const std::uint8_t> bytes) override {
    state_->before(DestinationCall::write, path_);
    inner_->write(bytes);
  }
  void flush() override {
    state_->before(DestinationCall::flush, path_);
    inner_->flush();
  }
  void close() override {
    // A repeated close returns here without being logged or counted.
    if (closed_) return;  // a second close is no call of its own
    closed_ = true;
    try {
      state_->before(DestinationCall::close, path_);
    } catch (...) {
      // The inner file is closed even on a simulated failure, then the original exception
      // propagates.
      inner_->close();  // closed whatever the outcome
      throw;
    }
    inner_->close();
  }

 private:
  std::shared_ptr<FaultyDestination::State> state_;
  std::string path_;
  std::unique_ptr<DestinationWritableFile> inner_;
  bool closed_ = false;
};

class FaultyReadableFile final : public DestinationReadableFile {
 public:
  FaultyReadableFile(std::shared_ptr<FaultyDestination::State> state, std::string path, bool flip,
                     std::unique_ptr<DestinationReadableFile> inner)
      : state_(std::move(state)), path_(std::move(path)), flip_(flip), inner_(std::move(inner)) {}

  std::size_t read(std::span<std::uint8_t> into) override {
    state_->before(DestinationCall::read, path_);
    const std::size_t n = inner_->read(into);
    // Only the first byte of the file is inverted, on the first read that returns bytes: 0x00
    // becomes 0xFF; later reads are untouched.
    if (flip_ && offset_ == 0 && n > 0) into[0] = static_cast<std::uint8_t>(~into[0]);
    offset_ += n;
    return n;
  }

 private:
  std::shared_ptr<FaultyDestination::State> state_;
  std::string path_;
  bool flip_;
  std::unique_ptr<DestinationReadableFile> inner_;
  std::size_t offset_ = 0;
};

}  // namespace

FaultyDestination::FaultyDestination(std::shared_ptr<DestinationFileSystem> target)
    : DestinationFileSystemWrapper(std::move(target)), state_(std::make_shared<State>()) {}

// Wakes any call still blocked in a hang so its thread can return.
FaultyDestination::~FaultyDestination() { release(); }

void FaultyDestination::fail(DestinationCall call, int code, std::string pathPart, int nth) {
  std::lock_guard lock(state_->mutex);
  // nth 0 gives from 1 and to 0, every matching call; nth 3 gives from 3 and to 3, only the third.
  state_->rules.push_back(State::Rule{call, std::move(pathPart), nth == 0 ? 1 : nth, nth, State::Action::fail, code});
}

void FaultyDestination::failFrom(DestinationCall call, int code, int from, std::string pathPart) {
  std::lock_guard lock(state_->mutex);
  // to 0 leaves the window open: every matching call from the from-th one on fails.
  state_->rules.push_back(State::Rule{call, std::move(pathPart), from, 0, State::Action::fail, code});
}

void FaultyDestination::flipByteOnRead(std::string pathPart) {
  std::lock_guard lock(state_->mutex);
  // A flip rule is matched on openForReading; the reader it opens then flips its first byte.
  state_->rules.push_back(
      State::Rule{DestinationCall::openForReading, std::move(pathPart), 1, 0, State::Action::flip, 0});
}

void FaultyDestination::hang(DestinationCall call, std::string pathPart) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(State::Rule{call, std::move(pathPart), 1, 0, State::Action::hang, 0});
}

void FaultyDestination::release() {
  {
    std::lock_guard lock(state_->mutex);
    // Hang rules are dropped so later calls do not block again, and the generation bump wakes the
    // calls blocked now.
    std::erase_if(state_->rules, [](const State::Rule& r) { return r.action == State::Action::hang; });
    ++state_->releases;
  }
  state_->released.notify_all();
}

void FaultyDestination::vanish() {
  std::lock_guard lock(state_->mutex);
  state_->vanished = true;
}

void FaultyDestination::goDead(int code) {
  std::lock_guard lock(state_->mutex);
  state_->deadCode = code;
}

void FaultyDestination::reportRootAsFile() {
  std::lock_guard lock(state_->mutex);
  state_->rootAsFile = true;
}

void FaultyDestination::setVolumes(std::vector<std::optional<std::string>> volumes) {
  std::lock_guard lock(state_->mutex);
  state_->volumes = std::move(volumes);
  // The sequence restarts from the first identity.
  state_->nextVolume = 0;
}

void FaultyDestination::setHook(Hook hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

void FaultyDestination::clearFaults() {
  // Hung calls are woken before the switches are reset; the log and counters are kept.
  release();
  std::lock_guard lock(state_->mutex);
  state_->rules.clear();
  state_->vanished = false;
  state_->deadCode = 0;
  state_->rootAsFile = false;
  state_->volumes.clear();
  state_->hook = nullptr;
}

int FaultyDestination::count(DestinationCall call) const {
  std::lock_guard lock(state_->mutex);
  return state_->counts[static_cast<std::size_t>(call)];
}

std::vector<LoggedCall> FaultyDestination::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

int FaultyDestination::hangingNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->hanging;
}

std::unique_ptr<DestinationWritableFile> FaultyDestination::createExclusive(const std::string& path) {
  state_->before(DestinationCall::createExclusive, path);
  return std::make_unique<FaultyWritableFile>(state_, path, DestinationFileSystemWrapper::createExclusive(path));
}

std::unique_ptr<DestinationReadableFile> FaultyDestination::openForReading(const std::string& path) {
  const bool flip = state_->before(DestinationCall::openForReading, path);
  return std::make_unique<FaultyReadableFile>(state_, path, flip, DestinationFileSystemWrapper::openForReading(path));
}

std::optional<DestinationEntryInfo> FaultyDestination::stat(const std::string& path) {
  {
    std::lock_guard lock(state_->mutex);
    // When vanished and not dead, stat answers nothing instead of throwing; the hook and rules are
    // skipped but the call is still logged and counted.
    if (state_->deadCode == 0 && state_->vanished) {
      state_->log.push_back(LoggedCall{DestinationCall::stat, path});
      ++state_->counts[static_cast<std::size_t>(DestinationCall::stat)];
      return std::nullopt;  // nothing is there any more
    }
  }
  state_->before(DestinationCall::stat, path);
  {
    std::lock_guard lock(state_->mutex);
    // Only the root path is reported as a 12-byte file, and only after before() let the call
    // through.
    if (path.empty() && state_->rootAsFile) return DestinationEntryInfo{DestinationEntryInfo::Kind::file, 12, 0};
  }
  return DestinationFileSystemWrapper::stat(path);
}

std::vector<DestinationFolderEntry> FaultyDestination::list(const std::string& path) {
  state_->before(DestinationCall::list, path);
  return DestinationFileSystemWrapper::list(path);
}

void FaultyDestination::makeFolders(const std::string& path) {
  state_->before(DestinationCall::makeFolders, path);
  DestinationFileSystemWrapper::makeFolders(path);
}

void FaultyDestination::rename(const std::string& from, const std::string& to) {
  // The path is logged as "from -> to", so a path part can match either side.
  state_->before(DestinationCall::rename, from + " -> " + to);
  DestinationFileSystemWrapper::rename(from, to);
}

void FaultyDestination::renameNoReplace(const std::string& from, const std::string& to) {
  state_->before(DestinationCall::renameNoReplace, from + " -> " + to);
  DestinationFileSystemWrapper::renameNoReplace(from, to);
}

void FaultyDestination::remove(const std::string& path) {
  state_->before(DestinationCall::remove, path);
  DestinationFileSystemWrapper::remove(path);
}

std::optional<std::int64_t> FaultyDestination::freeSpace() {
  try {
    // A simulated failure or dead code becomes no value, while a hang still blocks.
    state_->before(DestinationCall::freeSpace, "");
  } catch (...) {
    return std::nullopt;
  }
  return DestinationFileSystemWrapper::freeSpace();
}

std::optional<std::string> FaultyDestination::volumeIdentity() {
  try {
    state_->before(DestinationCall::volumeIdentity, "");
  } catch (...) {
    return std::nullopt;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->volumes.empty()) {
      // With volumes {A, B}, calls answer A, then B, then B on every later call.
      const std::size_t i = std::min(state_->nextVolume, state_->volumes.size() - 1);
      ++state_->nextVolume;
      return state_->volumes[i];
    }
  }
  return DestinationFileSystemWrapper::volumeIdentity();
}

}  // namespace kv::test
