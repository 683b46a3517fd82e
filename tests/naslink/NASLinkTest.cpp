/*
 * Drives NASLink through connect, disconnect and status against a fake tunnel, a fake mounting
 * service and a manual clock, all on one test loop. The link sits over a real NetFSShareMounter
 * wired to the same fake service, so sessions, listings and mount answers come from the fake while
 * the link's own ordering of steps is what is being checked. Tests pause one stage by closing the
 * tunnel's gate, holding the mount completion or holding folder creation. They then disconnect or
 * cancel mid-flight and release the stage, to see which error the connect ends with and what was
 * undone. Time-outs are reached by advancing the manual clock instead of waiting.
 */
#include "naslink/NASLink.h"

#include <gtest/gtest.h>

#include "core/async/Task.h"
#include "naslink/MountStatus.h"
#include "naslink/BackgroundCall.h"
#include "naslink/NASLinkError.h"
#include "naslink/NetFSShareMounter.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/naslink/FakeMountService.h"
#include "tests/support/naslink/FakeTunnel.h"

namespace kv {
namespace {

using DestinationPtr = std::shared_ptr<DestinationFileSystem>;

const SMBURL kURL{"127.0.0.1", 4450, "photos"};
const std::string kAddress = "smb://127.0.0.1:4450/photos";

// localPort must stay 4450 and smbShare "photos" to match kURL, or share() and the expected status
// would name a session the link never opened.
NASConfig config() {
  NASConfig c;
  c.molerunAddr = "secret-host";
  c.smbShare = "photos";
  c.destSubdir = "Archive/Kelvane";
  c.localPort = 4450;
  c.remoteSMB = "445";
  return c;
}

class NASLinkTest : public ::testing::Test {
 protected:
  // Mounter and link share one fake service and one clock, so a mount made through the link
  // appears in service's records, and a clock advance reaches both the mounter's watchdog and the
  // link's status timeout.
  void SetUp() override {
    mounter = std::make_shared<NetFSShareMounter>(service, clock);
    link = std::make_shared<NASLink>(loop.executor(), tunnel, mounter, clock);
  }
  void TearDown() override {
    // Releasing listings held by hangListings lets a background call blocked on one finish, so the
    // wait below can reach zero.
    service->releaseListings();
    // Background calls resume on the loop: let them end before it goes.
    loop.runUntil([] { return backgroundCallsRunning() == 0; }, std::chrono::seconds(10));
    // One last poll runs what the finished background calls queued on the loop.
    loop.poll();
  }

  // Returns while the connect is still running, so a test can step the loop and act before it
  // finishes; the captured shared_ptr keeps the link alive for the task.
  Task<DestinationPtr> startConnect() {
    return Task<DestinationPtr>::spawn(loop.executor(), [l = link]() -> Async<DestinationPtr> {
      co_return co_await l->connect(config(), NASCredentials{"anna", "pw"});
    });
  }
  // Unlike startConnect, these run their coroutine to its end on the loop before returning.
  void disconnect() {
    loop.run([l = link]() -> Async<void> { co_await l->disconnect(); });
  }
  NASStatus status() {
    return loop.run([l = link]() -> Async<NASStatus> { co_return co_await l->status(Seconds(10)); });
  }
  // Gives the case a finished connect failed with; a connect that succeeded throws runtime_error
  // instead, so the test fails rather than reading a wrong case.
  static NASLinkError::Case failure(const Task<DestinationPtr>& t) {
    try {
      t.get();
    } catch (const NASLinkError& e) {
      return e.kind();
    }
    throw std::runtime_error("no NASLinkError");
  }
  // The fake's in-memory file system behind kURL, where folders and files made through the link
  // can be inspected.
  std::shared_ptr<test::MemoryFileSystem> share() { return service->share(kURL); }

