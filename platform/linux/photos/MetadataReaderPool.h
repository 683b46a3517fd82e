#pragma once
// MetadataReaderPool: reads files' metadata in helper processes
// (kelvane-metadata-reader, see MetadataReaderWorker.h), so that a file on
// which exiv2 aborts (its assertions), spins or eats memory cannot take the
// application down or stop a scan.
//
// - Up to `workers` helpers, each started when a read first needs it. A
//   helper is given one file at a time, or several at once that it answers
//   one by one, so a helper that dies died on the first file it has not
//   answered.
// - A read that takes longer than `timeBudget` kills its helper. The helper
//   limits its own address space to `memoryBudget` beyond what it holds
//   before the read plus the file's size (exiv2 maps some files whole).
// - A file on which the helper overran, ran out of memory, answered garbage
//   or died (twice: a second helper is given the file once more, in case
//   something else killed the first) is `unreadable`; the reason says which.
// - A helper that died is replaced at the next read. Helpers idle for
//   `idleTimeout` are stopped, and all of them with the pool.
// - Helpers inherit nothing but their socket (standard input and output)
//   and /dev/null (standard error), start with default signal handling and
//   run in their own process group (a terminal's Ctrl-C is the
//   application's to handle).
// - Without a helper (none given) every read runs in this process. When the
//   helper cannot be started (missing, not executable, no greeting within
//   `startBudget`), the log says so once and reads run in this process from
//   then on.
//
// Thread-safe: `read` may be called from several threads at once; callers
// beyond `workers` wait for a free helper. Reads block. The pool must not be
// destroyed while a read runs.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "platform/linux/photos/MetadataReader.h"
#include "platform/linux/photos/MetadataReaderProtocol.h"

namespace kv {

class MetadataReaderPool {
 public:
  struct Settings {
    std::optional<std::filesystem::path> helper;  // none: read in this process
    int workers = 2;                              // at least 1
    std::chrono::milliseconds timeBudget{30'000};
    std::uint64_t memoryBudget = 1ull << 30;  // bytes; 0: unlimited
    std::chrono::milliseconds idleTimeout{30'000};
    std::chrono::milliseconds startBudget{10'000};
    Logger log;  // category "photokit"
  };

  explicit MetadataReaderPool(Settings settings);
  ~MetadataReaderPool();
  MetadataReaderPool(const MetadataReaderPool&) = delete;
  MetadataReaderPool& operator=(const MetadataReaderPool&) = delete;

  FileMetadataRead read(const std::filesystem::path& file, MediaFileKind kind);
  // The files' metadata, in their order, with the promises of `read`; a
  // helper is given all of them at once (it answers one by one, so what it
  // ended or overran on is still known, and the files after it go to
  // another helper).
  std::vector<FileMetadataRead> readBatch(const std::vector<MetadataReadRequest>& files);

  // Helpers running now; helpers started since the pool was made.
  std::size_t runningWorkers() const;
  std::size_t startedWorkers() const;
  // Reads go to helper processes (a helper is set and could be started).
  bool usesHelper() const;
  // Stops every helper that is not reading now.
  void stopIdleWorkers();

 private:
  // A busy worker belongs to the thread that checked it out; `pid` is also
  // read by the counters.
  struct Worker {
    std::atomic<pid_t> pid{-1};
    int fd = -1;
    metadata_protocol::FrameReader frames;
    bool busy = false;
    std::chrono::steady_clock::time_point idleSince;
  };
  enum class Exchange { replied, died, overran, garbage };

  std::size_t checkOut();
  void checkIn(std::size_t slot);
  bool start(Worker& worker);
  // A read by a helper, from attempt `firstAttempt` of two (1: a helper has
  // died on this file already, with `lastEnd`).
  FileMetadataRead readOne(const std::filesystem::path& file, MediaFileKind kind, int firstAttempt,
                           std::string lastEnd);
  Exchange exchange(Worker& worker, const std::string& request, FileMetadataRead& reply, std::string& why);
  // Ends the helper, after waiting up to `grace` for it to end by itself,
  // and says what became of it.
  std::string stop(Worker& worker, std::chrono::milliseconds grace = {});
  void helperUnavailable(const std::string& why);
  void tidy();

  const Settings settings_;
  const std::vector<std::string> arguments_;

  mutable std::mutex mutex_;
  std::condition_variable freed_;    // a worker was checked in
  std::condition_variable changed_;  // for the tidier: an idle worker, or the end
  std::vector<Worker> workers_;      // guarded by mutex_ (a busy one by its reader)
  bool helperFailed_ = false;        // guarded by mutex_
  bool ending_ = false;              // guarded by mutex_
  std::size_t started_ = 0;          // guarded by mutex_
  std::thread tidier_;               // stops idle helpers; started with the first helper
};

}  // namespace kv
