#pragma once
// ArchiveEngine: one sync of the Photos library into the destination folder
// on the share, or one verification of the copies already there. The
// destination is a DestinationFileSystem whose root is that folder; every
// call on it goes through that layer.
// The run pipeline builds a fresh engine for every run and calls `sync` or
// `verifyArchive` once.
//
// sync (in this order; an error or a cancellation skips the rest):
//   1. access: the source must answer authorized or limited
//      (photosAccessDenied otherwise); the destination must be a folder
//      (destinationUnavailable otherwise);
//   2. enumeration: every asset of the library into the catalog (a page of
//      the source's listing at a time, new and changed assets stored
//      invalidated until their resources are recorded), the
//      resources of new and then changed assets recorded (a failed listing
//      is counted, logged and the asset invalidated so the next run checks it
//      again), assets missing from the library marked deleted (not when the
//      library returned nothing at all);
//   3. metadata (with a metadata source): titles, captions and keywords in
//      batches of `metadataBatch`, each asset asked at most once per run; a
//      failed fetch ends the phase, not the run;
//   4. copy: leftover temporary files of ours are removed first (names
//      "<name>.partial" and "<name>.<8 hex digits>.partial" in the year/month
//      folders, beside a path the catalog holds: nothing else is touched);
//      then `concurrency` workers over the pending rows, fetched 4 per
//      worker at a time, each row taken at most once per run; outcomes are
//      recorded with the catalog's back-off; `maxConsecutiveDownloadFailures`
//      failed downloads in a row stop the phase with downloadFailed; the first
//      error a worker throws (share gone, share full, catalog) cancels the
//      others and stops the run; a progress report every second beside the
//      workers;
//   5. sidecars for every verified original whose inputs changed; a sidecar
//      whose own file fails while the share answers is skipped (and tried
//      again next run), not the end of the run;
//   6. the outcome, the summary (logged and recorded in the catalog) and an
//      idle report, whatever ended the body; then the error is rethrown, or
//      the summary returned. A cancellation is no error: the summary with
//      outcome cancelled is returned. Once the run is cancelled its outcome
//      is cancelled, also when an error (of a worker, of the download
//      streak, of a later phase) arrives after the cancel: it is logged as
//      coming while stopping.
// Outcomes: complete; partial when a resource failed, a listing failed or a
// sidecar could not be written, or when the share went away or downloads
// kept failing after at least one resource was proven; failed otherwise (and always for shareFull, whose
// needed bytes become at least the sum of the pending rows' sizes).
//
// verifyArchive: every verified row's file on the share is hashed again
// (`concurrency` at a time, in row order) and compared with the catalog; a
// copy that is missing, unreadable or different is put back to pending with
// a reason, but only after the share was checked again (still a folder, on
// the same volume by DestinationFileSystem::volumeIdentity, listable). A
// share that is unreachable stops it with destinationUnavailable. Returns
// the number of copies put back, also when cancelled; checks already under
// way when it is cancelled are still handled when they end within a second
// (one that hangs on a share that does not answer is not waited for, and
// nothing is re-queued for it).
//
// Concurrency: the engine's operations and its counters live on its own
// strand (made over `services.executor`); copy workers and verification
// checks run as child tasks on `services.executor` and hand their results
// back to the strand, where they are handled one at a time in completion
// order. Every call on the destination (stat, listing, folder creation,
// opening, writing, closing, hashing, renames, removal) runs on
// `services.fileExecutor` (on `services.executor` without one) through
// FileCall, so a cancelled run stops waiting for a share that hangs while
// the call ends on its own. Progress reports are made on the strand, except
// during the library enumeration, where the photo source's thread calls the
// handler.
//
// Timing: every time the engine reads or sleeps (the 1-second ticker, ETAs,
// catalog times, the meter) comes from `services.clock`, so a manual clock
// drives it in tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "archive/ArchiveEngineOptions.h"
#include "archive/ArchiveProgress.h"
#include "archive/Catalog.h"
#include "archive/CopyReport.h"
#include "archive/DestinationFileSystem.h"
#include "archive/PhotoSource.h"
#include "archive/ResourceCopier.h"
#include "archive/RunStats.h"
#include "archive/SidecarPhase.h"
#include "archive/TransferMeter.h"
#include "archive/VerifyFinding.h"
#include "archive/VerifyStats.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/RunSummary.h"
#include "core/RunTrigger.h"
#include "core/async/Async.h"

