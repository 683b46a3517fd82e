/*
 * Implements ShareMounter on a MountService and keeps no session state of its own: each call reads
 * the service's open sessions. `mount` returns an open session that matches the configuration's
 * loopback URL. Otherwise it races the service's asynchronous open against a watchdog and the
 * caller's cancellation through a shared MountRequest, and the first `finish` on that request
 * decides the status. `unmount` and `isHealthy` run their blocking service calls on background
 * threads.
 */
#include "naslink/NetFSShareMounter.h"

#include <algorithm>
#include <system_error>

#include "core/async/Deadline.h"
#include "core/async/Task.h"
#include "naslink/BackgroundCall.h"
#include "naslink/MountRequest.h"
#include "naslink/MountStatus.h"
#include "naslink/NASLinkError.h"

namespace kv {

NetFSShareMounter::NetFSShareMounter(std::shared_ptr<MountService> service, std::shared_ptr<Clock> clock)
    : service_(std::move(service)), clock_(std::move(clock)) {}

SMBURL NetFSShareMounter::urlFor(const NASConfig& config) {
  return SMBURL{"127.0.0.1", config.localPort, config.smbShare};
}

std::vector<SMBURL> NetFSShareMounter::openSessions() const { return service_->sessions(); }

Async<MountedShare> NetFSShareMounter::mount(NASConfig config, NASCredentials credentials) {
  const SMBURL url = urlFor(config);
  const auto open = openSessions();
  // A listed session is reused only if the service still yields its file system; otherwise a new
  // request is made.
  if (std::find(open.begin(), open.end(), url) != open.end()) {
    if (auto root = service_->fileSystem(url)) co_return MountedShare{url.text(), root};
  }

  auto request = std::make_shared<MountRequest>();
  auto service = service_;
  auto ex = co_await asio::this_coro::executor;

  // When its sleep throws (the cancel after the wait causes this), the watchdog returns quietly.
  // After kMountTimeout it finishes the request as timed out, and cancels the service's request if
  // `finish` hands back an id.
  auto watchdog = Task<void>::spawn(ex, [request, service, clock = clock_]() -> Async<void> {
    try {
      co_await clock->sleep(kMountTimeout);
    } catch (...) {
      co_return;  // the mount ended first
    }
    if (auto id = request->finish(kMountStatusTimedOut, true)) service->cancel(*id);
  });

  MountService::RequestID id = 0;
  const int started = service->mountAsync(
      url, credentials.username, credentials.password, [request](int status) { request->finish(status, false); },
      id);
  // A nonzero return means the request never started, so that code becomes the status.
  if (started != 0) {
    request->finish(started, false);
  } else if (request->setRequestID(id)) {
    // The watchdog or a cancellation got there before the id was known.
    service->cancel(id);
  }

  const int status = co_await request->wait([service](MountService::RequestID rid) { service->cancel(rid); });
  watchdog.cancel();

  // Status 0 with no file system means the session closed again before it could be read.
  if (status == 0) {
    if (auto root = service->fileSystem(url)) co_return MountedShare{url.text(), root};
    // Closed again by an unmount that came in between.
    throw NASLinkError::mountFailed(ENOTCONN, std::generic_category().message(ENOTCONN));
  }
  if (status == kMountStatusAuthRejected) throw NASLinkError::authenticationRejected();
  throw NASLinkError::mountFailed(status, std::generic_category().message(status));
}

Async<void> NetFSShareMounter::unmount() {
  auto open = openSessions();
  if (open.empty()) co_return;
  // Closes only the sessions listed before the hop, so a session opened meanwhile stays open.
  co_await onBackgroundThread([service = service_, open] {
    for (auto& url : open) service->close(url);
  });
}

Async<bool> NetFSShareMounter::isHealthy(Seconds timeout) {
  auto open = openSessions();
  if (open.empty()) co_return false;
  // The service's listing limit and the deadline both use `timeout`, so a listing that hangs past
  // its own limit still yields false.
  co_return co_await withDeadline<bool>(clock_, timeout, false,
                                        [service = service_, url = open.front(), timeout]() -> Async<bool> {
                                          co_return co_await onBackgroundThread(
                                              [service, url, timeout] { return service->listRoot(url, timeout); });
                                        });
}

}  // namespace kv
