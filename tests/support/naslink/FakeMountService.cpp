/*
 * Implements the fake session service: each method takes mu_, records the call in a list the test
 * reads back and changes the list of open sessions. Completions are called only after mu_ is
 * released, so a completion that calls back into the service does not lock the non-recursive mutex
 * a second time. mountAsync either answers at once from `answer` or parks the completion in held_,
 * which complete or cancel later take out by swapping. Shares live in shares_, keyed by URL text,
 * and outlive close.
 */
#include "tests/support/naslink/FakeMountService.h"

#include <algorithm>

#include "naslink/MountStatus.h"

namespace kv::test {

int FakeMountService::mountAsync(const SMBURL& url, const std::string& user, const std::string& password,
                                 Completion completion, RequestID& requestID) {
  // The answer is copied under the lock so that the completion can run after the lock is released.
  std::optional<int> now;
  {
    std::lock_guard lk(mu_);
    // A non-zero start status returns before an ID is given or the call is recorded, so mountCalls
    // does not show it and requestID is left as it was.
    if (startStatus != 0) return startStatus;
    // IDs start at 100 and rise by one for each recorded call.
    requestID = nextID_++;
    calls_.push_back({url, user, password, requestID});
    now = answer;
    // A success opens the session before the completion runs, so the completion already sees it in
    // sessions() and fileSystem().
    if (now && *now == 0) open_.push_back(url);
    // Only one completion is held; a second held call replaces the first without calling it.
    if (!now) {
      held_ = std::move(completion);
      heldURL_ = url;
    }
  }
  if (now) completion(*now);
  return 0;
}

bool FakeMountService::complete(int status) {
  std::optional<Completion> c;
  {
    std::lock_guard lk(mu_);
    // Swapping empties held_, so a second complete finds nothing and returns false.
    c.swap(held_);
    if (c && status == 0) open_.push_back(heldURL_);
  }
  if (!c) return false;
  (*c)(status);
  return true;
}

void FakeMountService::cancel(RequestID requestID) {
  std::optional<Completion> c;
  {
    std::lock_guard lk(mu_);
    cancelled_.push_back(requestID);
    // The completion is called only when the ID is that of the latest mount call; any other ID is
    // just recorded.
    if (cancelCompletes && !calls_.empty() && calls_.back().id == requestID) c.swap(held_);
  }
  if (c) (*c)(kMountStatusCancelled);
}

std::vector<SMBURL> FakeMountService::sessions() {
  std::lock_guard lk(mu_);
  return open_;
}

std::shared_ptr<MemoryFileSystem> FakeMountService::shareLocked(const SMBURL& url) {
  auto& fs = shares_[url.text()];
  if (!fs) fs = std::make_shared<MemoryFileSystem>();
  return fs;
}

std::shared_ptr<DestinationFileSystem> FakeMountService::fileSystem(const SMBURL& url) {
  std::lock_guard lk(mu_);
  // Only open sessions give a file system; share() reaches the same object whether or not the
  // session is open.
  if (std::find(open_.begin(), open_.end(), url) == open_.end()) return nullptr;
  return shareLocked(url);
}

std::shared_ptr<MemoryFileSystem> FakeMountService::share(const SMBURL& url) {
  std::lock_guard lk(mu_);
  return shareLocked(url);
}

int FakeMountService::close(const SMBURL& url) {
  std::lock_guard lk(mu_);
  closes_.push_back(url);
  auto it = std::find(open_.begin(), open_.end(), url);
  // The close is recorded even when the URL was not open.
  if (it == open_.end()) return ENOENT;
  open_.erase(it);
  return 0;
}

bool FakeMountService::listRoot(const SMBURL&, Seconds) {
  std::unique_lock lk(mu_);
  ++listings_;
  // The call is counted before it waits, so a test can see a hung listing; waiting releases mu_ so
  // releaseListings can take it.
  listingCv_.wait(lk, [this] { return !hang_; });
  return listingSucceeds;
}

void FakeMountService::addSession(const SMBURL& url) {
  std::lock_guard lk(mu_);
  open_.push_back(url);
}

void FakeMountService::hangListings() {
  std::lock_guard lk(mu_);
  hang_ = true;
}

void FakeMountService::releaseListings() {
  {
    std::lock_guard lk(mu_);
    hang_ = false;
  }
  listingCv_.notify_all();
}

std::vector<FakeMountService::MountCall> FakeMountService::mountCalls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
std::vector<MountService::RequestID> FakeMountService::cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}
std::vector<SMBURL> FakeMountService::closes() const {
  std::lock_guard lk(mu_);
  return closes_;
}
std::size_t FakeMountService::listings() const {
  std::lock_guard lk(mu_);
  return listings_;
}

}  // namespace kv::test
