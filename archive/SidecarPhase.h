#pragma once
// The sidecar phase of a sync: after the copy phase, every verified original
// gets its XMP sidecar (XMPSidecar) beside it on the share, written again
// only when the sidecar's inputs changed.
//
// For each verified row of type original, in id order (read from the
// catalog a page at a time with the asset, its metadata and the stored
// sidecar hash, Catalog::verifiedRowsWithSidecarInputs):
//   1. stop with CancelledError when the calling task is cancelled;
//   2. an asset the catalog no longer has is skipped silently;
//   3. h = XMPSidecar::inputsHash of the asset and its metadata; when the
//      catalog's stored hash for the asset equals h the sidecar is current
//      and nothing is written;
//   4. the document is written atomically (writeFileAtomically) to the
//      original's relative path + ".xmp" on the destination, e.g.
//      2024/05/IMG_0001.HEIC.xmp;
//   5. Catalog::recordSidecar(asset, that relative path, h, clock->now());
//   6. the catalog's totals are read and `report` is called with them and
//      the sidecar's file name.
//
// A sidecar that cannot be written is judged as the copier judges a file
// (failureIsTheFilesAlone): when the share still answers and only this file
// is at fault (a folder someone made at the sidecar's name, a name the
// server refuses, a file it keeps failing), the failure is logged, counted
// in `failed`, and the phase goes on with the next sidecar; the catalog
// keeps the old hash, so that sidecar is tried again next run. One bad
// file never stops every run.
//
// Errors (each ends the phase and the run; the catalog keeps the old hash,
// so the sidecar is tried again next run):
//   - a share that is full: ZovarIviduvaError shareFull(0) (ENOSPC, EDQUOT);
//   - a share that refuses us (permission denied on a name nothing else
//     holds) or no longer answers: destinationUnavailable with the redacted
//     error text; the file error is kept as the nested exception. A
//     destination folder that is no longer there (the share went away) is
//     destinationUnavailable too, and nothing is created in its place;
//   - any catalog error, unchanged;
//   - CancelledError: the phase stops waiting for writes under way at once;
//     they end on their own (a write that fails removes its temporary file;
//     one that succeeds is written again next run, as it was not recorded).
//
// Concurrency: a value the engine builds for one run and calls from its own
// executor, one pass at a time. `report` is called on that executor,
// synchronously. The calls on the destination run on `fileExecutor` (a pool
// for share I/O, so that a hung share does not hold the engine's thread;
// without one, on the calling executor, one sidecar at a time) through
// FileCall, up to eight sidecars at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/ArchiveTotals.h"
#include "archive/Catalog.h"
#include "archive/DestinationFileSystem.h"
#include "archive/KnownFolders.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/async/Async.h"

namespace kv {

// What one written sidecar reports. The engine turns it into its progress
// record: phase copying, these totals, the run's copied bytes, this file
// name as the current file, no ETA, no enumeration, the meter's snapshot.
struct SidecarProgress {
  ArchiveTotals totals;
  std::string filename;      // "IMG_0001.HEIC.xmp"
  std::string relativePath;  // "2024/05/IMG_0001.HEIC.xmp", below the destination

  bool operator==(const SidecarProgress&) const = default;
};

// The counts of one pass (for the log and the tests).
struct SidecarPhaseResult {
  std::int64_t written = 0;  // sidecars written
  std::int64_t current = 0;  // sidecars whose inputs had not changed
  std::int64_t skipped = 0;  // originals whose asset is not in the catalog
  std::int64_t failed = 0;   // sidecars that could not be written (only their own file at fault)

  bool operator==(const SidecarPhaseResult&) const = default;
};

// The sidecar's path below the destination: the original's + ".xmp".
std::string sidecarRelativePath(std::string_view originalRelativePath);

// Writes `text` as the file `path` of `destination` so that readers see
// either the old file or the whole new one: the text goes to
// "<path>.partial" in the same folder (created exclusively; a stale one is
// removed first, and when that fails a name of our own,
// "<name>.<8 hex digits>.partial", is used), which is flushed to the server,
// closed and renamed onto `path`. Missing folders below the destination
// folder are made (the month folder may have been removed by hand); the
// destination folder itself never (ENOENT when it is gone). Blocking; throws
// what the calls throw; the temporary file is removed on every failure.
void writeFileAtomically(DestinationFileSystem& destination, const std::string& path, std::string_view text);
// The same, where `folders` holds what the run knows of the folders: a
// remembered folder is not looked at again, and one removed by hand since is
// made again when the creation finds it missing.
void writeFileAtomically(DestinationFileSystem& destination, const std::string& path, std::string_view text,
                         KnownFolders& folders);

struct SidecarPhase {
  std::shared_ptr<Catalog> catalog;
  std::shared_ptr<DestinationFileSystem> destination;  // its root is the destination folder
  std::shared_ptr<Clock> clock;                        // required: the time recorded with each sidecar
  std::optional<Executor> fileExecutor;
  // What the run knows of the folders (the copy phase's); without one the
  // phase remembers the folders it ensures itself.
  std::shared_ptr<KnownFolders> knownFolders;
  Logger log;  // category "ZovarIviduva": a sidecar that could not be written

  Async<SidecarPhaseResult> run(std::function<void(const SidecarProgress&)> report) const;
};

}  // namespace kv
