/*
 * Tests NetFSShareMounter against a fake mounting service and a manual clock, and MountRequest,
 * the record that settles one mount's status. A mount either reuses a session the service already
 * has or sends a request. The fake answers that request at once when answer is set, holds it until
 * complete(), or fails the call itself through startStatus. A sixty-second watchdog on the clock
 * and the caller's cancellation both end a held request by cancelling it with the service.
 * MountRequest keeps the first status decided and hands the request id to whoever must cancel it.
 * Unmount and health checks act on the service's open sessions, whose listings can be hung to
 * reach the health timeout.
 */
#include "naslink/NetFSShareMounter.h"

#include <gtest/gtest.h>

#include "core/async/Task.h"
#include "naslink/MountRequest.h"
#include "naslink/MountStatus.h"
#include "naslink/BackgroundCall.h"
#include "naslink/NASLinkError.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/naslink/FakeMountService.h"

namespace kv {
namespace {

using test::FakeMountService;

// localPort and smbShare must agree with kURL, which calls and sessions are compared against.
NASConfig config() {
  NASConfig c;
  c.molerunAddr = "secret-host";
  c.smbShare = "photos";
  c.destSubdir = "Kelvane";
  c.localPort = 4450;
  c.remoteSMB = "445";
  return c;
}

const SMBURL kURL{"127.0.0.1", 4450, "photos"};

class MounterTest : public ::testing::Test {
 protected:
  // The mounter gets the fake service and the manual clock, so its watchdog and health timeouts
  // are driven only by clock->advance.
  void SetUp() override { mounter = std::make_shared<NetFSShareMounter>(service, clock); }
  void TearDown() override {
    service->releaseListings();
    // Background calls resume on the loop: let them end before it goes.
    loop.runUntil([] { return backgroundCallsRunning() == 0; }, std::chrono::seconds(10));
    loop.poll();
  }

  // Starts a mount in the background.
  Task<MountedShare> startMount() {
    return Task<MountedShare>::spawn(loop.executor(), [m = mounter]() -> Async<MountedShare> {
      co_return co_await m->mount(config(), NASCredentials{"anna", "pw"});
    });
  }
  // Runs a mount to its end on the loop, for tests where the fake answers without further help.
  MountedShare mount() {
    return loop.run([m = mounter]() -> Async<MountedShare> {
      co_return co_await m->mount(config(), NASCredentials{"anna", "pw"});
    });
  }

  // The NASLinkError a finished task ended with.
  static NASLinkError errorOf(const Task<MountedShare>& t) {
    try {
      t.get();
    } catch (const NASLinkError& e) {
      return e;
    }
    throw std::runtime_error("the mount did not fail with a NASLinkError");
  }

