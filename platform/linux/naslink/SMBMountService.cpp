/*
 * Keeps one SMBSession per share, indexed by its URL text, in state shared with the detached
 * threads that open sessions. `mountAsync` files an Attempt under a new request ID, and its thread
 * checks the session. Under the mutex the thread then either moves the session into `open`,
 * together with a root file system, or leaves it out when it failed or was cancelled. `cancel` and
 * that thread both call `Attempt::complete`, so the completion runs once, for whichever comes
 * first. Sessions are always closed outside the mutex, because closing cuts sockets and may wait
 * on the library.
 */
#include "platform/linux/naslink/SMBMountService.h"

#include <atomic>
#include <thread>
#include <vector>

#include "naslink/MountStatus.h"

namespace kv {
namespace {

struct Attempt {
  std::shared_ptr<SMBSession> session;
  std::atomic<bool> completed{false};
  std::atomic<bool> cancelled{false};
  MountService::Completion completion;

  // `exchange` lets only the first caller through. When `cancel` has already reported
  // kMountStatusCancelled, the thread's later call returns false and the completion is not run
  // twice.
  bool complete(int status) {
    if (completed.exchange(true)) return false;
    completion(status);
    return true;
  }
};

struct Open {
  std::shared_ptr<SMBSession> session;
  std::shared_ptr<SMBShareFileSystem> root;
};

// Two URLs with the same text share one slot, so mounting again replaces the older session, which
// the mount thread then closes.
std::string key(const SMBURL& url) { return url.text(); }

}  // namespace

struct SMBMountService::Shared {
  Options options;
  std::mutex mu;
  RequestID nextID = 1;                                 // guarded by mu
  std::map<RequestID, std::shared_ptr<Attempt>> attempts;  // guarded by mu
  std::map<std::string, std::pair<SMBURL, Open>> open;     // guarded by mu; by URL text
};

SMBMountService::SMBMountService() : SMBMountService(Options{}) {}

SMBMountService::SMBMountService(Options options) : s_(std::make_shared<Shared>()) { s_->options = options; }

// Only recorded sessions are closed here. A mount still being checked keeps `Shared` alive through
// its thread's copy of `s_` and finishes after the service is gone.
SMBMountService::~SMBMountService() {
  std::vector<std::shared_ptr<SMBSession>> sessions;
  {
    std::lock_guard lk(s_->mu);
    for (auto& [_, entry] : s_->open) sessions.push_back(entry.second.session);
    s_->open.clear();
  }
  for (auto& session : sessions) session->close();
}

int SMBMountService::mountAsync(const SMBURL& url, const std::string& user, const std::string& password,
                                Completion completion, RequestID& requestID) {
  // A zero port is refused along with an empty host or share, before any thread or session is
  // made.
  if (url.host.empty() || url.share.empty() || url.port == 0) return EINVAL;
  auto attempt = std::make_shared<Attempt>();
  attempt->completion = std::move(completion);
  attempt->session = SMBSession::make(url, user, password, s_->options.session);
  {
    std::lock_guard lk(s_->mu);
    requestID = s_->nextID++;
    s_->attempts[requestID] = attempt;
  }
  const RequestID id = requestID;
  std::thread([s = s_, attempt, url, id] {
    int status = 0;
    try {
      attempt->session->check();
    } catch (const SMBLoginRejected&) {
      status = kMountStatusAuthRejected;
    } catch (const std::system_error& e) {
      status = e.code().value() != 0 ? e.code().value() : EIO;
    } catch (...) {
      status = EIO;
    }
    std::shared_ptr<SMBSession> replaced;
    {
      std::lock_guard lk(s->mu);
      s->attempts.erase(id);
      // `cancel` sets `cancelled` under the same mutex and only while the attempt is still in
      // `attempts`. So after the erase above, this check sees every cancellation that will ever
      // reach this attempt, and a cancelled session never enters `open`.
      if (status == 0 && !attempt->cancelled) {
        auto root = std::make_shared<SMBShareFileSystem>(attempt->session, "", s->options.files);
        auto& slot = s->open[key(url)];
        replaced = slot.second.session;
        slot = {url, Open{attempt->session, root}};
      }
    }
    // The session this mount displaced is closed only after the lock is released.
    if (replaced) replaced->close();
    if (status != 0 || attempt->cancelled) {
      attempt->session->close();
    } else {
      // The copies that follow find their connections made.
      attempt->session->warm();
    }
    // After a cancellation this call returns false, since `cancel` already completed the request.
    attempt->complete(attempt->cancelled ? kMountStatusCancelled : status);
  }).detach();
  return 0;
}

void SMBMountService::cancel(RequestID requestID) {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->attempts.find(requestID);
    if (it == s_->attempts.end()) return;
    attempt = it->second;
    attempt->cancelled = true;
  }
  attempt->complete(kMountStatusCancelled);
  // Ends the check at once where the socket is known; otherwise the check
  // ends within its limit and its session is closed then.
  attempt->session->close();
}

std::vector<SMBURL> SMBMountService::sessions() {
  std::lock_guard lk(s_->mu);
  std::vector<SMBURL> urls;
  for (auto& [_, entry] : s_->open) {
    // Closed sessions stay in `open` until `close(url)` removes them; they are just not listed.
    if (!entry.second.session->isClosed()) urls.push_back(entry.first);
  }
  return urls;
}

std::shared_ptr<DestinationFileSystem> SMBMountService::fileSystem(const SMBURL& url) {
  std::lock_guard lk(s_->mu);
  auto it = s_->open.find(key(url));
  if (it == s_->open.end() || it->second.second.session->isClosed()) return nullptr;
  return it->second.second.root;
}

std::shared_ptr<SMBSession> SMBMountService::session(const SMBURL& url) {
  std::lock_guard lk(s_->mu);
  auto it = s_->open.find(key(url));
  // Unlike `fileSystem`, this returns the session even when it is closed.
  return it == s_->open.end() ? nullptr : it->second.second.session;
}

int SMBMountService::close(const SMBURL& url) {
  std::shared_ptr<SMBSession> session;
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->open.find(key(url));
    if (it == s_->open.end()) return ENOENT;
    session = it->second.second.session;
    s_->open.erase(it);
  }
  session->close();
  return 0;
}

// Any failure of the check, whether it times out, is refused or has lost its connection, is
// reported as false. The limit is capped by the session's own limit inside `run`.
bool SMBMountService::listRoot(const SMBURL& url, Seconds limit) {
  auto s = session(url);
  if (!s) return false;
  try {
    s->check(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kv
