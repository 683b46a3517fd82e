#pragma once
// RollingLog: the application's own diagnostic log.
//
// Every line goes to three places: the system log (category "app", info
// level, public), the file "Kelvane.log" in the given folder, and an
// in-memory list of the newest `memoryLines` lines that the details view and
// the diagnostics text read without touching the disk.
//
// A line is the time of the entry in ISO 8601 (UTC, whole seconds), one
// space and the message after `redact`, with its line breaks and control
// characters escaped (singleLine), so that every entry is one line and reads
// back whole; in the file each line ends with one line feed. The folder is
// made private (0700) and the files are 0600, also those of an earlier
// version. When the next line would take the file past `maxBytes`, the
// file becomes "Kelvane.1.log" (replacing the previous generation) and a new
// one is started; a line longer than `maxBytes` is still written whole to an
// empty file.
//
// At creation the in-memory list starts from the tail of the existing file
// (blank lines are not counted); the rotated file is not read.
//
// Failures never reach the caller: folder creation, rotation and close
// failures are ignored; a write or create failure goes to the system log only
// ("log write failed: …", "log create failed: …"), the line still enters the
// in-memory list, and the size count stays what the file really holds. A
// write that fails half-way (a full disk) is cut back, so the file never
// keeps a partial line that the next one would run into. A file deleted from
// outside is re-created by the next append.
//
// Thread safety: `append` and `recentLines` may be called from any thread.
// One lock guards the lines, the size count and every file operation, so the
// order of lines in the file equals their order in memory. The timestamp is
// taken and the system log written before the lock is taken.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Clock.h"
#include "core/Log.h"

namespace kv {

class RollingLog {
 public:
  static constexpr std::string_view kFileName = "Kelvane.log";
  static constexpr std::string_view kRotatedFileName = "Kelvane.1.log";
  // The limits of both compositions.
  static constexpr std::int64_t kDefaultMaxBytes = 5'000'000;
  static constexpr int kDefaultMemoryLines = 2000;

  // Never fails. `memoryLines` below 1 counts as 1. `systemLog` is the
  // channel the lines are also written to (category "app"); `clock` stamps
  // them.
  RollingLog(std::filesystem::path folder, std::int64_t maxBytes, int memoryLines, Logger systemLog,
             std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());

  RollingLog(const RollingLog&) = delete;
  RollingLog& operator=(const RollingLog&) = delete;

  void append(std::string_view message);

  // The newest `count` lines (all when there are fewer), oldest first.
  std::vector<std::string> recentLines(std::size_t count) const;

  const std::filesystem::path& fileURL() const { return fileURL_; }
  const std::filesystem::path& rotatedURL() const { return rotatedURL_; }
  std::int64_t maxBytes() const { return maxBytes_; }
  std::size_t memoryLines() const { return memoryLines_; }
  // The bytes the current file is believed to hold.
  std::int64_t fileBytes() const;

 private:
  void writeToFile(const std::string& bytes);  // with mu_ held

  std::filesystem::path fileURL_;
  std::filesystem::path rotatedURL_;
  std::int64_t maxBytes_;
  std::size_t memoryLines_;
  Logger logger_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_; oldest first
  std::int64_t fileBytes_ = 0;     // guarded by mu_
};

}  // namespace kv
