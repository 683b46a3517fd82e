/*
 * Builds a fresh archive engine for each sync or verification from the shared services, the
 * options read at that moment, and a file pool sized to the worker count. warmUp can start the
 * scan and the catalog opening before a run connects; makeEngine then awaits the catalog. The
 * object must be owned by a shared pointer, since sync and verify hold themselves alive across
 * their awaits.
 */
#include "app/pipeline/ArchiveRuns.h"

#include "app/composition/CopyWorkers.h"

namespace kv {

// The passkey limits construction to this factory, so shared_from_this always finds an owner.
std::shared_ptr<ArchiveRuns> ArchiveRuns::make(Services services) {
  return std::make_shared<ArchiveRuns>(Passkey{}, std::move(services));
}

ArchiveRuns::ArchiveRuns(Passkey, Services services) : services_(std::move(services)) {}

// The pools stop and wait for the calls running on them.
ArchiveRuns::~ArchiveRuns() = default;

ArchiveEngineOptions ArchiveRuns::currentOptions() const {
  ArchiveEngineOptions o;
  o.concurrency = copyWorkersFromStored(services_.defaults->integer(DefaultsKey::copyWorkers));
  o.metadataBatch = 200;
  o.maxVerifyMismatches = 3;
  o.stallTimeout = Seconds{300};
  o.crawlWindow = Seconds{120};
  o.crawlBytesPerSecond = 16'384;
  o.maxConsecutiveDownloadFailures = 25;
  return o;
}

Executor ArchiveRuns::filePool(int threads) {
  std::lock_guard lock(mutex_);
  // One pool per thread count, made on first request and then kept: switching from 4 to 8 workers
  // leaves both pools alive.
  auto& pool = filePools_[threads];
  if (!pool) pool = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(threads));
  return pool->get_executor();
}

void ArchiveRuns::warmUp() {
  if (services_.catalog) {
    asio::co_spawn(
        services_.executor,
        [catalog = services_.catalog]() -> Async<void> {
          try {
            co_await catalog();
          } catch (...) {
            // The sync opens it again and reports what stops it.
          }
        },
        asio::detached);
  }
  // exchange returns the previous flag, so a second call while the scan runs returns here. The
  // flag is cleared only after the scan ends.
  if (!services_.warmUp || warming_.exchange(true)) return;
  asio::post(warmUpThread_, [this] {
    try {
      services_.warmUp();
    } catch (...) {
      // The sync's own scan meets the same failure and reports it.
    }
    warming_ = false;
  });
}

Async<std::shared_ptr<ArchiveEngine>> ArchiveRuns::makeEngine(Destination destination) {
  // Runs the tuning once, before the first engine, however many runs start together.
  std::call_once(prepared_, [this] {
    if (services_.prepare) services_.prepare();
  });
  auto catalog = co_await services_.catalog();
  const auto options = currentOptions();
  ArchiveEngineServices engineServices;
  engineServices.executor = services_.executor;
  engineServices.clock = services_.clock;
  engineServices.log = services_.log;
  engineServices.fileExecutor = filePool(options.concurrency);
  co_return ArchiveEngine::make(services_.photos, services_.metadata, std::move(catalog), std::move(destination),
                                options, std::move(engineServices));
}

Async<RunSummary> ArchiveRuns::sync(Destination destination, RunTrigger trigger, ArchiveProgressHandler progress) {
  auto self = shared_from_this();
  auto engine = co_await makeEngine(std::move(destination));
  co_return co_await engine->sync(trigger, std::move(progress));
}

Async<std::int64_t> ArchiveRuns::verify(Destination destination, ArchiveProgressHandler progress) {
  auto self = shared_from_this();
  auto engine = co_await makeEngine(std::move(destination));
  co_return co_await engine->verifyArchive(std::move(progress));
}

}  // namespace kv