namespace kv {

// The services an engine uses besides the library, the catalog and the
// destination.
struct ArchiveEngineServices {
  Executor executor;                     // required: the engine's strand, workers and checks
  std::shared_ptr<Clock> clock;          // required
  Logger log;                            // category "ZovarIviduva"
  std::optional<Executor> fileExecutor;  // calls on the destination (see above)
  std::filesystem::path spoolDirectory = defaultSpoolDirectory();
  std::size_t spoolChunk = 1'048'576;
};

class ArchiveEngine : public std::enable_shared_from_this<ArchiveEngine> {
 public:
  // `metadataSource` may be null (no metadata phase). The meter starts now.
  // `destination`'s root is the destination folder.
  static std::shared_ptr<ArchiveEngine> make(std::shared_ptr<PhotoSource> source,
                                             std::shared_ptr<PhotosMetadataSource> metadataSource,
                                             std::shared_ptr<Catalog> catalog,
                                             std::shared_ptr<DestinationFileSystem> destination,
                                             ArchiveEngineOptions options, ArchiveEngineServices services);

  ArchiveEngine(const ArchiveEngine&) = delete;
  ArchiveEngine& operator=(const ArchiveEngine&) = delete;

  // One sync (see above). `progress` may be null.
  Async<RunSummary> sync(RunTrigger trigger, ArchiveProgressHandler progress);

  // One verification (see above); the number of copies put back to pending.
  Async<std::int64_t> verifyArchive(ArchiveProgressHandler progress);

  // The counters of the last (or current) sync.
  Async<RunStats> stats();

  const ArchiveEngineOptions& options() const { return options_; }
  const std::shared_ptr<DestinationFileSystem>& destination() const { return destination_; }
  const std::shared_ptr<TransferMeter>& meter() const { return meter_; }
  // The copier the workers use (built once, shared by them).
  const ResourceCopier& copier() const { return copier_; }

 private:
  ArchiveEngine(std::shared_ptr<PhotoSource> source, std::shared_ptr<PhotosMetadataSource> metadataSource,
                std::shared_ptr<Catalog> catalog, std::shared_ptr<DestinationFileSystem> destination,
                ArchiveEngineOptions options, ArchiveEngineServices services);

  class CopyPhase;
  class Verification;

  // All of these run on strand_.
  Async<RunSummary> runSync(RunTrigger trigger, ArchiveProgressHandler progress);
  Async<void> syncBody(const ArchiveProgressHandler& progress);
  Async<void> enumerate(const ArchiveProgressHandler& progress);
  Async<void> fetchMetadata(const ArchiveProgressHandler& progress);
  Async<void> copyPending(const ArchiveProgressHandler& progress);
  Async<void> writeSidecars(const ArchiveProgressHandler& progress);
  Async<RunSummary> finishSync(RunTrigger trigger, std::exception_ptr error, const ArchiveProgressHandler& progress);
  Async<void> tick(const ArchiveProgressHandler& progress);
  Async<std::int64_t> runVerification(ArchiveProgressHandler progress);
  Async<std::int64_t> finishVerification(const VerifyStats& stats, Date startedAt, std::exception_ptr error,
                                         const ArchiveProgressHandler& progress);

  // Shared by both.
  Async<std::optional<ArchiveTotals>> totalsOrNothing();
  Async<void> idleReport(std::int64_t bytes, const ArchiveProgressHandler& progress);
  Async<bool> destinationIsFolder();
  Async<void> sweepPartials();
  // Where calls on the destination run.
  Executor fileExecutor() const { return services_.fileExecutor.value_or(services_.executor); }
  // The worker body for one row (runs off the strand).
  static Async<CopyReport> copyOne(std::shared_ptr<ArchiveEngine> self, ResourceRow row);
  Async<void> recordOutcome(const ResourceRow& row, const CopyOutcome& outcome);
  // The file name of the row's path now (after a relocation), else `filename`.
  Async<std::string> currentFilename(std::int64_t rowID, std::string filename);

  std::shared_ptr<PhotoSource> source_;
  std::shared_ptr<PhotosMetadataSource> metadataSource_;
  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<DestinationFileSystem> destination_;
  ArchiveEngineOptions options_;
  ArchiveEngineServices services_;
  Strand strand_;
  std::shared_ptr<TransferMeter> meter_;
  ResourceCopier copier_;
  RunStats stats_;  // only on strand_
};

}  // namespace kv
