#include "archive/SidecarPhase.h"

#include <deque>
#include <exception>

#include "archive/ArchiveEngineTexts.h"
#include "archive/DestinationPath.h"
#include "archive/FileCall.h"
#include "archive/RandomUUID.h"
#include "archive/ShareCheck.h"
#include "archive/ShareErrors.h"
#include "archive/TemporaryFileClaim.h"
#include "archive/XMPSidecar.h"
#include "core/Redaction.h"

namespace kv {

namespace {

// Verified rows read from the catalog at once: a few hundred kB of records.
constexpr std::int64_t kSidecarPageSize = 1'000;

}  // namespace

std::string sidecarRelativePath(std::string_view originalRelativePath) {
  return std::string(originalRelativePath) + std::string(kSidecarSuffix);
}

void writeFileAtomically(DestinationFileSystem& destination, const std::string& path, std::string_view text) {
  KnownFolders folders;
  writeFileAtomically(destination, path, text, folders);
}

void writeFileAtomically(DestinationFileSystem& destination, const std::string& path, std::string_view text,
                         KnownFolders& folders) {
  const std::string folder = destinationParentPath(path);
  // The destination folder must be there: a share that went away leaves an
  // empty mount point (or nothing), which must not be filled in (makeFolders
  // never makes it).
  folders.ensure(destination, folder);

  std::string temporary = path + ".partial";
  TemporaryFileClaim claim(destination, temporary);
  std::unique_ptr<DestinationWritableFile> file;
  try {
    file = folders.createExclusive(destination, temporary);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::file_exists) throw;
    // Left by an earlier write: remove it, or write beside it under a name
    // of our own (also when a write of this process that was given up may
    // still be using it).
    bool removed = false;
    if (!claim.sharedWithAnother()) {
      try {
        destination.remove(temporary);
        removed = true;
      } catch (...) {
      }
    }
    if (!removed) {
      const auto slash = path.rfind('/');
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      temporary = joinDestinationPath(folder, name + "." + randomUUIDString().substr(0, 8) + ".partial");
      claim.moveTo(temporary);
    }
    file = folders.createExclusive(destination, temporary);
  }

  try {
    file->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Without the flush a crash could leave an empty file under the final
    // name while the catalog believes the sidecar current.
    file->flush();
    // Renamed (replacing the earlier sidecar in one step) and closed; where
    // the file is closed first, a network file system may report a failed
    // write only then, and the move does not happen.
    destination.moveWritten(*file, temporary, path, true);
    file.reset();
  } catch (...) {
    file.reset();
    try {
      destination.remove(temporary);
    } catch (...) {
    }
    throw;
  }
}

namespace {

// One sidecar on its way: written (or being written), then recorded in the
// catalog and reported, in the order of the rows.
struct SidecarWrite {
  AssetID asset;
  std::string relativePath;
  std::string hash;
  // Nothing when written; the redacted error text when only this file was
  // at fault. Errors that stop the run are thrown.
  FileCall<std::optional<std::string>> call;
};

// The file calls of this many sidecars may be under way at once: each waits
// mostly for the share to flush its few kilobytes, so a sequential phase
// would spend its time waiting on one flush after another.
constexpr std::size_t kSidecarWritesInFlight = 8;

}  // namespace

