#include "archive/ResourceCopier.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "archive/CatalogError.h"
#include "archive/DestinationPath.h"
#include "archive/FileCall.h"
#include "archive/Hashing.h"
#include "archive/RandomUUID.h"
#include "archive/ShareCheck.h"
#include "archive/Sha256.h"
#include "archive/TemporaryFileClaim.h"
#include "core/Redaction.h"
#include "core/async/Task.h"

namespace kv {

void ResourceCopier::clearSpool() const {
  // Only our own folder: files in one someone else made are not ours to delete.
  if (!isPrivateFolder(spoolDirectory)) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(spoolDirectory, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto name = it->path().filename().string();
    if (name.size() >= 6 && name.ends_with(".spool")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

namespace {

// What one download-and-write ends with.
struct WriteResult {
  bool targetAppeared = false;
  CopyOutcome outcome;     // when !targetAppeared
  std::string sha256;      // when targetAppeared
  std::int64_t bytes = 0;  // when targetAppeared
};

struct KnownDigest {
  std::string sha256;
  std::int64_t bytes = 0;
};

// A call on this one file failed while the share still answers: the copy
// ends with fileFailed carrying the (redacted) text.
class FileFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The temporary file of one copy, shared by the copy and the file calls it
// makes. Those calls run one at a time, in order, on the copy's strand of
// the file executor, so they never touch it at once.
struct PartialFile {
  std::shared_ptr<DestinationFileSystem> fs;
  std::string path;
  std::unique_ptr<DestinationWritableFile> file;  // while open
  bool exists = false;                            // created by us, not moved or removed yet
  // Held until the last call that may touch the file has ended.
  std::unique_ptr<TemporaryFileClaim> claim;
};

// Closes (errors ignored) and removes the temporary file if it is there.
void discard(PartialFile& partial) {
  partial.file.reset();
  if (!partial.exists) return;
  partial.exists = false;
  try {
    partial.fs->remove(partial.path);
  } catch (...) {
    // Left for the sweep of the next sync.
  }
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void record(const std::shared_ptr<TransferMeter>& meter, TransferDirection direction, std::int64_t bytes, Date at,
            Seconds busy) {
  if (meter) meter->record(direction, bytes, at, busy);
}

// The stall watchdog of one download: a task beside the consumer that
// abandons the source stream when no data arrives for the stall timeout or
// the rate over a crawl window falls below the threshold.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  StallWatch(std::shared_ptr<Clock> clock, std::optional<Seconds> timeout, std::optional<CrawlThreshold> crawl,
             DataStream stream, Logger log, std::string filename)
      : clock_(std::move(clock)),
        timeout_(timeout),
        crawl_(crawl),
        stream_(std::move(stream)),
        log_(std::move(log)),
        filename_(std::move(filename)) {
    lastChunk_ = windowStart_ = clock_->monotonicNow();
  }

  void start(const Executor& ex) {
    task_ = Task<void>::spawn(ex, [self = shared_from_this()]() -> Async<void> { co_await self->watch(); });
  }

  void chunk(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    lastChunk_ = clock_->monotonicNow();
    windowBytes_ += static_cast<std::int64_t>(bytes);
  }

  // After each `next()` of the stream: throws the stall if there was one;
  // with `ended` (the stream reported its end or an error) the watchdog is
  // told to stand down, so that it cannot declare a stall afterwards.
  void check(bool ended) {
    std::lock_guard lock(mutex_);
    if (stalled_) throw *stalled_;
    if (ended) done_ = true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    task_.cancel();
  }

  Task<void> task() const { return task_; }

 private:
  Async<void> watch() {
    for (;;) {
      Seconds deadline;
      {
        std::lock_guard lock(mutex_);
        if (done_) co_return;
        std::optional<Seconds> d;
        if (timeout_) d = lastChunk_ + *timeout_;
        if (crawl_) {
          const Seconds windowEnd = windowStart_ + crawl_->window;
          d = d ? std::min(*d, windowEnd) : windowEnd;
        }
        deadline = *d;
      }
      co_await clock_->sleep(deadline - clock_->monotonicNow());
      const Seconds now = clock_->monotonicNow();
      std::optional<DownloadStalled> stall;
      {
        std::lock_guard lock(mutex_);
        if (done_) co_return;
        if (timeout_ && now >= lastChunk_ + *timeout_) {
          stall = DownloadStalled::silent(*timeout_);
        } else if (crawl_ && now >= windowStart_ + crawl_->window) {
          const double seconds = crawl_->window.count();
          const auto rate = static_cast<std::int64_t>(seconds > 0 ? windowBytes_ / seconds : 0);
          windowBytes_ = 0;
          if (rate < crawl_->bytesPerSecond) {
            stall = DownloadStalled::crawling(rate, crawl_->window);
          } else {
            windowStart_ = now;
          }
        }
        if (stall) stalled_ = *stall;
      }
      if (stall) {
        log_.error("{}: {}", pub(stall->what()), priv(redact(filename_)));
        // Ends the consumer's wait at once; `check` then throws the stall.
        stream_.cancel();
        co_return;
      }
    }
  }

  std::shared_ptr<Clock> clock_;
  std::optional<Seconds> timeout_;
  std::optional<CrawlThreshold> crawl_;
  DataStream stream_;
  Logger log_;
  std::string filename_;
  Task<void> task_;

  std::mutex mutex_;
  Seconds lastChunk_;                        // monotonic; guarded by mutex_
  Seconds windowStart_;                      // monotonic; guarded by mutex_
  std::int64_t windowBytes_ = 0;             // guarded by mutex_
  bool done_ = false;                        // guarded by mutex_
  std::optional<DownloadStalled> stalled_;   // guarded by mutex_
};

// The source's bytes of one resource, through the stall watchdog when a
// threshold is set. `forEach` is called with every chunk; the end of the
// stream returns, its error (or the stall) is thrown. The stream is ended
// (and the source's request cancelled) however this ends.
template <class ForEach>
Async<void> readSource(const ResourceCopier& copier, const ResourceDescriptor& descriptor, ForEach forEach) {
  DataStream stream = copier.source->data(descriptor, copier.networkAllowed);
  std::shared_ptr<StallWatch> watch;
  if (copier.stallTimeout || copier.crawl) {
    watch = std::make_shared<StallWatch>(copier.clock, copier.stallTimeout, copier.crawl, stream, copier.log,
                                         descriptor.originalFilename);
    watch->start(co_await asio::this_coro::executor);
  }
  std::exception_ptr error;
  try {
    for (;;) {
      std::optional<ByteChunk> chunk;
      try {
        chunk = co_await stream.next();
      } catch (...) {
        if (watch) watch->check(true);
        throw;
      }
      if (watch) watch->check(!chunk);
      if (!chunk) break;
      if (watch) watch->chunk(chunk->size());
      forEach(*chunk);
    }
  } catch (...) {
    error = std::current_exception();
  }
  stream.cancel();  // no effect after a normal end
  if (watch) {
    watch->stop();
    try {
      co_await watch->task().value();  // ends with CancelledError or normally
    } catch (...) {
    }
  }
  if (error) std::rethrow_exception(error);
}

class CopyRun {
 public:
  CopyRun(const ResourceCopier& copier, ResourceRow row, Executor files)
      : c_(copier),
        fs_(copier.destination),
        known_(copier.knownFolders ? copier.knownFolders : std::make_shared<KnownFolders>()),
        files_(std::move(files)),
        row_(std::move(row)) {
    originalPath_ = row_.relativePath;
    descriptor_.assetID = row_.assetID;
    descriptor_.type = row_.type;
    descriptor_.originalFilename = lastComponent(row_.relativePath);
    descriptor_.uti = "";
    descriptor_.expectedBytes = row_.bytes;
  }

  Async<CopyOutcome> run() {
    // Where the run knows the folder's names (it made the folder, or listed
    // it at the start) and the final name is not among them, the look-up of
    // a name that is not there (a round trip and, on a share that ignores
    // case, a scan of the folder) is saved. Should a file be there after
    // all, the move refuses it and the copy compares it as below.
    std::optional<KnownDigest> digest;
    if (auto back = co_await backToEarlierCopy(digest)) co_return *back;
    const std::string folder = destinationParentPath(row_.relativePath);
    co_await ensureFolder(folder);
    if (known_->mayHold(folder, lastComponent(row_.relativePath)) && co_await nameTaken(row_.relativePath))
      co_return co_await existingTarget(digest);
    WriteResult result = co_await downloadAndWrite(row_.relativePath, false);
    if (!result.targetAppeared) co_return result.outcome;
    co_return co_await existingTarget(KnownDigest{result.sha256, result.bytes});
  }

 private:
  // Runs a call on the destination; its failure is turned into what the copy
  // ends with (failWith).
  template <class F>
  Async<std::invoke_result_t<F&>> onShare(F call, std::int64_t neededBytes = 0) {
    std::exception_ptr error;
    try {
      co_return co_await onFileExecutor(files_, std::move(call));
    } catch (...) {
      error = std::current_exception();
    }
    co_await failWith(error, neededBytes);
    throw std::logic_error("unreachable");
  }

  // Always throws: CancelledError after a cancellation; shareFull when the
  // share is out of space; destinationUnavailable when access is refused or
  // the share no longer answers; FileFailed when it does (this one file is
  // at fault).
  Async<void> failWith(std::exception_ptr error, std::int64_t neededBytes) {
    if (isCancellation(error) || co_await isCancelled()) throw CancelledError();
    if (isOutOfSpaceError(error)) throw ZovarIviduvaError::shareFull(neededBytes);
    if (!isPermissionDeniedError(error) && co_await shareAnswers()) throw FileFailed(errorText(error));
    throw classifyShareError(error, neededBytes);
  }

  // The destination folder is there and can be listed.
  Async<bool> shareAnswers() {
    co_return co_await onFileExecutor(files_, [fs = fs_] { return checkShare(*fs).answers(); });
  }

  // The folder is there (made when missing; see KnownFolders).
  Async<void> ensureFolder(const std::string& folder) {
    if (known_->contains(folder)) co_return;
    co_await onShare([fs = fs_, known = known_, folder] { known->ensure(*fs, folder); });
  }

  Async<bool> nameTaken(const std::string& path) {
    co_return co_await onShare([fs = fs_, path] { return fs->stat(path).has_value(); });
  }

  // A row whose content changed in the library has a new name, and its
  // earlier copies keep theirs. When the content is the bytes of one of them
  // after all (only the file's time or inode changed, or an edit was undone),
  // no second copy is made: the source's digest is taken first, writing
  // nothing (the source is read once more when it differs), and the earlier
  // copy is read back from the share. Intact: the row takes its name back and
  // the copy is adopted. Missing: the row takes its name back and the bytes
  // are written there. Changed or unreadable: it is left as it is (a
  // verification reports it) and the content goes to the row's new name.
  // `digest` receives the source's digest when it was taken.
  Async<std::optional<CopyOutcome>> backToEarlierCopy(std::optional<KnownDigest>& digest) {
    auto copies = co_await c_.catalog->earlierCopies(*row_.id);
    std::erase_if(copies, [](const EarlierCopy& copy) { return !copy.sha256; });
    if (copies.empty()) co_return std::nullopt;
    {
      std::exception_ptr error;
      try {
        digest = co_await digestOnly();
      } catch (...) {
        error = std::current_exception();
      }
      if (error) co_return co_await failedDownload(error);
    }
    for (const auto& copy : copies) {
      if (*copy.sha256 != digest->sha256) continue;
      std::exception_ptr hashError;
      std::string found;
      try {
        found = co_await onFileExecutor(files_, [fs = fs_, path = copy.relativePath] {
          return Hashing::sha256(*fs, path);
        });
      } catch (...) {
        hashError = std::current_exception();
      }
      if (hashError) {
        if (isCancellation(hashError) || co_await isCancelled()) co_return CopyOutcome::cancelled();
        if (isOutOfSpaceError(hashError)) throw ZovarIviduvaError::shareFull(0);
        if (!co_await shareAnswers()) throw classifyShareError(hashError, 0);
        if (co_await nameTaken(copy.relativePath)) continue;
        row_.relativePath = co_await c_.catalog->returnToEarlierCopy(*row_.id, copy.id);
        co_return std::nullopt;
      }
      if (found != digest->sha256) continue;
      row_.relativePath = co_await c_.catalog->returnToEarlierCopy(*row_.id, copy.id);
      co_return CopyOutcome::verified(digest->sha256, digest->bytes, true);
    }
    co_return std::nullopt;
  }

  // A file is at the target name.
  Async<CopyOutcome> existingTarget(std::optional<KnownDigest> digest) {
    for (;;) {
      const std::string target = row_.relativePath;
      if (!digest) {
        std::exception_ptr error;
        try {
          digest = co_await digestOnly();
        } catch (...) {
          error = std::current_exception();
        }
        if (error) co_return co_await failedDownload(error);
      }

      bool relocateNow = false;
      std::exception_ptr hashError;
      std::string existing;
      try {
        existing = co_await onFileExecutor(files_, [fs = fs_, target] { return Hashing::sha256(*fs, target); });
      } catch (...) {
        hashError = std::current_exception();
      }
      if (hashError) {
        if (isCancellation(hashError) || co_await isCancelled()) co_return CopyOutcome::cancelled();
        if (isOutOfSpaceError(hashError)) throw ZovarIviduvaError::shareFull(0);
        // A share that is gone ends the run; on one that answers, a file we
        // cannot read is compared no further.
        if (!co_await shareAnswers()) throw classifyShareError(hashError, 0);
        relocateNow = isPermissionDeniedError(hashError);
      } else if (existing == digest->sha256) {
        co_return CopyOutcome::verified(digest->sha256, digest->bytes, true);
      }

      if (!relocateNow) {
        if (co_await c_.catalog->isOwned(row_.relativePath)) {
          // Our own earlier copy, now different: replace it atomically.
          WriteResult result = co_await downloadAndWrite(target, true);
          co_return result.outcome;
        }
        if (co_await isCancelled()) co_return CopyOutcome::cancelled();
      }

      // A foreign file (or one we may not read): give the row the next name.
      for (;;) {
        row_.relativePath = co_await c_.catalog->relocate(*row_.id, row_.relativePath);
        if (relocations_ == kMaxRelocations) {
          throw ZovarIviduvaError::destinationUnavailable(redact(std::to_string(kMaxRelocations) +
                                                                 " foreign files occupy the names for " +
                                                                 originalPath_ + "; try again later"));
        }
        ++relocations_;
        if (co_await nameTaken(row_.relativePath)) break;  // compare again at the new name
        WriteResult result = co_await downloadAndWrite(row_.relativePath, false);
        if (!result.targetAppeared) co_return result.outcome;
        digest = KnownDigest{result.sha256, result.bytes};
        break;
      }
    }
  }

  // The source's digest and size, writing nothing.
  Async<KnownDigest> digestOnly() {
    Sha256 sha;
    std::int64_t bytes = 0;
    co_await readSource(c_, descriptor_, [&](const ByteChunk& chunk) {
      sha.update(std::span<const std::uint8_t>(chunk));
      bytes += static_cast<std::int64_t>(chunk.size());
    });
    co_return KnownDigest{sha.finishHex(), bytes};
  }

  Async<CopyOutcome> failedDownload(std::exception_ptr error) {
    if (isCancellation(error) || co_await isCancelled()) co_return CopyOutcome::cancelled();
    co_return CopyOutcome::downloadFailed(errorText(error));
  }

  // Closes and removes the temporary file. After a cancellation nobody waits
  // for it: it runs on the copy's strand once the call the copy stopped
  // waiting for has ended.
  Async<void> dropPartial(std::shared_ptr<PartialFile> partial) {
    try {
      co_await onFileExecutor(files_, [partial] { discard(*partial); });
    } catch (...) {
    }
  }

  Async<WriteResult> downloadAndWrite(const std::string& target, bool replace) {
    const std::string folder = destinationParentPath(target);
    // The destination folder itself is never made here (see makeFolders).
    co_await ensureFolder(folder);

    // The temporary file. The creation is tried first: a temporary file left
    // by an earlier copy is rare, and every look-up of a name that is not
    // there costs a round trip (and, on a share that ignores case, a scan
    // of the folder). When the name is taken, the stale file is removed;
    // when that fails, a name of our own beside it is used.
    auto partial = std::make_shared<PartialFile>(PartialFile{fs_, target + ".partial", nullptr, false, nullptr});
    partial->claim = std::make_unique<TemporaryFileClaim>(*fs_, partial->path);
    {
      std::exception_ptr createError;
      try {
        co_await onShare([partial, known = known_, folder, target] {
          try {
            partial->file = known->createExclusive(*partial->fs, partial->path);
            partial->exists = true;
            return;
          } catch (const std::system_error& e) {
            if (e.code() != std::errc::file_exists) throw;
          }
          // A file of that name that another copy of this process may still
          // touch (a cancelled one, cleaning up late) is left alone.
          bool stillTaken = true;
          if (!partial->claim->sharedWithAnother()) {
            try {
              partial->fs->remove(partial->path);
              stillTaken = partial->fs->stat(partial->path).has_value();
            } catch (...) {
            }
          }
          if (stillTaken) {
            partial->path = joinDestinationPath(
                folder, lastComponent(target) + "." + randomUUIDString().substr(0, 8) + ".partial");
            partial->claim->moveTo(partial->path);
          }
          partial->file = known->createExclusive(*partial->fs, partial->path);
          partial->exists = true;
        });
      } catch (...) {
        createError = std::current_exception();
      }
      if (createError) {
        co_await dropPartial(partial);  // the creation may still be under way
        std::rethrow_exception(createError);
      }
    }

    std::shared_ptr<Spool> spool;
    std::string spoolError;
    try {
      spool = Spool::create(c_.spoolDirectory);
    } catch (const std::exception& e) {
      spoolError = e.what();
    }
    if (!spool) {
      co_await dropPartial(partial);
      co_return WriteResult{false, CopyOutcome::downloadFailed(spoolError), {}, 0};
    }

    // The producer: source → digest and spool.
    const ResourceCopier& c = c_;
    const ResourceDescriptor descriptor = descriptor_;
    auto download = Task<std::string>::spawn(
        co_await asio::this_coro::executor, [&c, descriptor, spool]() -> Async<std::string> {
          Sha256 sha;
          Seconds last = c.clock->monotonicNow();
          try {
            co_await readSource(c, descriptor, [&](const ByteChunk& chunk) {
              const Seconds now = c.clock->monotonicNow();
              record(c.meter, TransferDirection::download, static_cast<std::int64_t>(chunk.size()), c.clock->now(),
                     now - last);
              last = now;
              sha.update(std::span<const std::uint8_t>(chunk));
              spool->append(chunk);
            });
          } catch (...) {
            spool->finish(std::current_exception());
            throw;
          }
          spool->finish();
          co_return sha.finishHex();
        });

    // Ends the copy's own tasks and its spool however it ends: the download
    // is cancelled (it may have ended already) and awaited, so that nothing
    // of this copy but its file calls runs after it returns.
    auto finishTasks = [&]() -> Async<void> {
      download.cancel();
      try {
        co_await download.value();
      } catch (...) {
      }
      spool->close();
    };

    // The writer: spool → temporary file on the share.
    const std::int64_t expected = descriptor_.expectedBytes.value_or(0);
    std::int64_t written = 0;
    std::exception_ptr shareError;     // classified by onShare
    std::exception_ptr downloadError;  // from the download side, through the spool
    std::string sourceDigest;
    try {
      for (;;) {
        std::optional<ByteChunk> chunk;
        try {
          chunk = co_await spool->next(c_.spoolChunk);
        } catch (...) {
          downloadError = std::current_exception();
        }
        if (downloadError || !chunk) break;
        const auto size = static_cast<std::int64_t>(chunk->size());
        const Seconds t0 = c_.clock->monotonicNow();
        co_await onShare([partial, bytes = std::move(*chunk)] { partial->file->write(bytes); },
                         std::max(expected, written));
        record(c_.meter, TransferDirection::upload, size, c_.clock->now(), c_.clock->monotonicNow() - t0);
        written += size;
      }
      if (!downloadError) {
        // The server holds every byte before the copy is read back.
        const Seconds t0 = c_.clock->monotonicNow();
        co_await onShare([partial] { partial->file->flush(); }, std::max(expected, written));
        record(c_.meter, TransferDirection::upload, 0, c_.clock->now(), c_.clock->monotonicNow() - t0);
        try {
          sourceDigest = co_await download.value();
        } catch (...) {
          downloadError = std::current_exception();
        }
      }
    } catch (...) {
      shareError = std::current_exception();
    }
    if (shareError || downloadError) {
      co_await dropPartial(partial);
      co_await finishTasks();
      if (shareError) std::rethrow_exception(shareError);
      co_return WriteResult{false, co_await failedDownload(downloadError), {}, 0};
    }

    // Read back from the share.
    std::string readBack;
    std::exception_ptr readError;
    const Seconds r0 = c_.clock->monotonicNow();
    try {
      // Through the open file where the share can (a close there could only
      // report what the flush did not), else closed and opened again: a
      // failure to close a file on a full share is the share being full.
      readBack = co_await onShare(
          [partial, written] {
            return Hashing::sha256(*partial->fs->readWritten(*partial->file, partial->path, written));
          },
          std::max(expected, written));
    } catch (...) {
      readError = std::current_exception();
    }
    if (readError) {
      co_await dropPartial(partial);
      co_await finishTasks();
      std::rethrow_exception(readError);
    }
    record(c_.meter, TransferDirection::readback, written, c_.clock->now(), c_.clock->monotonicNow() - r0);

    if (readBack != sourceDigest) {
      co_await dropPartial(partial);
      co_await finishTasks();
      co_return WriteResult{false, CopyOutcome::mismatch(sourceDigest, readBack), {}, 0};
    }

    // Move into place.
    std::exception_ptr moveError;
    try {
      co_await onFileExecutor(files_, [partial, target, replace] {
        // The file is closed whatever the outcome; on failure it keeps its
        // temporary name (and is removed below).
        auto file = std::move(partial->file);
        partial->fs->moveWritten(*file, partial->path, target, replace);
        partial->exists = false;
      });
    } catch (...) {
      moveError = std::current_exception();
    }
    co_await finishTasks();
    if (!moveError) co_return WriteResult{false, CopyOutcome::verified(sourceDigest, written, false), {}, 0};
    // After a cancellation this runs once the move has ended, and removes
    // nothing when the move went through.
    co_await dropPartial(partial);
    if (isCancellation(moveError) || co_await isCancelled()) throw CancelledError();
    if (!replace && co_await nameTaken(target)) co_return WriteResult{true, {}, sourceDigest, written};
    co_await failWith(moveError, 0);
    throw std::logic_error("unreachable");
  }

  const ResourceCopier& c_;
  const std::shared_ptr<DestinationFileSystem> fs_;
  const std::shared_ptr<KnownFolders> known_;
  const Executor files_;  // the copy's own strand of the file executor
  ResourceRow row_;
  std::string originalPath_;
  ResourceDescriptor descriptor_;
  int relocations_ = 0;
};

}  // namespace

Async<CopyOutcome> ResourceCopier::copy(ResourceRow row) const {
  if (!row.id) throw CatalogError::unknownResource(-1);
  const Executor files = makeStrand(fileExecutor ? *fileExecutor : co_await asio::this_coro::executor);
  CopyRun run(*this, std::move(row), files);
  std::exception_ptr error;
  try {
    co_return co_await run.run();
  } catch (const FileFailed& failed) {
    co_return CopyOutcome::fileFailed(failed.what());
  } catch (...) {
    error = std::current_exception();
  }
  if (isCancellation(error)) co_return CopyOutcome::cancelled();
  std::rethrow_exception(error);
}

}  // namespace kv
