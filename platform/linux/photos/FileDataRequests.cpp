/*
 * Runs each data request as a chain of turns on the reader pool. start registers the request under
 * a fresh identifier and posts its first turn. Each turn opens the file if needed, reads one chunk
 * and posts the next turn. finish closes the descriptor, drops the request from the map and calls
 * the completion handler. cancel and the destructor share the map under mutex_ and only set the
 * flag that the next turn reads.
 */
#include "platform/linux/photos/FileDataRequests.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "platform/linux/photos/FileStamp.h"
#include "platform/linux/photos/FolderFileErrors.h"
#include "platform/linux/photos/RelativeOpen.h"

namespace kv {

// One request's state, held both by the map and by the turn queued for it; whichever lets go last
// frees it.
struct FileDataRequests::Request {
  std::int32_t id = 0;
  File file;
  FileStamp opened;  // the file's stamp when it was opened
  DataReceivedHandler onData;
  DataCompletionHandler onCompletion;
  // Set under mutex_ by cancel and the destructor, read without the lock at the start of each
  // turn.
  std::atomic<bool> cancelled{false};
  std::exception_ptr failure;
  int fd = -1;  // touched only by the request's turns, which never overlap
};

// A thread count below one still gets one reader: 0 or -3 gives 1.
FileDataRequests::FileDataRequests(int readerThreads, std::size_t chunkSize)
    : chunkSize_(chunkSize), readers_(static_cast<std::size_t>(std::max(1, readerThreads))) {}

// Every request is flagged first, so join returns once each queued turn has ended its request as
// cancelled.
FileDataRequests::~FileDataRequests() {
  {
    std::lock_guard lk(mutex_);
    for (auto& [_, request] : requests_) request->cancelled = true;
  }
  readers_.join();
}

std::int32_t FileDataRequests::start(File file, DataReceivedHandler onData,
                                     DataCompletionHandler onCompletion, std::exception_ptr failure) {
  auto request = std::make_shared<Request>();
  request->failure = std::move(failure);
  request->file = std::move(file);
  request->onData = std::move(onData);
  request->onCompletion = std::move(onCompletion);
  {
    std::lock_guard lk(mutex_);
    // Counts up from the last identifier, wrapping from INT32_MAX to 1 and skipping any still in
    // the map, so identifiers stay positive and distinct.
    do {
      lastID_ = lastID_ == INT32_MAX ? 1 : lastID_ + 1;
    } while (requests_.contains(lastID_));
    request->id = lastID_;
    requests_.emplace(request->id, request);
  }
  // Read here because the request is moved into the posted task.
  const auto id = request->id;
  asio::post(readers_, [this, request = std::move(request)]() mutable { turn(std::move(request)); });
  return id;
}

void FileDataRequests::cancel(std::int32_t id) {
  std::lock_guard lk(mutex_);
  if (const auto it = requests_.find(id); it != requests_.end()) it->second->cancelled = true;
}

std::size_t FileDataRequests::open() const {
  std::lock_guard lk(mutex_);
  return requests_.size();
}

void FileDataRequests::finish(const std::shared_ptr<Request>& request, std::exception_ptr error) {
  if (request->fd >= 0) {
    ::close(request->fd);
    request->fd = -1;
  }
  {
    std::lock_guard lk(mutex_);
    requests_.erase(request->id);
  }
  // The completion handler is moved out and the data handler cleared, so what they capture is
  // released once the request ends.
  auto onCompletion = std::move(request->onCompletion);
  request->onData = nullptr;
  onCompletion(error);
}

void FileDataRequests::turn(std::shared_ptr<Request> request) {
  if (request->cancelled) {
    finish(request, std::make_exception_ptr(LibraryError::photos(LibraryError::userCancelled, "The request was cancelled.")));
    return;
  }
  if (request->failure) {
    finish(request, request->failure);
    return;
  }
  if (request->fd < 0) {
    const int root = ::open(request->file.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    request->fd = root < 0 ? -1 : openBelow(root, request->file.relative, O_RDONLY | O_NOCTTY);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    if (root >= 0) ::close(root);
    struct stat st {};
    if (request->fd < 0 || ::fstat(request->fd, &st) != 0) {
      finish(request, std::make_exception_ptr(folder_error::fromErrno(request->fd < 0 ? error : errno)));
      return;
    }
    request->opened = FileStamp::of(st);
    if (!request->file.version.empty() && contentVersion(request->opened) != request->file.version) {
      finish(request, std::make_exception_ptr(folder_error::changed()));
      return;
    }
    ::posix_fadvise(request->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  std::vector<std::uint8_t> chunk(chunkSize_);
  ssize_t n;
  do {
    n = ::read(request->fd, chunk.data(), chunk.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    finish(request, std::make_exception_ptr(folder_error::fromErrno(errno)));
    return;
  }
  // A read of zero bytes is the end of the file; it counts as success only if the stamp still
  // equals the one taken at open.
  if (n == 0) {
    // Written to while it was read: what was handed out may be a mix.
    struct stat st {};
    if (::fstat(request->fd, &st) != 0 || !(FileStamp::of(st) == request->opened)) {
      finish(request, std::make_exception_ptr(folder_error::changedWhileRead()));
      return;
    }
    finish(request, nullptr);
    return;
  }
  chunk.resize(static_cast<std::size_t>(n));
  request->onData(std::move(chunk));
  // Posting instead of looping lets the turns of other requests run between two chunks of this
  // one.
  asio::post(readers_, [this, request = std::move(request)]() mutable { turn(std::move(request)); });
}

}  // namespace kv