  test::TestLoop loop;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<test::FakeMountService> service = std::make_shared<test::FakeMountService>();
  std::shared_ptr<test::FakeTunnel> tunnel = std::make_shared<test::FakeTunnel>();
  std::shared_ptr<NetFSShareMounter> mounter;
  std::shared_ptr<NASLink> link;
};

TEST_F(NASLinkTest, ConnectOpensTheShareAndReturnsTheDestinationFolder) {
  // Setting answer makes the fake complete the mount with that status at once; tests that leave it
  // unset hold the completion until complete() is called.
  service->answer = 0;
  auto t = startConnect();
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_TRUE(share()->isFolder("Archive/Kelvane"));
  // The destination is rooted at the folder: a file made there lands below it.
  DestinationPtr destination = t.get();
  destination->makeFolders("2024/05");
  destination->createExclusive("2024/05/IMG_1.JPG")->close();
  EXPECT_TRUE(share()->file("Archive/Kelvane/2024/05/IMG_1.JPG").has_value());
  EXPECT_EQ(destination->displayName(), "memory/Archive/Kelvane");
  // The last flag is the share's health; the hung-share test below expects it false while the
  // first two stay true.
  EXPECT_EQ(status(), (NASStatus{true, true, true, kAddress}));
}

TEST_F(NASLinkTest, TheDestinationSubfolderIsTakenAsAPathBelowTheShare) {
  struct Row {
    const char* destSubdir;
    std::optional<std::string> folder;
  };
  // Leading, trailing and doubled slashes are dropped, empty or a lone slash means the share root,
  // and any "." or ".." segment yields nullopt rather than being resolved.
  const std::vector<Row> rows = {
      {"Kelvane", "Kelvane"},
      {"/Archive//Kelvane/", "Archive/Kelvane"},
      {"", ""},
      {"/", ""},
      {"Archive/../..", std::nullopt},
      {"./Kelvane", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(NASLink::destinationFolder(r.destSubdir), r.folder) << r.destSubdir;
}

TEST_F(NASLinkTest, ADestinationSubfolderOutsideTheShareIsDestinationCreateFailed) {
  service->answer = 0;
  NASConfig c = config();
  c.destSubdir = "../elsewhere";
  auto t = Task<DestinationPtr>::spawn(loop.executor(), [l = link, c]() -> Async<DestinationPtr> {
    co_return co_await l->connect(c, NASCredentials{"anna", "pw"});
  });
  loop.runUntil([&] { return t.isFinished(); });
  // The rejected subfolder is reported as destinationCreateFailed, and nothing is made above the
  // share root.
  EXPECT_EQ(failure(t), NASLinkError::Case::destinationCreateFailed);
  EXPECT_FALSE(share()->isFolder("elsewhere"));
}

TEST_F(NASLinkTest, ConnectOnALinkThatIsUpReusesTheMount) {
  service->answer = 0;
  auto first = startConnect();
  loop.runUntil([&] { return first.isFinished(); });
  auto second = startConnect();
  loop.runUntil([&] { return second.isFinished(); });
  EXPECT_NE(second.get(), nullptr);
  EXPECT_EQ(service->mountCalls().size(), 1u);
  EXPECT_TRUE(service->closes().empty());
}

TEST_F(NASLinkTest, AStaleSessionIsClosedBeforeAFreshOne) {
  // A session already open whose listing hangs: the health check on it can only end by its
  // timeout.
  service->addSession(kURL);
  service->hangListings();
  service->answer = 0;
  auto t = startConnect();
  loop.runUntil([&] { return service->listings() == 1; });
  // Advancing only after the listing has begun makes sure the check's timer is already waiting on
  // the manual clock when time moves; the stale session is then closed once and one fresh mount is
  // made.
  clock->advance(Seconds(10), loop.drainer());
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_NE(t.get(), nullptr);
  EXPECT_EQ(service->closes(), std::vector<SMBURL>{kURL});
  EXPECT_EQ(service->mountCalls().size(), 1u) << "opened afresh, not reused";
}

TEST_F(NASLinkTest, DisconnectWhileWaitingForTheTunnelRollsBack) {
  tunnel->closeGate();
  auto t = startConnect();
  // starts() reaching 1 proves the connect is inside the gated tunnel start, so the disconnect
  // lands in that stage and no mount is ever requested.
  loop.runUntil([&] { return tunnel->starts() == 1; });
  disconnect();
  tunnel->openGate();
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_EQ(failure(t), NASLinkError::Case::disconnectedDuringConnect);
  EXPECT_TRUE(service->mountCalls().empty());
  EXPECT_EQ(status().mountPoint, std::nullopt);
}

TEST_F(NASLinkTest, DisconnectWhileMountingUndoesTheMount) {
  auto t = startConnect();  // the fake holds the mount's completion
  loop.runUntil([&] { return service->mountCalls().size() == 1; });
  disconnect();
  // The late success arrives after the disconnect; the link has to close the session it brings,
  // and stop the tunnel once.
  service->complete(0);
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_EQ(failure(t), NASLinkError::Case::disconnectedDuringConnect);
  EXPECT_TRUE(service->sessions().empty()) << "the late session was closed again";
  auto s = status();
  EXPECT_FALSE(s.mounted);
  EXPECT_EQ(s.mountPoint, std::nullopt);
  EXPECT_EQ(tunnel->stops(), 1);
}

TEST_F(NASLinkTest, DisconnectWhileTheDestinationIsMadeRollsBack) {
  service->answer = 0;
  auto share = service->share(kURL);
  share->holdFolderCreation();
  auto t = startConnect();
  // Waiting until the share holds folder creation places the disconnect in the destination stage,
  // after the mount succeeded.
  loop.runUntil([&] { return share->isHoldingFolderCreation(); });
  disconnect();
  share->releaseFolderCreation();
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_EQ(failure(t), NASLinkError::Case::disconnectedDuringConnect);
  auto s = status();
  EXPECT_FALSE(s.mounted);
  EXPECT_EQ(s.mountPoint, std::nullopt);
}

TEST_F(NASLinkTest, DisconnectUnmountsThenStopsTheTunnel) {
  service->answer = 0;
  auto t = startConnect();
  loop.runUntil([&] { return t.isFinished(); });
  disconnect();
  EXPECT_TRUE(service->sessions().empty());
  EXPECT_EQ(tunnel->stops(), 1);
  EXPECT_EQ(status(), (NASStatus{false, false, false, std::nullopt}));
}

TEST_F(NASLinkTest, TunnelAndMountErrorsPassThrough) {
  tunnel->failStarts(NASLinkError::tunnelTimeout("never listened"));
  auto a = startConnect();
  loop.runUntil([&] { return a.isFinished(); });
  EXPECT_EQ(failure(a), NASLinkError::Case::tunnelTimeout);
  EXPECT_TRUE(service->mountCalls().empty());

  // Clearing the forced failure lets the second connect pass the tunnel and reach the mount, where
  // the rejected login is mapped to its own case.
  tunnel->failStarts(std::nullopt);
  service->answer = kMountStatusAuthRejected;
  auto b = startConnect();
  loop.runUntil([&] { return b.isFinished(); });
  EXPECT_EQ(failure(b), NASLinkError::Case::authenticationRejected);
}

TEST_F(NASLinkTest, ADestinationThatCannotBeMadeKeepsTheSessionOpen) {
  service->answer = 0;
  share()->putFile("Archive", {'x'});  // a file in the way
  auto t = startConnect();
  loop.runUntil([&] { return t.isFinished(); });
  try {
    t.get();
    FAIL() << "expected destinationCreateFailed";
  } catch (const NASLinkError& e) {
    EXPECT_EQ(e.kind(), NASLinkError::Case::destinationCreateFailed);
    // A destination failure is reported with the nasUnreachable situation, and its detail begins
    // with the fixed prefix checked below.
    EXPECT_EQ(e.situation(), Situation::nasUnreachable);
    EXPECT_EQ(e.detail().rfind("could not create the destination folder: ", 0), 0u) << e.detail();
  }
  // The mount that succeeded before the folder failed is left in place.
  EXPECT_TRUE(status().mounted);
}

TEST_F(NASLinkTest, StatusOfAHungShareIsUnhealthyAfterTheTimeout) {
  service->answer = 0;
  auto t = startConnect();
  loop.runUntil([&] { return t.isFinished(); });
  service->hangListings();
  auto st = Task<NASStatus>::spawn(loop.executor(),
                                   [l = link]() -> Async<NASStatus> { co_return co_await l->status(Seconds(3)); });
  loop.runUntil([&] { return service->listings() == 1; });
  // Three seconds matches the status timeout passed above, so the hung listing is cut there and
  // health reads false while mounted stays true.
  clock->advance(Seconds(3), loop.drainer());
  loop.runUntil([&] { return st.isFinished(); });
  EXPECT_EQ(st.get(), (NASStatus{true, true, false, kAddress}));
}

TEST_F(NASLinkTest, ATunnelFailureCausedByADisconnectIsReportedAsTheDisconnect) {
  // The disconnect stops the helper the start was waiting for; the start then
  // fails, but the disconnect is what happened.
  tunnel->closeGate();
  // The start is made to fail as well; the test expects the disconnect's case to win over this
  // error.
  tunnel->failStarts(NASLinkError::tunnelExited(15, "molerun exited (status 15)"));
  auto t = startConnect();
  loop.runUntil([&] { return tunnel->starts() == 1; });
  disconnect();
  tunnel->openGate();
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_EQ(failure(t), NASLinkError::Case::disconnectedDuringConnect);
}

TEST_F(NASLinkTest, AMountFailureCausedByADisconnectIsReportedAsTheDisconnect) {
  auto t = startConnect();
  loop.runUntil([&] { return service->mountCalls().size() == 1; });
  disconnect();
  // A refused mount that follows a disconnect is likewise reported as the disconnect, not as
  // mountFailed.
  service->complete(ECONNREFUSED);  // the tunnel it used is gone
  loop.runUntil([&] { return t.isFinished(); });
  EXPECT_EQ(failure(t), NASLinkError::Case::disconnectedDuringConnect);
  EXPECT_FALSE(status().mounted);
}

TEST_F(NASLinkTest, ACancelledConnectAbandonsItsMountRequest) {
  // The tunnel start does not notice the cancellation; the mount does and
  // cancels the mounting service's request.
  tunnel->closeGate();
  auto t = startConnect();
  loop.runUntil([&] { return tunnel->starts() == 1; });
  t.cancel();
  tunnel->openGate();
  loop.runUntil([&] { return t.isFinished(); });
  try {
    t.get();
    FAIL() << "the connect succeeded";
  } catch (const NASLinkError& e) {
    // The cancellation reaches the caller as mountFailed carrying kMountStatusCancelled, with one
    // cancel sent to the service and no session left open.
    EXPECT_EQ(e.kind(), NASLinkError::Case::mountFailed);
    EXPECT_EQ(e.code(), kMountStatusCancelled);
  }
  EXPECT_EQ(service->cancelled().size(), 1u);
  EXPECT_TRUE(service->sessions().empty());
}

}  // namespace
}  // namespace kv
