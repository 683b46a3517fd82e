#pragma once
// ArchiveRuns: a fresh archive engine for every sync and every verification,
// over the photo source, the metadata source, the catalog (opened on first
// use) and the destination of that run.
//
// The engine's options are read from the user defaults at the start of
// every run, so a change of the copy worker count applies to the next run:
// concurrency = "copyWorkers" when it is one of 2, 4, 6, 8, 12, else 6;
// metadata batches of 200, at most 3 mismatches before a verification
// stops, a 300-second stall limit, a 120-second crawl window below 16,384
// bytes per second and 25 consecutive download failures.
//
// Calls on the destination run on a file pool of one thread per copy worker
// (a worker waiting in a flush or a read-back must not hold up the others).
// One pool is kept per worker count for the life of this object: a call
// abandoned on a share that hangs still has its thread when the run is over.
// `prepare` (the allocator tuning) runs once, before the first run.
//
// `warmUp` starts, on a thread of its own, the work of a sync that needs no
// destination — `Services::warmUp` (the photo folder's scan) — and the
// catalog's opening on the engine's executor, and returns at once: the run
// pipeline calls it before it connects, so that the scan and the connection
// overlap, and the sync that follows finds both done (or joins them). A
// warm-up asked for while one is still under way is not started again.
// Failures are left for the sync to meet.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/thread_pool.hpp>

#include "app/pipeline/RunPipeline.h"
#include "app/composition/UserDefaults.h"
#include "archive/ArchiveEngine.h"
#include "archive/Catalog.h"

namespace kv {

class ArchiveRuns : public std::enable_shared_from_this<ArchiveRuns> {
  struct Passkey {};

 public:
  struct Services {
    std::shared_ptr<PhotoSource> photos;
    std::shared_ptr<PhotosMetadataSource> metadata;  // may be null
    std::function<Async<std::shared_ptr<Catalog>>()> catalog;
    std::shared_ptr<UserDefaults> defaults;
    Executor executor;  // the engine's
    std::shared_ptr<Clock> clock;
    Logger log;  // category "ZovarIviduva"
    std::function<void()> prepare;
    std::function<void()> warmUp;  // may be empty
  };

  static std::shared_ptr<ArchiveRuns> make(Services services);
  ArchiveRuns(Passkey, Services services);
  ~ArchiveRuns();

  // The options a run started now would use.
  ArchiveEngineOptions currentOptions() const;

  void warmUp();

  Async<RunSummary> sync(Destination destination, RunTrigger trigger, ArchiveProgressHandler progress);
  Async<std::int64_t> verify(Destination destination, ArchiveProgressHandler progress);

 private:
  Async<std::shared_ptr<ArchiveEngine>> makeEngine(Destination destination);
  Executor filePool(int threads);

  Services services_;
  std::once_flag prepared_;
  std::mutex mutex_;
  std::map<int, std::unique_ptr<asio::thread_pool>> filePools_;  // guarded by mutex_
  std::atomic<bool> warming_{false};
  // Last member: destroyed first, so that a warm-up still running ends
  // while the services it uses are alive.
  asio::thread_pool warmUpThread_{1};
};

}  // namespace kv