Async<SidecarPhaseResult> SidecarPhase::run(std::function<void(const SidecarProgress&)> report) const {
  SidecarPhaseResult result;
  // Written sidecars are recorded and reported strictly in row order; only
  // the file calls run ahead, and only on a file executor (on the engine's
  // own executor there is nothing to overlap).
  const std::size_t window = fileExecutor ? kSidecarWritesInFlight : 1;
  const Executor files = fileExecutor ? *fileExecutor : co_await asio::this_coro::executor;
  std::deque<SidecarWrite> inFlight;
  const auto folders = knownFolders ? knownFolders : std::make_shared<KnownFolders>();

  auto start = [&](AssetID asset, std::string relativePath, std::string hash, std::string text) {
    auto call = FileCall<std::optional<std::string>>::start(
        files, [fs = destination, folders, relativePath, text = std::move(text)]() -> std::optional<std::string> {
          try {
            writeFileAtomically(*fs, relativePath, text, *folders);
            return std::nullopt;
          } catch (...) {
            // Judged here, on the file executor, where looking at the
            // share may block.
            const auto error = std::current_exception();
            if (!failureIsTheFilesAlone(*fs, error, relativePath)) throw;
            return redact(errorText(error));
          }
        });
    inFlight.push_back(SidecarWrite{std::move(asset), std::move(relativePath), std::move(hash), std::move(call)});
  };

  // Records the oldest write once it has ended; a failed one ends the phase.
  auto finishOldest = [&]() -> Async<void> {
    SidecarWrite write = std::move(inFlight.front());
    inFlight.pop_front();
    std::exception_ptr failure;
    std::optional<std::string> ownFailure;
    try {
      ownFailure = co_await write.call.result();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (isCancellation(failure)) std::rethrow_exception(failure);
      // Out of space → shareFull(0); anything else → destinationUnavailable.
      // The file error stays attached for whoever walks the chain.
      ZovarIviduvaError error = classifyShareError(failure, 0);
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        std::throw_with_nested(std::move(error));
      }
    }
    if (ownFailure) {
      ++result.failed;
      log.error(engine_text::kSidecarNotWritten, priv(redact(write.relativePath)), priv(*ownFailure));
      co_return;
    }
    co_await catalog->recordSidecar(write.asset, write.relativePath, write.hash, clock->now());
    ++result.written;
    ArchiveTotals totals = co_await catalog->totals();
    if (report) {
      const auto slash = write.relativePath.rfind('/');
      std::string filename = slash == std::string::npos ? write.relativePath : write.relativePath.substr(slash + 1);
      report(SidecarProgress{std::move(totals), std::move(filename), write.relativePath});
    }
  };

  std::exception_ptr stopped;
  try {
    // The verified rows come with their assets and stored hashes a page at
    // a time: one catalog read per page rather than two per original.
    std::vector<VerifiedRowWithSidecarInputs> page;
    std::size_t next = 0;
    std::int64_t lastID = 0;
    for (;;) {
      // A short page is not the end: the catalog ends a page before a row
      // it cannot read, and the next read fails with that row's error.
      if (next == page.size()) {
        page = co_await catalog->verifiedRowsWithSidecarInputs(lastID, kSidecarPageSize);
        next = 0;
        if (page.empty()) break;
        lastID = *page.back().row.id;
      }
      VerifiedRowWithSidecarInputs& candidate = page[next++];
      const ResourceRow& row = candidate.row;
      if (row.type != ResourceType::original) continue;
      co_await checkCancellation();

      if (!candidate.asset) {
        ++result.skipped;
        continue;
      }
      const XMPSidecar::Inputs inputs = XMPSidecar::makeInputs(candidate.asset->first, candidate.asset->second);
      std::string hash = XMPSidecar::inputsHash(inputs);
      if (candidate.sidecarInputsHash && *candidate.sidecarInputsHash == hash) {
        ++result.current;
        continue;
      }
      if (inFlight.size() >= window) co_await finishOldest();
      start(row.assetID, sidecarRelativePath(row.relativePath), std::move(hash), XMPSidecar::document(inputs));
    }
    while (!inFlight.empty()) co_await finishOldest();
  } catch (...) {
    stopped = std::current_exception();
  }
  if (stopped) {
    // After an error nothing of this phase still touches the share once it
    // has ended; after a cancellation the writes under way end on their own.
    // Sidecars written but not recorded are written again next run.
    for (auto& write : inFlight) {
      try {
        co_await write.call.result();
      } catch (...) {
      }
    }
    std::rethrow_exception(stopped);
  }
  co_return result;
}

}  // namespace kv
