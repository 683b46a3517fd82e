// ArchiveEngine::verifyArchive: re-reading every verified copy on the share.
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "archive/ArchiveEngine.h"
#include "archive/ArchiveEngineTexts.h"
#include "archive/FileCall.h"
#include "archive/Hashing.h"
#include "archive/ResultInbox.h"
#include "archive/ShareCheck.h"
#include "archive/ShareErrors.h"
#include "archive/ZovarIviduvaError.h"
#include "core/Redaction.h"
#include "core/async/Deadline.h"
#include "core/async/TaskGroup.h"

namespace kv {

namespace {

using namespace engine_text;

// Totals are read again after this many reuses, or when this old.
constexpr std::int64_t kMaxTotalsReuses = 49;
constexpr Seconds kTotalsMaxAge{0.25};
// How long a cancelled verification waits for the checks under way.
constexpr Seconds kCancelGrace{1.0};

std::string redactedText(const std::exception_ptr& error) { return redact(errorText(error)); }

}  // namespace

class ArchiveEngine::Verification {
 public:
  Verification(ArchiveEngine& engine, const ArchiveProgressHandler& progress, VerifyStats& stats, Date startedAt)
      : e_(engine),
        progress_(progress),
        stats_(stats),
        startedAt_(startedAt),
        width_(engine.options_.concurrency < 2 ? 1 : engine.options_.concurrency),
        files_(engine.fileExecutor()),
        group_(engine.services_.executor),
        inbox_(std::make_shared<ResultInbox<VerifyReport>>()) {}

  Async<void> run() {
    const std::string where = redact(e_.destination_->displayName());
    const ShareCheck start = co_await onFileExecutor(files_, [fs = e_.destination_] {
      ShareCheck check;
      check.folder = rootIsFolder(*fs);
      if (!check.folder) return check;
      try {
        check.volume = fs->volumeIdentity();
      } catch (...) {
      }
      return check;
    });
    if (!start.folder || !start.volume) throw ZovarIviduvaError::destinationUnavailable(where);
    stats_.volume = start.volume;

    for (auto& row : co_await e_.catalog_->verifiedResources()) {
      if (row.id) items_.push_back(Item{std::move(row), std::nullopt});
    }
    // The copies resources had before their content changed are checked
    // too: they are part of what the archive holds.
    for (auto& copy : co_await e_.catalog_->allEarlierCopies()) {
      ResourceRow row;
      row.id = copy.resourceID;
      row.relativePath = copy.relativePath;
      row.sha256 = copy.sha256;
      row.bytes = copy.bytes;
      row.state = ResourceState::verified;
      row.verifiedAt = copy.verifiedAt;
      if (copy.problem) problems_.insert(copy.id);
      items_.push_back(Item{std::move(row), std::move(copy)});
    }

    std::exception_ptr stopError;
    bool waitEnded = false;  // the wait for results was cancelled
    bool graceOver = false;  // the checks under way at the cancel had their moment
    try {
      co_await startChecks();
      while (running_ > 0) {
        auto next = inbox_->take();
        if (!next) {
          if (!waitEnded) {
            try {
              co_await inbox_->wait();
            } catch (...) {
              // Cancelled: no new checks, but the running ones are still
              // handled; they all have reported once the group is done.
              waitEnded = true;
              cancelled_ = true;
            }
          } else {
            // Cancelled: the checks still running get a moment to end and
            // are handled. A check that hangs on a share that does not
            // answer is not waited for (a pause would last as long as the
            // share's time limit and end as an unreachable share): its call
            // ends on its own and its finding is dropped; nothing is
            // re-queued for it.
            if (!graceOver) {
              graceOver = true;
              co_await withDeadline(e_.services_.clock, kCancelGrace, [group = group_]() -> Async<void> {
                try {
                  co_await group.wait();
                } catch (...) {
                }
              });
            }
            if (!(next = inbox_->take())) break;
          }
          if (!next) continue;
        }
        --running_;
        co_await handle(std::move(*next));
        co_await startChecks();
      }
    } catch (...) {
      stopError = std::current_exception();
    }
    if (stopError) {
      // The first failed handling stops everything; what the other checks
      // find is not looked at.
      group_.cancelAll();
      try {
        co_await group_.wait();
      } catch (...) {
      }
      std::rethrow_exception(stopError);
    }
    if (cancelled_ || co_await isCancelled()) throw CancelledError();
  }

