#include "platform/linux/photos/FileDataRequests.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <climits>

namespace kv {

struct FileDataRequests::Request {
  std::int32_t id = 0;
  std::filesystem::path file;
  DataReceivedHandler onData;
  DataCompletionHandler onCompletion;
  std::atomic<bool> cancelled{false};
  std::exception_ptr failure;
  int fd = -1;  // touched only by the request's turns, which never overlap
};

FileDataRequests::FileDataRequests(int readerThreads, std::size_t chunkSize)
    : chunkSize_(chunkSize), readers_(static_cast<std::size_t>(std::max(1, readerThreads))) {}

FileDataRequests::~FileDataRequests() {
  {
    std::lock_guard lk(mutex_);
    for (auto& [_, request] : requests_) request->cancelled = true;
  }
  readers_.join();
}

std::int32_t FileDataRequests::start(std::filesystem::path file, DataReceivedHandler onData,
                                     DataCompletionHandler onCompletion, std::exception_ptr failure) {
  auto request = std::make_shared<Request>();
  request->failure = std::move(failure);
  request->file = std::move(file);
  request->onData = std::move(onData);
  request->onCompletion = std::move(onCompletion);
  {
    std::lock_guard lk(mutex_);
    do {
      lastID_ = lastID_ == INT32_MAX ? 1 : lastID_ + 1;
    } while (requests_.contains(lastID_));
    request->id = lastID_;
    requests_.emplace(request->id, request);
  }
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
    request->fd = ::open(request->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (request->fd < 0) {
      finish(request, std::make_exception_ptr(LibraryError::posix(errno)));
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
    finish(request, std::make_exception_ptr(LibraryError::posix(errno)));
    return;
  }
  if (n == 0) {
    finish(request, nullptr);
    return;
  }
  chunk.resize(static_cast<std::size_t>(n));
  request->onData(std::move(chunk));
  asio::post(readers_, [this, request = std::move(request)]() mutable { turn(std::move(request)); });
}

}  // namespace kv
