/*
 * Runs one update check at a time on an executor and reports each outcome to the presenter and to
 * the observers of canCheck. checkForUpdates sets checking_ under mu_, publishes false, and spawns
 * a task that fetches the feed and compares versions. The task reaches the updater only through a
 * weak pointer, so a destroyed updater gets no checkEnded. checkEnded clears the flag and
 * publishes the new canCheck value. The destructor cancels a running task and finishes every
 * observer stream.
 */
#include "platform/linux/app/FrameworkUpdater.h"

#include "app/loginitem/LoginItemAndUpdateTexts.h"
#include "core/Redaction.h"
#include "platform/linux/app/UpdateFeed.h"

namespace kv {

namespace {

namespace T = LoginItemAndUpdateTexts;

// Builds a failure result, passing the reason through redact and keeping the running version.
UpdateCheckResult failed(UpdateCheckOutcome outcome, std::string current, std::string why) {
  UpdateCheckResult r;
  r.outcome = outcome;
  r.currentVersion = std::move(current);
  r.failure = redact(why);
  return r;
}

// Transport errors and answers other than 200 are feedUnreachable. A body that parseUpdateFeed
// rejects, or a running version that compareVersions cannot read, is feedUnreadable.
Async<UpdateCheckResult> fetchAndCompare(std::shared_ptr<HttpClient> http, std::string feed, std::string current,
                                         Seconds timeout) {
  HttpRequest request;
  request.url = feed;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = timeout;
  request.ignoreCachedResponse = true;
  HttpResponse response;
  try {
    response = co_await http->send(std::move(request));
  } catch (const HttpTransportError& e) {
    co_return failed(UpdateCheckOutcome::feedUnreachable, current, e.what());
  }
  if (response.status != 200) {
    co_return failed(UpdateCheckOutcome::feedUnreachable, current,
                     "the feed answered HTTP " + std::to_string(response.status));
  }
  UpdateOffer offer;
  try {
    offer = parseUpdateFeed(response.body);
  } catch (const UpdateFeedError& e) {
    co_return failed(UpdateCheckOutcome::feedUnreadable, current, e.what());
  }
  // compareVersions gives an ordering or nullopt. Only a strictly greater offer counts as an
  // update, so a feed offering 1.2 while 1.3 runs reads as upToDate, and so does an equal version.
  const auto order = compareVersions(offer.version, current);
  if (!order) {
    co_return failed(UpdateCheckOutcome::feedUnreadable, current,
                     "the running version is not a version number: " + current);
  }
  UpdateCheckResult r;
  r.currentVersion = current;
  if (*order > 0) {
    r.outcome = UpdateCheckOutcome::updateAvailable;
    r.offer = std::move(offer);
  } else {
    r.outcome = UpdateCheckOutcome::upToDate;
  }
  co_return r;
}

}  // namespace

std::shared_ptr<FrameworkUpdater> FrameworkUpdater::create(Executor executor, std::shared_ptr<HttpClient> http,
                                                           std::shared_ptr<UpdatePresenting> presenter,
                                                           Options options, Logger appLog) {
  return std::make_shared<FrameworkUpdater>(Passkey{}, std::move(executor), std::move(http), std::move(presenter),
                                            std::move(options), std::move(appLog));
}

FrameworkUpdater::FrameworkUpdater(Passkey, Executor executor, std::shared_ptr<HttpClient> http,
                                   std::shared_ptr<UpdatePresenting> presenter, Options options, Logger appLog)
    : executor_(std::move(executor)),
      http_(std::move(http)),
      presenter_(std::move(presenter)),
      options_(std::move(options)),
      configured_(options_.feed && !options_.feed->empty() && isTrustedUpdateAddress(*options_.feed)),
      log_(std::move(appLog)) {
  // Logged only when a non-empty feed was rejected; an absent or empty feed is silent.
  if (options_.feed && !options_.feed->empty() && !configured_) log_.error(T::logFeedIgnored, priv(*options_.feed));
}

FrameworkUpdater::~FrameworkUpdater() {
  // Streams are finished after the lock is released, so an observer reacting to the end does not
  // run under mu_.
  std::vector<AsyncStream<bool>> observers;
  {
    std::lock_guard lk(mu_);
    if (check_) check_->cancel();
    observers.swap(observers_);
  }
  for (auto& o : observers) o.finish();
}

bool FrameworkUpdater::canCheck() const {
  std::lock_guard lk(mu_);
  return configured_ && !checking_;
}

AsyncStream<bool> FrameworkUpdater::canCheckChanges() {
  // newestOnly buffering keeps only the latest value. The current value is yielded first, so a new
  // observer starts in step.
  AsyncStream<bool> stream(StreamBuffering::newestOnly);
  std::lock_guard lk(mu_);
  stream.yield(configured_ && !checking_);
  observers_.push_back(stream);
  return stream;
}

void FrameworkUpdater::publish(bool value) {
  std::vector<AsyncStream<bool>> observers;
  {
    std::lock_guard lk(mu_);
    // Drops finished streams. Apart from the destructor, this is the only place observers_
    // shrinks.
    std::erase_if(observers_, [](const AsyncStream<bool>& s) { return s.isTerminated(); });
    observers = observers_;
  }
  for (auto& o : observers) o.yield(value);
}

void FrameworkUpdater::checkForUpdates() {
  {
    std::lock_guard lk(mu_);
    // Tests and sets checking_ in one locked step, so two callers cannot both start a check.
    if (!configured_ || checking_) return;
    checking_ = true;
  }
  // Published outside the lock, because publish takes mu_ itself.
  publish(false);
  std::weak_ptr<FrameworkUpdater> weak = weak_from_this();
  // The handle is stored before the check can end (it cannot get past
  // checkEnded while the lock is held), so the destructor cancels the check
  // that runs.
  std::lock_guard lk(mu_);
  // The lambda captures copies of all it uses and only a weak pointer to the updater, so the
  // running task does not keep the updater alive.
  check_ = Task<void>::spawn(
      executor_, [weak, http = http_, presenter = presenter_, log = log_, feed = *options_.feed,
                  current = options_.currentVersion, timeout = options_.timeout,
                  packaged = options_.installedByPackageManager]() -> Async<void> {
        UpdateCheckResult result;
        try {
          result = co_await fetchAndCompare(http, feed, current, timeout);
        } catch (const std::exception& e) {
          // Cancellation propagates, so a cancelled check never presents. Any other exception
          // becomes a feedUnreachable result.
          if (isCancellation(e)) throw;
          result = failed(UpdateCheckOutcome::feedUnreachable, current, e.what());
        }
        // An empty installedByPackageManager function counts as not packaged.
        result.fromPackageManager = packaged && packaged();
        if (result.outcome == UpdateCheckOutcome::feedUnreachable ||
            result.outcome == UpdateCheckOutcome::feedUnreadable) {
          log.error(T::logCheckFailed, pub(storedString(result.outcome)), priv(result.failure));
        } else {
          log.notice(T::logCheckResult, pub(storedString(result.outcome)), pub(current),
                     pub(result.offer ? result.offer->version : std::string("none")));
        }
        // If the updater is gone, the result is still logged but neither presented nor published.
        auto self = weak.lock();
        if (!self) co_return;
        presenter->present(result);
        self->checkEnded();
      });
}

void FrameworkUpdater::checkEnded() {
  {
    std::lock_guard lk(mu_);
    checking_ = false;
  }
  // Reads canCheck again rather than publishing true, so a check started in between is reported as
  // false.
  publish(canCheck());
}

}  // namespace kv
