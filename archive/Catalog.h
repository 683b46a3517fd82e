#pragma once
// The archive's memory: one SQLite database (catalog.sqlite) with every
// asset seen in the Photos library, every resource of every asset with its
// place on the share and its copy state, the sidecar written for each asset
// and a summary of every run.
//
// Concurrency: one connection, used only on the catalog's strand. Every
// public operation hops onto the strand, runs its statements there without
// suspending (so operations never interleave) and returns to the caller's
// executor. Any number of tasks may call concurrently; calls are applied one
// after another. A cancelled caller does not interrupt an operation once it
// has started.
//
// Transactions: every operation that changes rows runs in one transaction;
// a failure rolls all of it back (and leaves the layout memory as it was).
//
// Errors: database errors (SqliteError, including a database still busy
// after the 10 s busy timeout) are passed on unchanged, except damage;
// CatalogError for unknown rows and stored values that cannot be understood;
// the JSON of a stored run summary that does not decode is a DecodingError.
//
// Damage. A statement that finds the file damaged (SQLite's "malformed" or
// "not a database") fails with CatalogError::damaged, its SqliteError kept
// as the nested exception; a stored value that cannot be understood fails
// with CatalogError::corrupt as before. Either way the catalog counts as
// damaged from then on (isDamaged) and leaves a mark beside its file
// ("<file>.damaged"), so that the next open sets the file aside and starts
// afresh even when SQLite's quick check finds nothing (a bad value inside a
// sound page). The copies on the share are what matters: a fresh catalog
// adopts every one of them again at the next sync (the same path as a
// deleted catalog), so nothing is copied twice.
//
// One process at a time: open takes an advisory lock beside the file
// (CatalogFileLock); a second process (or a second open in this one) fails
// with CatalogError::inUse until the first one closes the catalog or ends.
//
// Dates are stored as seconds since 1970-01-01 UTC.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/ArchiveLayout.h"
#include "archive/ArchiveTotals.h"
#include "archive/CatalogError.h"
#include "archive/CatalogFileLock.h"
#include "archive/EarlierCopy.h"
#include "archive/ResourceRow.h"
#include "archive/ResourceState.h"
#include "archive/UpsertDelta.h"
#include "archive/sqlite/SqliteDatabase.h"
#include "core/AssetID.h"
#include "core/AssetRecord.h"
#include "core/Date.h"
#include "core/PhotosMetadata.h"
#include "core/ResourceDescriptor.h"
#include "core/RunSummary.h"
#include "core/async/Async.h"

