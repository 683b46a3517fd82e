// The whole road of a run against real peers on 127.0.0.1: the test OpenID
// provider and its configuration endpoint (node), the configuration client
// and sign-in session over libcurl, the NAS link with molerun and an SMB
// session through libsmbclient to a test smbd, and the archive engine with a
// catalog file — all on a thread pool, as in the application. Only the
// photo library is a fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "app/pipeline/ArchiveRuns.h"
#include "app/pipeline/LivePipeline.h"
#include "app/pipeline/NASLoginPrompter.h"
#include "app/pipeline/RunPipeline.h"
#include "app/log/RollingLog.h"
#include "core/Redaction.h"
#include "identity/AuthSession.h"
#include "identity/ConfigClient.h"
#include "identity/KeychainConfigCache.h"
#include "identity/KeychainCredentialStore.h"
#include "identity/KeychainTokenStore.h"
#include "naslink/BackgroundCall.h"
#include "naslink/MolerunTunnel.h"
#include "naslink/NASLink.h"
#include "naslink/NetFSShareMounter.h"
#include "platform/linux/core/AllocatorTuning.h"
#include "platform/linux/identity/CurlHttpClient.h"
#include "platform/linux/identity/FileKeychain.h"
#include "platform/linux/naslink/SMBMountService.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/app/MemoryUserDefaults.h"
#include "tests/support/archive/FakePhotoSource.h"
#include "tests/support/identity/OIDCPeer.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kMolerun = KELVANE_MOLERUN_PATH;
// The token is built from kTunnelTokenPrefix and goes into the configuration's molerun_addr, so
// the secret check at the end of the test can prove it never reached either log.
const std::string kTunnelToken = std::string(kTunnelTokenPrefix) + "Hq3Lw8Zt2Nv6Ks1Pj9Xb4Rm7";

// Binding to port 0 makes the system pick an unused local port, which is read back and then
// released when the acceptor is destroyed at the end of the function.
int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, since
// the two stream iterators then compare equal at once.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns resource bytes into a string so they can be compared by value with the files read back
// from the share.
std::string textOf(const ByteChunk& bytes) { return std::string(bytes.begin(), bytes.end()); }

class RunPipelinePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_SAMBA_PEER();
    // The folder name carries the process id so concurrent test processes do not share a folder,
    // and anything left from an earlier process with the same id is removed first.
    folder = fs::temp_directory_path() / ("kelvane-pipeline-peer-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    samba = std::make_unique<SambaPeer>();

    // The configuration document points at our tunnel and share.
    const int localPort = freePort();
    {
      // This file is handed to provider.start below, so the configuration client later receives
      // these values: the share and SMB port of the test smbd, and the freshly chosen local port
      // for the tunnel.
      std::ofstream config(folder / "nas-config.json");
      config << nlohmann::json{{"molerun_addr", kTunnelToken + "@127.0.0.1"},
                               {"smb_share", samba->share()},
                               {"dest_subdir", "Kelvane/Archive"},
                               {"local_port", localPort},
                               {"remote_smb", samba->port()},
                               {"nas_label", "Synology"}}
                    .dump();
    }
    std::string problem;
    // If the provider cannot start, the test fails when CI is exactly "true" and is skipped
    // otherwise; a skip leaves link null, which TearDown checks.
    if (!provider.start(KELVANE_OIDC_PEER_DIR, problem, folder / "nas-config.json")) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "the OpenID provider cannot run in CI: " << problem;
      GTEST_SKIP() << problem;
    }

    const Executor ex = pool.get_executor();
    // The log keeps 2000 lines in memory, the same count the test later asks recentLines for.
    log = std::make_shared<RollingLog>(folder / "Logs", RollingLog::kDefaultMaxBytes, 2000,
                                       KVLog::make(system, KVLog::app), clock);

    // One file keychain backs the credential store, the token store and the configuration cache
    // alike.
    auto keychain = std::make_shared<FileKeychain>(folder / "keychain");
    credentials = std::make_shared<KeychainCredentialStore>(keychain);
    auto http = std::make_shared<CurlHttpClient>();
    auth = AuthSession::make({ex, OIDCConfiguration::fromBundle(provider.issuer(), "kelvane-test", "kelvane"),
                              std::make_shared<KeychainTokenStore>(keychain),
                              std::make_shared<OIDCPeerLoginPresenter>(), http, clock,
                              KVLog::make(system, KVLog::identity)});
    auto configClient = ConfigClient::make({ex, provider.configEndpoint(), auth,
                                            std::make_shared<KeychainConfigCache>(keychain), http, clock,
                                            KVLog::make(system, KVLog::identity)});

    SMBMountService::Options smb;
    smb.session.timeLimit = 15s;
    auto mounter = std::make_shared<NetFSShareMounter>(std::make_shared<SMBMountService>(smb), clock);
    // Every line molerun prints goes into the rolling log with a "molerun: " prefix, so the secret
    // check also covers the tunnel's own output.
    auto tunnel = std::make_shared<MolerunTunnel>(
        ex, clock, kMolerun, MolerunTunnel::Timing{Seconds(30), Seconds(0.2), Seconds(2)},
        [log = log](const std::string& line) { log->append("molerun: " + line); });
    link = std::make_shared<NASLink>(ex, tunnel, mounter, clock);

    photos = std::make_shared<FakePhotoSource>(ex);
    // Three assets a day apart, each with an original of a distinct size and byte pattern; asset 2
    // also has a live video, giving four resources in all, which is where the test's counts of 4
    // verified and 3 sidecars come from.
    for (int i = 1; i <= 3; ++i) {
      const AssetRecord a = makeAsset("peer-" + std::to_string(i) + "/L0/001",
                                      fromUnixSeconds(1'600'000'000.0 + i * 86'400.0),
                                      "IMG_000" + std::to_string(i) + ".HEIC");
      std::vector<FakeResource> resources{
          makeResource(a, ResourceType::original, a.originalFilename, patternBytes(300'000 + i * 1000, i))};
      if (i == 2) {
        resources.push_back(makeResource(a, ResourceType::liveVideo, "IMG_0002.MOV", patternBytes(2'000'000, 42)));
      }
      // contents holds each resource's bytes once, for the byte-for-byte comparison with the
      // share.
      for (const auto& r : resources) contents.insert(textOf(r.content));
      photos->addAsset(a, resources);
    }
    // Catalog::open runs on the pool through await, and the archive's catalog callback then
    // returns that same catalog on every call.
    auto catalog = await<std::shared_ptr<Catalog>>(
        [ex, file = folder / "catalog.sqlite"] { return Catalog::open(ex, file); });
    defaults->set(DefaultsKey::copyWorkers, 4);
    auto archive = ArchiveRuns::make({photos, nullptr,
                                      [catalog]() -> Async<std::shared_ptr<Catalog>> { co_return catalog; },
                                      defaults, ex, clock, KVLog::make(system, KVLog::archive),
                                      tuneAllocatorForLargeBuffers});

    prompter = std::make_shared<NASLoginPrompter>(makeStrand(ex));
    pipeline = RunPipeline::make(livePipelineOperations(
        {photos, auth, credentials, configClient, std::nullopt, link, archive, prompter, log, events}));
    // The receiver drains the event stream until next() yields nothing, which happens after
    // events.finish() in TearDown; Ended events go to ends and all others to received, both under
    // mu because the test thread reads them.
    receiver = Task<void>::spawn(ex, [this, events = events]() -> Async<void> {
      while (auto event = co_await events.next()) {
        std::lock_guard lk(mu);
        if (auto* ended = event->as<RunEvent::Ended>()) {
          ends.push_back(ended->end);
        } else {
          received.push_back(std::move(*event));
        }
      }
    });
  }

  // The link is disconnected first, while the peers are still up; the event stream is finished so
  // the receiver can end; then up to 30 seconds are given for background calls before the pool is
  // joined, and only after that are the provider, the smbd peer and the folder removed.
  void TearDown() override {
    if (link) await<bool>([l = link]() -> Async<bool> {
        co_await l->disconnect();
        co_return true;
      });
    events.finish();
    if (receiver) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!receiver.isFinished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (backgroundCallsRunning() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    pool.join();
    provider.stop();
    samba.reset();
    fs::remove_all(folder);
  }

  // Runs `body` as a task on the pool and waits for it (a bounded time).
  template <class T, class F>
  T await(F body, std::chrono::seconds limit = 180s) {
    // The test thread polls every 10ms instead of blocking; past the limit the task is cancelled
    // and a runtime_error thrown, otherwise get() returns the value or rethrows the task's
    // exception, which the rejected-login run relies on.
    auto task = Task<T>::spawn(pool.get_executor(), std::move(body));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task.isFinished()) {
      if (std::chrono::steady_clock::now() > deadline) {
        task.cancel();
        throw std::runtime_error("the operation did not finish in time");
      }
      std::this_thread::sleep_for(10ms);
    }
    return task.get();
  }

  std::vector<RunEvent> receivedEvents() {
    std::lock_guard lk(mu);
    // Returns a copy taken under mu, so the caller can inspect it while the receiver keeps
    // appending.
    return received;
  }

  // Every file below the destination folder on the server, by name.
  std::map<std::string, std::string> filesOnShare() const {
    std::map<std::string, std::string> files;
    const fs::path root = samba->shareFolder() / "Kelvane/Archive";
    // Before any run has created the destination folder, the map is simply empty.
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // Keys are paths relative to the destination folder, so files in subfolders are counted too.
      if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    }
    return files;
  }

  fs::path folder;
  std::unique_ptr<SambaPeer> samba;
  OIDCPeerProcess provider;
  asio::thread_pool pool{4};
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<CapturingLog> system = std::make_shared<CapturingLog>();
  std::shared_ptr<RollingLog> log;
  std::shared_ptr<KeychainCredentialStore> credentials;
  std::shared_ptr<AuthSession> auth;
  std::shared_ptr<NASLink> link;
  std::shared_ptr<FakePhotoSource> photos;
  std::set<std::string> contents;  // of every resource in the library
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  std::shared_ptr<NASLoginPrompter> prompter;
  RunEventStream events = makeRunEventStream();
  std::shared_ptr<RunPipeline> pipeline;
  Task<void> receiver;
  std::mutex mu;
  std::vector<RunEvent> received;
  std::vector<RunEnd> ends;  // guarded by mu, like received
};