  test::TestLoop loop;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<FakeMountService> service = std::make_shared<FakeMountService>();
  std::shared_ptr<NetFSShareMounter> mounter;
};

TEST_F(MounterTest, OpensASessionToTheTunnelsPortWithTheGivenLogin) {
  service->answer = 0;
  const MountedShare share = mount();
  EXPECT_EQ(share.address, "smb://127.0.0.1:4450/photos");
  EXPECT_EQ(share.root, service->share(kURL)) << "the session's share, at its root";
  auto calls = service->mountCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, kURL);
  EXPECT_EQ(calls[0].user, "anna");
  EXPECT_EQ(calls[0].password, "pw");
  // The mounter reports the new session as open through its own openSessions.
  EXPECT_EQ(mounter->openSessions(), std::vector<SMBURL>{kURL});
}

TEST_F(MounterTest, AnOpenSessionIsReusedWithoutAskingTheService) {
  service->addSession(kURL);
  const MountedShare share = mount();
  EXPECT_EQ(share.root, service->share(kURL));
  // A session already present is used without any mount call reaching the service.
  EXPECT_TRUE(service->mountCalls().empty());
}

TEST_F(MounterTest, StatusesMapToErrors) {
  struct Row {
    const char* name;
    int status;
    NASLinkError::Case kind;
    int code;
  };
  // A rejected login gets its own case with no code checked; other statuses become mountFailed
  // carrying the errno and the text std::generic_category gives for it, e.g. ENOENT and its
  // message.
  const std::vector<Row> rows = {
      {"rejected login", kMountStatusAuthRejected, NASLinkError::Case::authenticationRejected, 0},
      {"refused", ECONNREFUSED, NASLinkError::Case::mountFailed, ECONNREFUSED},
      {"no such share", ENOENT, NASLinkError::Case::mountFailed, ENOENT},
  };
  for (const auto& r : rows) {
    service->answer = r.status;
    auto t = startMount();
    loop.runUntil([&] { return t.isFinished(); });
    auto e = errorOf(t);
    EXPECT_EQ(e.kind(), r.kind) << r.name;
    if (r.kind == NASLinkError::Case::mountFailed) {
      EXPECT_EQ(e.code(), r.code) << r.name;
      EXPECT_EQ(e.text(), std::generic_category().message(r.code)) << r.name;
    }
  }
}

TEST_F(MounterTest, AStatusReturnedByTheCallItselfFailsTheMount) {
  // The fake's mount call itself returns EINVAL instead of completing later.
  service->startStatus = EINVAL;
  auto t = startMount();
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_EQ(errorOf(t).code(), EINVAL);
  EXPECT_EQ(clock->sleeperCount(), 0u) << "the watchdog must end with the mount";
}

TEST_F(MounterTest, WatchdogCancelsARequestThatNeverAnswers) {
  auto t = startMount();  // the fake holds the completion
  // The poll lets the mount issue its request and arm the watchdog before time moves.
  loop.poll();
  ASSERT_EQ(service->mountCalls().size(), 1u);
  // 59.9 s leaves the task running and a further 0.2 s crosses sixty, so the limit lies between
  // them; the timeout becomes kMountStatusTimedOut, and the service is told to cancel that request
  // by its id.
  clock->advance(Seconds(59.9), loop.drainer());
  EXPECT_FALSE(t.isFinished());
  clock->advance(Seconds(0.2), loop.drainer());
  loop.runUntil([&] { return t.isFinished(); });
  auto e = errorOf(t);
  EXPECT_EQ(e.kind(), NASLinkError::Case::mountFailed);
  EXPECT_EQ(e.code(), kMountStatusTimedOut);
  EXPECT_EQ(service->cancelled(), std::vector<MountService::RequestID>{service->mountCalls()[0].id});
}

TEST_F(MounterTest, ACompletionAfterTheWatchdogIsIgnored) {
  service->cancelCompletes = false;  // the late answer is a success
  auto t = startMount();
  loop.poll();
  clock->advance(Seconds(60), loop.drainer());
  loop.runUntil([&] { return t.isFinished(); });
  // The fake still delivers the late success, but the result stays timed out because the first
  // status decided is kept.
  EXPECT_TRUE(service->complete(0));
  loop.poll();
  EXPECT_EQ(errorOf(t).code(), kMountStatusTimedOut);
}

TEST_F(MounterTest, ACompletionBeforeTheWatchdogWinsAndEndsTheWatchdog) {
  auto t = startMount();
  loop.poll();
  // One sleeper on the clock is the armed watchdog; after the completion it must be gone and
  // nothing cancelled.
  EXPECT_EQ(clock->sleeperCount(), 1u);
  service->complete(0);
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_EQ(t.get().address, "smb://127.0.0.1:4450/photos");
  loop.poll();
  EXPECT_EQ(clock->sleeperCount(), 0u);
  EXPECT_TRUE(service->cancelled().empty());
}

TEST_F(MounterTest, CancellingTheCallerCancelsTheRequest) {
  service->cancelCompletes = false;
  auto t = startMount();
  loop.poll();
  // With cancelCompletes off, the cancel does not settle the request through the fake, so the
  // kMountStatusCancelled result comes from the caller's cancellation.
  t.cancel();
  loop.runUntil([&] { return t.isFinished(); });
  auto e = errorOf(t);
  EXPECT_EQ(e.code(), kMountStatusCancelled);
  EXPECT_EQ(service->cancelled().size(), 1u);
}

TEST(MountRequestTest, AnEarlyStatusIsDeliveredWhenTheWaiterArrives) {
  test::TestLoop loop;
  auto req = std::make_shared<MountRequest>();
  // Finishing before the id is known returns nullopt; setRequestID then returns true, telling the
  // caller to cancel the id itself, and a later wait gets the early status at once.
  EXPECT_FALSE(req->finish(kMountStatusCancelled, true).has_value()) << "no id known yet";
  EXPECT_TRUE(req->setRequestID(7)) << "aborted before the id was known: the caller cancels";
  const int status = loop.run([req]() -> Async<int> { co_return co_await req->wait(nullptr); });
  EXPECT_EQ(status, kMountStatusCancelled);
}

TEST(MountRequestTest, TheFirstStatusWins) {
  auto req = std::make_shared<MountRequest>();
  EXPECT_FALSE(req->setRequestID(3));
  // finish returns the id only to the first finisher once the id is known; the second finish gets
  // nullopt and the decided status stays 0.
  EXPECT_EQ(req->finish(0, false), std::optional<MountRequest::RequestID>(3));
  EXPECT_FALSE(req->finish(kMountStatusTimedOut, true).has_value());
  EXPECT_EQ(req->decidedStatus(), 0);
  EXPECT_FALSE(req->wasAborted());
  EXPECT_FALSE(req->setRequestID(3)) << "finished by the service, not aborted";
}

TEST(MountRequestTest, ACancelledWaiterDecidesCancelledAndReportsTheID) {
  test::TestLoop loop;
  auto req = std::make_shared<MountRequest>();
  req->setRequestID(9);
  auto seen = std::make_shared<std::optional<MountRequest::RequestID>>();
  auto t = Task<int>::spawn(loop.executor(), [req, seen]() -> Async<int> {
    // The callback receives the id when the waiting task is cancelled, so the request can be
    // cancelled with the service.
    co_return co_await req->wait([seen](MountRequest::RequestID id) { *seen = id; });
  });
  loop.poll();
  t.cancel();
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_EQ(t.get(), kMountStatusCancelled);
  EXPECT_EQ(*seen, std::optional<MountRequest::RequestID>(9));
  EXPECT_TRUE(req->wasAborted());
}

TEST_F(MounterTest, UnmountClosesEverySession) {
  const SMBURL other{"127.0.0.1", 4451, "videos"};
  service->addSession(kURL);
  service->addSession(other);
  loop.run([m = mounter]() -> Async<void> { co_await m->unmount(); });
  // Sessions are closed in the order they were added, and the mounter then reports none open.
  EXPECT_EQ(service->closes(), (std::vector<SMBURL>{kURL, other}));
  EXPECT_TRUE(mounter->openSessions().empty());
}

TEST_F(MounterTest, UnmountWithNothingOpenDoesNothing) {
  loop.run([m = mounter]() -> Async<void> { co_await m->unmount(); });
  EXPECT_TRUE(service->closes().empty());
}

TEST_F(MounterTest, HealthWithoutASessionIsFalseWithoutListing) {
  EXPECT_FALSE(loop.run([m = mounter]() -> Async<bool> { co_return co_await m->isHealthy(Seconds(5)); }));
  // Without a session, health is false at once and no listing reaches the service.
  EXPECT_EQ(service->listings(), 0u);
}

TEST_F(MounterTest, HealthFollowsTheListing) {
  service->addSession(kURL);
  EXPECT_TRUE(loop.run([m = mounter]() -> Async<bool> { co_return co_await m->isHealthy(Seconds(5)); }));
  // With the listing made to fail, the same session reads unhealthy.
  service->listingSucceeds = false;
  EXPECT_FALSE(loop.run([m = mounter]() -> Async<bool> { co_return co_await m->isHealthy(Seconds(5)); }));
}

TEST_F(MounterTest, AHungListingIsUnhealthyAtTheTimeout) {
  service->addSession(kURL);
  service->hangListings();
  auto t = Task<bool>::spawn(loop.executor(),
                             [m = mounter]() -> Async<bool> { co_return co_await m->isHealthy(Seconds(5)); });
  loop.runUntil([&] { return service->listings() == 1; });
  // 4.9 s leaves the check running and 0.1 s more reaches the five-second limit, where the hung
  // listing counts as unhealthy.
  clock->advance(Seconds(4.9), loop.drainer());
  EXPECT_FALSE(t.isFinished());
  clock->advance(Seconds(0.1), loop.drainer());
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_FALSE(t.get());
}

}  // namespace
}  // namespace kv