namespace kv {

// The catalog's file name inside the application's data folder.
inline constexpr std::string_view kCatalogFileName = "catalog.sqlite";

// How long a statement retries a database that another connection holds
// locked before it fails with SQLITE_BUSY.
inline constexpr std::chrono::milliseconds kCatalogBusyTimeout{10'000};

// The wait before attempt n+1 after the n-th failure with an error text:
// n <= 0: 0 s; 1: 300 s; 2: 1,800 s; 3: 21,600 s; 4 and more: 86,400 s.
Seconds catalogBackoff(std::int64_t attempts);

// The catalog's stored strings of the enumerations it keeps in its own form:
// asset kinds "photo", "video", "live"; resource types "original", "edited",
// "live_video", "edited_live_video", "raw_alt", "adjustment".
std::string_view catalogKindString(AssetKind kind);
std::optional<AssetKind> catalogKindFromString(std::string_view text);
std::string_view catalogTypeString(ResourceType type);
std::optional<ResourceType> catalogTypeFromString(std::string_view text);

using AssetWithMetadata = std::pair<AssetRecord, std::optional<PhotosMetadata>>;

// One verified row with what its sidecar is made from: for a row of type
// original, the asset with its metadata (nothing when the catalog no longer
// has the asset) and the stored sidecar inputs hash; for other types both
// are absent.
struct VerifiedRowWithSidecarInputs {
  ResourceRow row;
  std::optional<AssetWithMetadata> asset;        // = assetWithMetadata(row.assetID)
  std::optional<std::string> sidecarInputsHash;  // = sidecarInputsHash(row.assetID)
};

// What upsertAssets stores as the modification time of the assets it reports
// added or changed: the record's own, or the mark invalidateAssets leaves,
// which recordResources replaces with the record's time once the asset's
// resources are stored. With the mark, an asset whose resources were never
// stored (the run stopped, the process was killed) is reported changed again
// by the next upsert, whatever happened after the upsert's transaction.
enum class UpsertStamp { listed, invalidated };

// How many assets the catalog holds: all of them, and those not marked
// deleted.
struct AssetCounts {
  std::int64_t all = 0;
  std::int64_t present = 0;

  bool operator==(const AssetCounts&) const = default;
};

// How long the check at open may take before the catalog is taken as it is.
inline constexpr std::chrono::milliseconds kCatalogCheckLimit{5'000};

struct CatalogOpenOptions {
  std::chrono::milliseconds busyTimeout = kCatalogBusyTimeout;
  std::chrono::milliseconds checkLimit = kCatalogCheckLimit;
};

// What an open did with a damaged file: where the file went and why.
struct CatalogRebuild {
  std::filesystem::path setAsideAs;  // "<folder>/catalog.damaged-<UTC time>.sqlite"
  std::string reason;                // SQLite's or the quick check's words

  bool operator==(const CatalogRebuild&) const = default;
};

class Catalog : public std::enable_shared_from_this<Catalog> {
 public:
  // Opens the database file `file` (usually <data folder>/catalog.sqlite),
  // creating its folder with all missing parents first: busy timeout 10 s,
  // foreign keys on, WAL journal (a failure to switch is ignored), the
  // migrations not yet recorded, then every `copying` row back to `pending`.
  // A failure of any step throws and makes no catalog (a file that is not a
  // database, a read-only or locked file fail with a SqliteError naming the
  // file; no migration is left half-applied). `executor` is where the
  // statements run (the application's thread pool; the catalog makes its own
  // strand over it). `busyTimeout` is shorter only in tests.
  //
  // Before anything else it takes the catalog's lock (CatalogError::inUse
  // when another process holds it). The file is then checked (PRAGMA
  // quick_check, for at most `checkLimit`; one that runs out of time counts
  // as sound). A damaged file (the check fails, SQLite finds it malformed or
  // no database at all, or the mark of damage found while in use is there)
  // is set aside: renamed with its write-ahead log to
  // "catalog.damaged-<UTC time>.sqlite" in the same folder, never deleted,
  // and a fresh catalog is made in its place; rebuiltAtOpen() then says so.
  static Async<std::shared_ptr<Catalog>> open(Executor executor, std::filesystem::path file,
                                              std::chrono::milliseconds busyTimeout = kCatalogBusyTimeout);
  static Async<std::shared_ptr<Catalog>> open(Executor executor, std::filesystem::path file,
                                              CatalogOpenOptions options);
  // A catalog over a private in-memory database, set up the same way.
  static Async<std::shared_ptr<Catalog>> openInMemory(Executor executor);

  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // --- The file

  // What the open did with a damaged file; nothing when it found it sound.
  // Fixed at open: safe from any thread.
  const std::optional<CatalogRebuild>& rebuiltAtOpen() const { return rebuiltAtOpen_; }
  // Whether a statement found the file damaged since the open (see above).
  // Safe from any thread.
  bool isDamaged() const { return damaged_.load(); }
  // Closes the database and lets go of the lock, after the operations
  // already queued; every later operation fails with CatalogError::closed.
  // A damaged catalog is closed this way before it is opened again.
  Async<void> close();

  // --- Assets

  // Stores the records (one transaction): new identifiers go to `added`,
  // known ones are updated (and lose any deletion mark); those whose stored
  // modification time differs from the record's go to `changed`.
  Async<UpsertDelta> upsertAssets(std::vector<AssetRecord> records, UpsertStamp stamp = UpsertStamp::listed);
  // Marks the assets missing from the library at `at`; the first time is kept.
  Async<void> markDeleted(std::unordered_set<AssetID> assets, Date at);
  // Forces the next upsertAssets to report the asset as changed.
  Async<void> invalidateAsset(AssetID asset);
  // The same for several assets, in one transaction.
  Async<void> invalidateAssets(std::vector<AssetID> assets);
  // Every asset identifier, deleted ones included.
  Async<std::unordered_set<AssetID>> allAssetIDs();
  // The identifiers of the assets not marked deleted.
  Async<std::vector<AssetID>> presentAssetIDs();
  // One count of all assets and of those not marked deleted.
  Async<AssetCounts> assetCounts();
  // Present assets whose metadata was never stored or is older than their
  // modification, oldest first (creation date, then identifier), at most
  // `limit`; with `after`, only those that come after that asset in this
  // order (a run pages through them so that assets which keep needing
  // metadata, such as one modified in the future, cannot hold back the rest).
  Async<std::vector<AssetID>> assetsNeedingMetadata(std::int64_t limit, std::optional<AssetID> after = std::nullopt);
  // Stores title, caption and keywords fetched at `fetchedAt` (one transaction).
  Async<void> storeMetadata(std::unordered_map<AssetID, PhotosMetadata> metadata, Date fetchedAt);
  // The asset and, when it was ever fetched, its metadata; nothing for an
  // unknown asset.
  Async<std::optional<AssetWithMetadata>> assetWithMetadata(AssetID asset);

  // --- Resources

  // Records the resources of one asset (one transaction): the first
  // descriptor of each type counts; a new type gets a path from the layout
  // and a pending row with the descriptor's content version. An existing
  // row, by its type and the versions (the stored one and the descriptor's;
  // "known" = both present):
  //   - edited, editedLiveVideo, adjustmentData: reset to pending (attempts
  //     0, new expected size and version; the copy then replaces its own
  //     file), unless both versions are known and equal, which only
  //     refreshes a known size;
  //   - original, liveVideo, rawAlternate, versions known and different:
  //     a verified row's copy becomes an earlier copy (its file stays on the
  //     share, its name stays taken and owned), and the row gets the next
  //     free name of its stem beside it, pending with attempts 0, the new
  //     expected size and version; a row not verified takes the new version
  //     and size and starts its attempts over (a failed one is pending
  //     again);
  //   - original, liveVideo, rawAlternate otherwise: a known size is
  //     refreshed, and a known version stored (a row kept from before
  //     versions were recorded learns it, and is not copied again).
  // Rows of types no longer listed are deleted unless verified; one that has
  // an earlier copy goes back to the newest of them (verified) instead. The
  // asset's sidecar hash is cleared. With `modifiedAt`, the asset's
  // modification time is stored as well, in the same transaction (which
  // ends an invalidation made before the resources were asked for).
  // Unknown asset: CatalogError::unknownAsset.
  Async<void> recordResources(AssetID asset, std::vector<ResourceDescriptor> resources,
                              std::optional<Date> modifiedAt = std::nullopt);
  // Pending rows of present assets whose back-off has passed at `now`,
  // oldest assets first, then row order; at most `limit`.
  Async<std::vector<ResourceRow>> pendingResources(Date now, std::int64_t limit);
  // Every verified row in id order.
  Async<std::vector<ResourceRow>> verifiedResources();
  Async<std::optional<ResourceRow>> resource(std::int64_t id);
  // Every name the archive holds: the rows' paths and the earlier copies'.
  Async<std::unordered_set<std::string>> allRelativePaths();
  // Whether `relativePath` is ours: a row that wrote or proved the file holds
  // it, or it is an earlier copy.
  Async<bool> isOwned(std::string relativePath);
  // Moves a row to `state` (one transaction):
  //   copying: only the state;
  //   verified: digest, size (absent keeps the stored one), verifiedAt = at,
  //     error and back-off cleared, the row owns its path;
  //   pending/failed with an error text: digest and verification cleared,
  //     attempts + 1, lastError = error, nextAttemptAt = at + backoff;
  //   pending/failed without one: digest and verification cleared, no
  //     attempt counted, no back-off.
  // Unknown id: CatalogError::unknownResource.
  Async<void> updateState(std::int64_t id, ResourceState state, std::optional<std::string> sha256,
                          std::optional<std::int64_t> bytes, Date at, std::optional<std::string> error);
  // Back to pending for another copy (verification found the copy missing or
  // different): digest and verification cleared, lastError = reason, no
  // back-off, attempts kept. Unknown id: CatalogError::unknownResource.
  Async<void> requeue(std::int64_t id, std::string reason);
  // A foreign file occupies `occupiedPath`: the row gets the next free name
  // (and no longer owns a path); returns the row's path (unchanged when the
  // row was already moved away from `occupiedPath`).
  Async<std::string> relocate(std::int64_t id, std::string occupiedPath);

  // --- Earlier copies (see EarlierCopy.h)

  // The earlier copies of one resource row, newest first.
  Async<std::vector<EarlierCopy>> earlierCopies(std::int64_t resourceID);
  // Every earlier copy, in the order they were made.
  Async<std::vector<EarlierCopy>> allEarlierCopies();
  // The row's new content turned out to be the bytes of its earlier copy
  // `earlierCopyID` (proven on the share by the caller): the row takes that
  // copy's path back (and owns it) and the earlier copy is no longer listed;
  // the row's state is left to the caller. Returns the path. Unknown row, or
  // a copy that is not the row's: CatalogError::unknownResource(resourceID).
  Async<std::string> returnToEarlierCopy(std::int64_t resourceID, std::int64_t earlierCopyID);
  // What verification found wrong with an earlier copy (nothing: found
  // intact). Unknown copy: CatalogError::unknownResource(earlierCopyID).
  Async<void> noteEarlierCopyProblem(std::int64_t earlierCopyID, std::optional<std::string> problem);

  // --- Sidecars

  // The inputs hash the asset's sidecar was last written with (nothing when
  // never written or when a rewrite is due).
  Async<std::optional<std::string>> sidecarInputsHash(AssetID asset);
  Async<void> recordSidecar(AssetID asset, std::string relativePath, std::string inputsHash, Date at);

  // The verified rows with an id above `afterID`, in id order, at most
  // `limit`, each with its sidecar's inputs (one read; the sidecar phase pages
  // through these instead of asking for every asset on its own). A row that
  // cannot be read ends the page before it; a page that would start with it
  // fails with the error verifiedResources or assetWithMetadata gives.
  // After a full page the catalog reads the next one ahead (the caller is
  // busy with this one); it hands that out only if nothing was written in
  // between, so the rows are always those of the moment of the call.
  Async<std::vector<VerifiedRowWithSidecarInputs>> verifiedRowsWithSidecarInputs(std::int64_t afterID,
                                                                                  std::int64_t limit);

  // --- Runs and totals

  Async<void> recordRun(RunSummary summary);
  // One read of the figures the interface shows.
  Async<ArchiveTotals> totals();

  // --- Layout memory

  // Starts a fresh layout (every stored path taken, nothing assigned); the
  // run does this after storing the assets of an enumeration. The layout is
  // made when a path is first assigned or relocated, from the paths stored
  // then, so a run that records nothing never folds every stored name.
  Async<void> prepareLayout();
  // A copy of the layout memory (nothing until the first recordResources or
  // relocate after opening or prepareLayout).
  Async<std::optional<ArchiveLayout>> layoutState();

 private:
  Catalog(Strand strand, SqliteDatabase db, CatalogFileLock lock, std::filesystem::path file,
          std::optional<CatalogRebuild> rebuilt);
  struct Impl;
  // Runs `op` (an operation's body) on the strand: fails with closed after
  // close(), and notes damage from what it throws.
  template <class T, class F>
  auto guarded(F op);
  template <class T>
  struct Guard;
  void noteFailure(const std::exception_ptr& error);

  Strand strand_;
  std::filesystem::path file_;  // empty in memory
  std::optional<CatalogRebuild> rebuiltAtOpen_;
  std::atomic<bool> damaged_{false};
  CatalogFileLock lock_;        // released after the database is closed
  std::unique_ptr<Impl> impl_;  // touched only on strand_; null once closed
};

}  // namespace kv