TEST_F(RunPipelinePeerTest, ASyncLandsOnTheShareAndARejectedLoginIsAskedForOnce) {
  // Signs in against the test provider first so the run finds a session; the saved NAS login is
  // the real smbd user and password.
  await<bool>([a = auth]() -> Async<bool> {
    co_await a->signIn();
    co_return co_await a->isSignedIn();
  });
  credentials->save({samba->user(), samba->password()});

  // A complete run: every resource verified on the share.
  const RunSummary summary =
      await<RunSummary>([p = pipeline]() -> Async<RunSummary> { co_return co_await p->run(RunTrigger::manual); });
  // 4 resources verified = 3 originals + 1 live video, from 3 assets.
  EXPECT_EQ(summary.outcome, RunOutcome::complete);
  EXPECT_EQ(summary.resourcesVerified, 4);
  EXPECT_EQ(summary.resourcesFailed, 0);
  EXPECT_EQ(summary.assetsSeen, 3);

  const auto files = filesOnShare();
  std::set<std::string> copies;
  int sidecars = 0;
  for (const auto& [name, bytes] : files) {
    if (name.ends_with(".xmp")) {
      ++sidecars;
    } else {
      // A leftover .partial name would mean an unfinished copy remained on the share.
      EXPECT_FALSE(name.ends_with(".partial")) << name;
      copies.insert(bytes);
    }
  }
  // Comparing sets of contents checks that every resource arrived intact and that no other
  // non-sidecar file is there.
  EXPECT_EQ(copies, contents) << "every resource, byte for byte, and nothing else";
  EXPECT_EQ(sidecars, 3) << "one sidecar beside each original";

  {
    auto seen = receivedEvents();
    ASSERT_FALSE(seen.empty());
    // The first event must be progress and the last must be Finished carrying the same summary the
    // run returned, and exactly one Ended must have arrived.
    EXPECT_TRUE(seen.front().as<RunEvent::Progress>());
    ASSERT_TRUE(seen.back().as<RunEvent::Finished>());
    EXPECT_EQ(seen.back().as<RunEvent::Finished>()->summary, summary);
    for (const auto& e : seen) EXPECT_FALSE(e.as<RunEvent::Failed>());
    std::lock_guard lk(mu);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].isComplete());
  }
  auto lines = log->recentLines(2000);
  bool started = false, finished = false;
  for (const auto& l : lines) {
    started |= l.ends_with(" run started (manual)");
    finished |= l.ends_with(" run finished: complete, 4 files verified, 0 file attempts failed");
  }
  EXPECT_TRUE(started && finished);

  // The verification reads every copy back through the same connection.
  EXPECT_EQ(await<std::int64_t>([p = pipeline]() -> Async<std::int64_t> { co_return co_await p->verifyArchive(); }), 0);

  // The NAS password changes: the saved login is rejected, the user is asked
  // once, and a wrong answer ends the run as a rejected login.
  await<bool>([l = link]() -> Async<bool> {
    co_await l->disconnect();
    co_return true;
  });
  // Disconnecting first makes the next run connect again and so log in with this wrong saved
  // password.
  credentials->save({samba->user(), "an-old-password"});
  std::atomic<int> prompts{0};
  // The prompter counts its calls and answers with yet another wrong password, so the retry is
  // rejected too.
  prompter->install(
      [&prompts, user = samba->user()]() -> Async<std::optional<NASCredentials>> {
        ++prompts;
        co_return NASCredentials{user, "still-not-it"};
      },
      [] {});
  // Taken before the run so the test can check that the failed run adds exactly one event, Failed.
  const auto eventsBefore = receivedEvents().size();
  std::exception_ptr error;
  try {
    await<RunSummary>([p = pipeline]() -> Async<RunSummary> { co_return co_await p->run(RunTrigger::manual); });
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  // Rethrowing lets the test check the situation; an exception that is not a KelvaneError would
  // escape and fail the test.
  try {
    std::rethrow_exception(error);
  } catch (const KelvaneError& e) {
    EXPECT_EQ(e.situation(), Situation::nasLoginRejected) << e.detail();
  }
  EXPECT_EQ(prompts.load(), 1);
  auto after = receivedEvents();
  ASSERT_EQ(after.size(), eventsBefore + 1);
  ASSERT_TRUE(after.back().as<RunEvent::Failed>());
  EXPECT_EQ(after.back().as<RunEvent::Failed>()->error.situation(), Situation::nasLoginRejected);
  lines = log->recentLines(2000);
  // The rejection is logged once, matching the single prompt.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.ends_with(" the Synology rejected the saved login; asking for it once");
                          }),
            1);

  // No secret reached the rolling log (file and memory) or the system log.
  const std::string logFile = readFile(log->fileURL());
  // Each password used and the tunnel token must be absent from the log file and from the captured
  // system log.
  for (const std::string& secret : {samba->password(), std::string("an-old-password"), std::string("still-not-it"),
                                    kTunnelToken}) {
    EXPECT_EQ(logFile.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(system->contains(secret)) << secret;
  }
}

}  // namespace
}  // namespace kv::test
