#pragma once
// The updater over an update feed (see UpdateFeed.h): a check fetches the
// feed with the HTTP client, compares the offered version with the running
// one and hands the result to the presenter, which tells the user. It only
// announces: nothing is downloaded or installed. A copy installed by the
// system's package manager says so in the result, and its message sends the
// user to the system's software updates (see updateMessage).
//
// `canCheck` is true while a feed is configured and no check runs. A feed
// that is not HTTPS (plain HTTP only to the loopback address) counts as none
// and is logged once when the updater is made. One check at a time: while
// one runs, `checkForUpdates` does nothing. Every check ends with exactly one
// `present` call (an unreachable or unreadable feed is a result too) unless
// the updater is destroyed first, which cancels it.
//
// Safe for concurrent use; the check runs on the given executor and owns
// what it uses.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/loginitem/UpdatePresenting.h"
#include "app/loginitem/Updating.h"
#include "core/Date.h"
#include "core/Log.h"
#include "core/async/Task.h"
#include "identity/HttpClient.h"

namespace kv {

class FrameworkUpdater final : public Updating, public std::enable_shared_from_this<FrameworkUpdater> {
 public:
  struct Options {
    std::optional<std::string> feed;  // the bundle setting KVUpdateFeed
    std::string currentVersion;       // the running application's version
    Seconds timeout{30.0};            // for fetching the feed
    // Whether the system's package manager installed this copy (and so
    // brings its updates); asked at each check, on the executor (it may
    // block briefly). None: not installed by one.
    std::function<bool()> installedByPackageManager;
  };

  static std::shared_ptr<FrameworkUpdater> create(Executor executor, std::shared_ptr<HttpClient> http,
                                                  std::shared_ptr<UpdatePresenting> presenter, Options options,
                                                  Logger appLog);
  ~FrameworkUpdater() override;

  bool canCheck() const override;
  AsyncStream<bool> canCheckChanges() override;
  void checkForUpdates() override;

 private:
  struct Passkey {};

 public:
  FrameworkUpdater(Passkey, Executor executor, std::shared_ptr<HttpClient> http,
                   std::shared_ptr<UpdatePresenting> presenter, Options options, Logger appLog);

 private:
  void checkEnded();
  void publish(bool value);

  const Executor executor_;
  const std::shared_ptr<HttpClient> http_;
  const std::shared_ptr<UpdatePresenting> presenter_;
  const Options options_;
  const bool configured_;
  const Logger log_;

  mutable std::mutex mu_;
  bool checking_ = false;                     // guarded by mu_
  std::optional<Task<void>> check_;           // guarded by mu_
  std::vector<AsyncStream<bool>> observers_;  // guarded by mu_
};

}  // namespace kv