 private:
  // Starts checks in row order until `width_` run.
  Async<void> startChecks() {
    while (running_ < width_ && next_ < items_.size() && !cancelled_) {
      if (co_await isCancelled()) {
        cancelled_ = true;
        co_return;
      }
      const Item& item = items_[next_++];
      ResourceRow row = item.row;
      std::optional<std::int64_t> earlierCopyID;
      if (item.earlier) earlierCopyID = item.earlier->id;
      ++running_;
      auto inbox = inbox_;
      auto call = FileCall<std::string>::start(files_, [fs = e_.destination_, path = row.relativePath] {
        return Hashing::sha256(*fs, path);
      });
      group_.spawn([inbox, call, row = std::move(row), earlierCopyID]() mutable -> Async<void> {
        VerifyReport report{std::move(row), VerifyFinding::intact(), earlierCopyID};
        // A check that has started is handled, also after a cancel: it waits
        // for its digest whatever happens to the verification.
        try {
          report.finding = findingForDigest(report.row, co_await call.resultAtTheEnd());
        } catch (...) {
          report.finding = findingForReadError(std::current_exception());
        }
        inbox->put(std::move(report));
      });
    }
  }

  Async<void> handle(VerifyReport r) {
    const VerifyFinding& finding = r.finding;
    if (finding.kind == VerifyFinding::Case::outage) throw ZovarIviduvaError::destinationUnavailable(finding.text);

    if (r.earlierCopyID) {
      co_await handleEarlierCopy(r);
    } else if (finding.kind == VerifyFinding::Case::intact) {
      ++stats_.intact;
    } else {
      const std::string reason = requeueReason(r.row, finding);
      co_await recheckShare();
      stats_.totals.reset();
      co_await e_.catalog_->requeue(*r.row.id, reason);
      ++stats_.mismatches;
      e_.services_.log.error(kRequeued, pub(reason), priv(redact(r.row.relativePath)));
    }

    ++stats_.checked;
    const Date now = e_.services_.clock->now();
    if (stats_.totals && stats_.filesSinceTotals <= kMaxTotalsReuses &&
        secondsBetween(stats_.totalsAt, now) < kTotalsMaxAge) {
      ++stats_.filesSinceTotals;
    } else {
      stats_.totals = co_await e_.catalog_->totals();
      stats_.totalsAt = e_.services_.clock->now();
      stats_.filesSinceTotals = 0;
    }

    ArchiveProgress p;
    p.phase = ArchivePhase::verifying;
    p.totals = *stats_.totals;
    p.bytesCopiedThisRun = 0;
    p.currentFilename = std::filesystem::path(r.row.relativePath).filename().string();
    const auto total = static_cast<double>(items_.size());
    const auto checked = static_cast<double>(stats_.checked);
    p.etaSeconds = secondsBetween(startedAt_, e_.services_.clock->now()).count() / checked * (total - checked);
    if (progress_) progress_(p);
  }

  // An earlier copy cannot be copied again (the library holds other bytes
  // now): what is wrong with it is counted and logged like a re-queued copy
  // and noted on the copy in the catalog, and the resource's current copy is
  // left alone.
  Async<void> handleEarlierCopy(const VerifyReport& r) {
    const std::int64_t id = *r.earlierCopyID;
    const bool hadProblem = problems_.contains(id);
    if (r.finding.kind == VerifyFinding::Case::intact) {
      ++stats_.intact;
      if (hadProblem) co_await e_.catalog_->noteEarlierCopyProblem(id, std::nullopt);
      co_return;
    }
    const std::string problem = earlierCopyProblem(r.row, r.finding);
    co_await recheckShare();
    co_await e_.catalog_->noteEarlierCopyProblem(id, problem);
    ++stats_.mismatches;
    e_.services_.log.error(kEarlierCopyProblem, pub(problem), priv(redact(r.row.relativePath)));
  }

