#pragma once
// FileDataRequests: the data requests of the folder library — a file read in
// chunks on a small pool of reader threads and handed to the request's
// handlers, never a whole file in memory at once.
//
// Each request reads one chunk per turn and then queues its next turn, so
// several requests share the readers fairly. A cancelled request ends at its
// next turn with LibraryError userCancelled; a file that cannot be opened or
// read ends with the folder's error for it (FolderFileErrors.h). A file that
// is not the one its request names (another content version) or that
// changes while it is read ends its request with a "changed" error instead
// of its last chunk: the bytes handed out are never a mix of two versions
// the caller would take for one. Identifiers are positive and unique among
// the requests under way. Thread-safe; the destructor cancels what is under
// way, lets every request end (its completion handler runs) and stops the
// readers.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/thread_pool.hpp>

#include "photos/PhotoLibrary.h"

namespace kv {

class FileDataRequests {
 public:
  FileDataRequests(int readerThreads, std::size_t chunkSize);
  ~FileDataRequests();
  FileDataRequests(const FileDataRequests&) = delete;
  FileDataRequests& operator=(const FileDataRequests&) = delete;

  // A file of the library: its folder, its path below it, and the content
  // version it must have (contentVersion of its stamp; empty: any).
  struct File {
    std::filesystem::path root;
    std::string relative;
    std::string version;
  };

  // `failure`, when given, ends the request with that error at its first turn.
  std::int32_t start(File file, DataReceivedHandler onData, DataCompletionHandler onCompletion,
                     std::exception_ptr failure = nullptr);
  void cancel(std::int32_t id);
  // Requests under way.
  std::size_t open() const;

 private:
  struct Request;
  void turn(std::shared_ptr<Request> request);
  void finish(const std::shared_ptr<Request>& request, std::exception_ptr error);

  const std::size_t chunkSize_;
  asio::thread_pool readers_;
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::shared_ptr<Request>> requests_;  // guarded by mutex_
  std::int32_t lastID_ = 0;                                     // guarded by mutex_
};

}  // namespace kv
