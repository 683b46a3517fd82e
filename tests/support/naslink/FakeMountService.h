#pragma once
// A session service in memory, with switches.
//
// Sessions "open" by entering the URL into an in-memory list with a
// MemoryFileSystem as the share (kept per URL across close and reopen, so
// tests can put files in it). How a mount call answers is chosen per test:
//   - `startStatus`: a non-zero value is returned by mountAsync itself;
//   - `answer`: complete inside mountAsync with this status (before the
//     caller waits), or, when unset, hold the completion until the test calls
//     `complete`;
//   - `cancelCompletes`: whether `cancel` calls the held completion with
//     ECANCELED (as the real service does).
// Listings succeed unless `listingSucceeds` is false, or hang while
// `hangListings` is set (until `releaseListings`). Thread-safe.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "naslink/MountService.h"
#include "tests/support/naslink/MemoryFileSystem.h"

namespace kv::test {

class FakeMountService final : public MountService {
 public:
  struct MountCall {
    SMBURL url;
    std::string user;
    std::string password;
    RequestID id = 0;
  };

  // Switches (set before the calls they affect).
  int startStatus = 0;
  std::optional<int> answer;
  bool cancelCompletes = true;
  bool listingSucceeds = true;

  int mountAsync(const SMBURL& url, const std::string& user, const std::string& password, Completion completion,
                 RequestID& requestID) override;
  void cancel(RequestID requestID) override;
  std::vector<SMBURL> sessions() override;
  std::shared_ptr<DestinationFileSystem> fileSystem(const SMBURL& url) override;
  int close(const SMBURL& url) override;
  bool listRoot(const SMBURL& url, Seconds limit) override;

  // Calls the held completion of the last mount call (a success also opens
  // the session). False when nothing is held.
  bool complete(int status);
  void addSession(const SMBURL& url);
  // The share behind `url` (made on first use).
  std::shared_ptr<MemoryFileSystem> share(const SMBURL& url);
  void hangListings();
  void releaseListings();

  std::vector<MountCall> mountCalls() const;
  std::vector<RequestID> cancelled() const;
  std::vector<SMBURL> closes() const;
  std::size_t listings() const;

 private:
  std::shared_ptr<MemoryFileSystem> shareLocked(const SMBURL& url);  // requires mu_

  mutable std::mutex mu_;
  std::condition_variable listingCv_;
  bool hang_ = false;
  RequestID nextID_ = 100;
  std::vector<MountCall> calls_;
  std::optional<Completion> held_;
  SMBURL heldURL_;
  std::vector<SMBURL> open_;
  std::map<std::string, std::shared_ptr<MemoryFileSystem>> shares_;
  std::vector<RequestID> cancelled_;
  std::vector<SMBURL> closes_;
  std::size_t listings_ = 0;
};

}  // namespace kv::test
