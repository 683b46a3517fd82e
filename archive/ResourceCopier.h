#pragma once
// ResourceCopier: copies one resource from the photo source to its place on
// the share and proves the copy. It is the only code that writes resource
// files on the share.
//
// For one catalog row it downloads the resource's bytes (digesting them on
// the way) into a local spool file, writes them from the spool to
// "<target>.partial" beside the target (created exclusively), flushes it to
// the server, reads it back through the destination file system (which
// reads from the server, not from pages this machine kept; through the open
// file where the share can), compares digests, and only then moves it to
// its final name and closes it (moveWritten: with replace atomically, without
// replace refusing a taken name; the open file itself is renamed where the
// share can). A file already at
// the target is adopted when it holds the same bytes, replaced (atomically)
// when an owned row of ours wrote it, and otherwise left alone: the row is
// relocated to the next free name (at most 8 times per copy). A row with
// earlier copies (its content changed in the library after a verified copy)
// first compares the source's digest with theirs: the same bytes take the
// earlier copy's name back instead of making a second copy (see
// backToEarlierCopy in the implementation); nothing of an earlier copy is
// ever overwritten or removed.
//
// What is returned and what is thrown:
//   - returned (CopyOutcome): verified, mismatch, downloadFailed (source or
//     spool trouble, stalls), fileFailed (see below), cancelled;
//   - thrown (ends the run): ZovarIviduvaError destinationUnavailable and
//     shareFull (ShareErrors.h), CatalogError (unknownResource(-1) for a row
//     without id) and the catalog's database errors.
// A failed file call: out of space is shareFull; permission denied (EACCES,
// EPERM, EROFS) is destinationUnavailable; any other error makes the copier
// look at the share again (the root is a folder and can be listed): a share
// that no longer answers is destinationUnavailable, one that still answers
// means this one file is at fault, and the copy ends with fileFailed, so
// that one bad file cannot stop every run.
// Whatever the result, no ".partial" file of the copy and no spool file is
// left behind (after a cancellation the temporary file is removed once the
// call the copy stopped waiting for has ended; a sync also sweeps ours at the
// start of its copy phase); the final name only ever holds a file whose
// read-back digest matched the source, or a file that was there before.
//
// Concurrency: a value built once per run and shared (const) by several
// concurrent copies; it must outlive them. Within one copy three tasks
// cooperate: the download task (on the caller's executor), the writer (the
// calling task) and the stall watchdog. Every call on the destination runs
// on `fileExecutor` (a pool sized for the copy workers, so that a slow share
// does not hold the threads that strands of other objects need; without one,
// on the caller's executor), each copy's calls one after another on a strand
// of their own, through FileCall: a cancelled copy stops waiting at once and
// returns cancelled, while the call it was waiting for runs to its end and
// the copy's clean-up runs after it. The meter is shared and internally
// locked.
//
// Timing: the stall watchdog sleeps on `clock` and measures on its monotonic
// reading (a step of the wall clock neither fakes nor delays a stall); busy
// times on the meter are monotonic too, sample times wall-clock; a manual
// clock drives all of them in tests.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "archive/Catalog.h"
#include "archive/CopyOutcome.h"
#include "archive/DestinationFileSystem.h"
#include "archive/DownloadStalled.h"
#include "archive/KnownFolders.h"
#include "archive/PhotoSource.h"
#include "archive/ResourceRow.h"
#include "archive/ShareErrors.h"
#include "archive/Spool.h"
#include "archive/TransferMeter.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/async/Async.h"

namespace kv {

// A download slower than `bytesPerSecond` over one `window` is abandoned.
struct CrawlThreshold {
  Seconds window{120};
  std::int64_t bytesPerSecond = 16'384;

  bool operator==(const CrawlThreshold&) const = default;
};

// The most relocations one copy makes before it gives up.
inline constexpr int kMaxRelocations = 8;

struct ResourceCopier {
  using Outcome = CopyOutcome;

  std::shared_ptr<PhotoSource> source;
  std::shared_ptr<DestinationFileSystem> destination;  // its root is the destination folder
  std::shared_ptr<Catalog> catalog;
  bool networkAllowed = true;
  std::optional<Seconds> stallTimeout;  // no data for this long abandons the download
  std::optional<CrawlThreshold> crawl;
  std::shared_ptr<TransferMeter> meter;  // optional
  std::filesystem::path spoolDirectory = defaultSpoolDirectory();
  std::size_t spoolChunk = 1'048'576;
  // Ours, beyond the copy's own settings:
  std::shared_ptr<Clock> clock;         // required: watchdog sleeps, meter times
  Logger log;                           // category "ZovarIviduva"
  std::optional<Executor> fileExecutor;  // where calls on the destination run (see above)
  // What the run knows of the folders (made, found or listed), shared by
  // its copies and its sidecar phase; cleared when a run begins. Without
  // one, each copy looks at its folder on its own. Where the run knows the
  // final name is free, the look for a file already there is skipped: the
  // move without replacing still refuses a name that turned out taken.
  std::shared_ptr<KnownFolders> knownFolders;

  // Deletes every "*.spool" entry of spoolDirectory (left by a crash); a
  // missing folder, one that is not private to this user, and every deletion
  // error are ignored. Called once at the start of every copy phase.
  void clearSpool() const;

  // Copies one row (see above). The row's relative path may change through
  // relocation; the catalog then holds the new one (read the row again).
  Async<Outcome> copy(ResourceRow row) const;
};

}  // namespace kv