  // A copy is put back only while the share verification started on is
  // still there: the same folder, on the same volume, listable.
  Async<void> recheckShare() {
    // Also after a cancel: the report being handled is from a check that
    // had already started.
    const ShareCheck check = co_await FileCall<ShareCheck>::start(files_, [fs = e_.destination_] {
                               return checkShare(*fs);
                             }).resultAtTheEnd();
    const std::string where = redact(e_.destination_->displayName());
    if (!check.folder) throw ZovarIviduvaError::destinationUnavailable(where);
    if (!check.volume || *check.volume != *stats_.volume)
      throw ZovarIviduvaError::destinationUnavailable(where + std::string(kNoLongerSameVolume));
    if (check.listingError) throw ZovarIviduvaError::destinationUnavailable(redactedText(check.listingError));
  }

  ArchiveEngine& e_;
  const ArchiveProgressHandler& progress_;
  VerifyStats& stats_;
  const Date startedAt_;
  const int width_;
  const Executor files_;
  TaskGroup group_;
  std::shared_ptr<ResultInbox<VerifyReport>> inbox_;
  // What is checked: the verified rows in id order, then the earlier copies.
  struct Item {
    ResourceRow row;
    std::optional<EarlierCopy> earlier;
  };
  std::vector<Item> items_;
  std::unordered_set<std::int64_t> problems_;  // earlier copies that had a problem noted
  std::size_t next_ = 0;
  int running_ = 0;
  bool cancelled_ = false;
};

Async<std::int64_t> ArchiveEngine::verifyArchive(ArchiveProgressHandler progress) {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self, progress = std::move(progress)]() -> Async<std::int64_t> {
    co_return co_await self->runVerification(progress);
  });
}

Async<std::int64_t> ArchiveEngine::runVerification(ArchiveProgressHandler progress) {
  VerifyStats stats;
  const Date startedAt = services_.clock->now();
  std::exception_ptr error;
  try {
    Verification verification(*this, progress, stats, startedAt);
    co_await verification.run();
  } catch (...) {
    error = std::current_exception();
  }
  auto self = shared_from_this();
  co_return co_await uncancellable(strand_, [self, stats, startedAt, error, progress]() -> Async<std::int64_t> {
    co_return co_await self->finishVerification(stats, startedAt, error, progress);
  });
}

Async<std::int64_t> ArchiveEngine::finishVerification(const VerifyStats& stats, Date startedAt,
                                                      std::exception_ptr error,
                                                      const ArchiveProgressHandler& progress) {
  RunOutcome outcome = stats.mismatches > 0 ? RunOutcome::partial : RunOutcome::complete;
  if (error && isCancellation(error)) {
    outcome = RunOutcome::cancelled;
    error = nullptr;
  } else if (error) {
    outcome = RunOutcome::failed;
  }

  RunSummary summary;
  summary.trigger = RunTrigger::verify;
  summary.startedAt = startedAt;
  summary.endedAt = services_.clock->now();
  summary.assetsSeen = 0;
  summary.resourcesVerified = stats.intact;
  summary.resourcesFailed = stats.mismatches;
  summary.bytesCopied = 0;
  summary.outcome = outcome;

  services_.log.notice(kVerifySummary, pub(storedString(outcome)), pub(stats.intact), pub(stats.mismatches));
  if (error) services_.log.error(kVerifyStopped, priv(redactedText(error)));
  try {
    co_await catalog_->recordRun(summary);
  } catch (...) {
    services_.log.error(kCouldNotRecordVerifyRun, priv(redactedText(std::current_exception())));
  }
  co_await idleReport(0, progress);
  if (error) std::rethrow_exception(error);
  co_return stats.mismatches;
}

}  // namespace kv
