#include "naslink/NASLink.h"

#include <system_error>

#include "archive/DestinationPath.h"

#include "core/async/Deadline.h"
#include "core/async/Task.h"
#include "naslink/BackgroundCall.h"
#include "naslink/DestinationSubfolder.h"
#include "naslink/NASLinkError.h"

namespace kv {

// Everything here is touched only on `strand`.
struct NASLink::State {
  Strand strand;
  std::shared_ptr<TunnelController> tunnel;
  std::shared_ptr<ShareMounter> mounter;
  std::shared_ptr<Clock> clock;
  Seconds healthTimeout;
  std::optional<std::string> mountPoint;  // the open session's address
  std::uint64_t generation = 0;

  explicit State(const Executor& ex) : strand(makeStrand(ex)) {}
};

namespace {

using State = NASLink::State;

// Whether an open session's share answers, bounded twice: by the mounter's own
// limit and by ours around it.
Async<bool> probe(std::shared_ptr<State> s, Seconds timeout) {
  auto mounter = s->mounter;
  co_return co_await withDeadline<bool>(s->clock, timeout, false, [mounter, timeout]() -> Async<bool> {
    co_return co_await mounter->isHealthy(timeout);
  });
}

[[noreturn]] void rolledBack(State& s) {
  s.mountPoint.reset();
  throw NASLinkError::disconnectedDuringConnect();
}

Async<std::shared_ptr<DestinationFileSystem>> connectOnStrand(std::shared_ptr<State> s, NASConfig config, NASCredentials credentials) {
  const std::uint64_t g = s->generation;

  // A failure that a disconnect caused (it stopped the helper we were waiting
  // for, say) is reported as the disconnect, which always wins.
  std::exception_ptr failure;
  try {
    co_await s->tunnel->start(config);
  } catch (...) {
    failure = std::current_exception();
  }
  if (s->generation != g && !isCancellation(failure)) rolledBack(*s);
  if (failure) std::rethrow_exception(failure);

  const bool healthy = co_await probe(s, s->healthTimeout);
  if (s->generation != g) rolledBack(*s);

  if (!healthy) {
    // A stale session would be reused as it is; close it first.
    co_await s->mounter->unmount();
    s->mountPoint.reset();
    if (s->generation != g) rolledBack(*s);
  }

  std::optional<MountedShare> mounted;
  try {
    mounted = co_await s->mounter->mount(config, credentials);
  } catch (...) {
    failure = std::current_exception();
  }
  if (s->generation != g && !isCancellation(failure)) {
    co_await s->mounter->unmount();
    rolledBack(*s);
  }
  if (failure) std::rethrow_exception(failure);
  s->mountPoint = mounted->address;

  const auto folder = NASLink::destinationFolder(config.destSubdir);
  if (!folder) {
    throw NASLinkError::destinationCreateFailed("not a folder below the share: " + config.destSubdir);
  }
  // The share may hang; create the folder off the strand.
  const std::string createFailure = co_await onBackgroundThread([root = mounted->root, f = *folder]() -> std::string {
    try {
      root->makeFolders(f);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  // A disconnect while the folder was being made has unmounted the share:
  // the destination is gone, whatever the creation said.
  if (s->generation != g) rolledBack(*s);
  if (!createFailure.empty()) throw NASLinkError::destinationCreateFailed(createFailure);
  if (folder->empty()) co_return mounted->root;
  co_return std::make_shared<DestinationSubfolder>(mounted->root, *folder);
}

}  // namespace

NASLink::NASLink(Executor executor, std::shared_ptr<TunnelController> tunnel, std::shared_ptr<ShareMounter> mounter,
                 std::shared_ptr<Clock> clock, Seconds healthTimeout)
    : s_(std::make_shared<State>(executor)) {
  s_->tunnel = std::move(tunnel);
  s_->mounter = std::move(mounter);
  s_->clock = std::move(clock);
  s_->healthTimeout = healthTimeout;
}

std::optional<std::string> NASLink::destinationFolder(const std::string& destSubdir) {
  std::string folder;
  std::size_t start = 0;
  while (start <= destSubdir.size()) {
    const std::size_t end = std::min(destSubdir.find('/', start), destSubdir.size());
    if (end > start) folder = joinDestinationPath(folder, std::string_view(destSubdir).substr(start, end - start));
    start = end + 1;
  }
  if (!isValidDestinationPath(folder)) return std::nullopt;
  return folder;
}

Async<std::shared_ptr<DestinationFileSystem>> NASLink::connect(NASConfig config, NASCredentials credentials) {
  auto s = s_;
  co_return co_await onStrand(s->strand, [s, config = std::move(config), credentials = std::move(credentials)]()
                                             -> Async<std::shared_ptr<DestinationFileSystem>> {
    co_return co_await connectOnStrand(s, config, credentials);
  });
}

Async<void> NASLink::disconnect() {
  auto s = s_;
  co_await onStrand(s->strand, [s]() -> Async<void> {
    ++s->generation;
    co_await s->mounter->unmount();
    s->mountPoint.reset();
    co_await s->tunnel->stop();
  });
}

Async<NASStatus> NASLink::status(Seconds timeout) {
  auto s = s_;
  co_return co_await onStrand(s->strand, [s, timeout]() -> Async<NASStatus> {
    NASStatus st;
    st.tunnelUp = co_await s->tunnel->isUp();
    st.healthy = co_await probe(s, timeout);
    st.mounted = s->mountPoint.has_value();
    st.mountPoint = s->mountPoint;
    co_return st;
  });
}

}  // namespace kv
