// Sign-in, configuration fetch, refresh and revocation against a real OpenID
// provider (the npm package oidc-provider on 127.0.0.1, tests/peers/oidc),
// through the libcurl client and the file keychain.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "identity/AuthSession.h"
#include "identity/ConfigClient.h"
#include "identity/KeychainConfigCache.h"
#include "identity/KeychainTokenStore.h"
#include "platform/linux/identity/CurlHttpClient.h"
#include "platform/linux/identity/FileKeychain.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/identity/OIDCPeer.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the requests that go out, per URL.
class CountingHttpClient final : public HttpClient {
 public:
  // Wraps another client and forwards every request to it unchanged, counting each one first.
  explicit CountingHttpClient(std::shared_ptr<HttpClient> target) : target_(std::move(target)) {}
  Async<HttpResponse> send(HttpRequest request) override {
    {
      std::lock_guard lk(mu_);
      // The key is the method, a space and the full URL, for example "GET " plus the issuer plus
      // "/nas-config". The count is taken before forwarding, so a request that then fails in
      // transport is still counted.
      ++counts_[request.method + " " + request.url];
    }
    co_return co_await target_->send(std::move(request));
  }
  // Returns 0 for a key that was never sent; `operator[]` also inserts that key with a zero count.
  int count(const std::string& key) {
    std::lock_guard lk(mu_);
    return counts_[key];
  }

 private:
  // Shared with the caller. The test below keeps its own handle to the same curl client so it can
  // send requests that are never counted.
  std::shared_ptr<HttpClient> target_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// Each test gets its own provider process, keychain folder, loop, manual clock and captured log.
// The clock starts at the current wall time and moves only when the test advances it.
struct OIDCProviderPeer : ::testing::Test {
  OIDCPeerProcess provider;
  // The process id in the folder name keeps concurrent runs of the test binary from sharing a
  // keychain.
  fs::path folder = fs::temp_directory_path() / ("kelvane-oidc-peer-" + std::to_string(::getpid()));
  TestLoop loop;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();

  void SetUp() override {
    std::string problem;
    // If the provider cannot be started, the test is skipped and the reason is reported. The
    // folder is cleared only after a successful start.
    if (!provider.start(KELVANE_OIDC_PEER_DIR, problem)) GTEST_SKIP() << problem;
    // Removes anything left by an earlier run that had the same process id.
    fs::remove_all(folder);
  }
  void TearDown() override {
    provider.stop();
    fs::remove_all(folder);
  }

  // Drives the loop until the coroutine finishes, with a 30-second limit. It returns the
  // coroutine's value; the tests below catch `IdentityError` thrown out of it.
  template <class F>
  auto run(F body) {
    return loop.run(std::move(body), 30s);
  }
};

TEST_F(OIDCProviderPeer, SignInFetchRefreshAndRevocation) {
  const std::string issuer = provider.issuer();
  const std::string tokenURL = issuer + "/token";
  auto keychain = std::make_shared<FileKeychain>(folder / "keychain");
  auto tokens = std::make_shared<KeychainTokenStore>(keychain);
  auto cache = std::make_shared<KeychainConfigCache>(keychain);
  auto curl = std::make_shared<CurlHttpClient>();
  // The session and the config client share this counting client, the manual clock and one file
  // keychain.
  auto http = std::make_shared<CountingHttpClient>(curl);
  auto session = AuthSession::make({loop.executor(), OIDCConfiguration::fromBundle(issuer, "kelvane-test", "kelvane"),
                                    tokens, std::make_shared<OIDCPeerLoginPresenter>(), http, clock,
                                    KVLog::make(log, KVLog::identity)});
  auto client = ConfigClient::make(
      {loop.executor(), issuer + "/nas-config", session, cache, http, clock, KVLog::make(log, KVLog::identity)});
  // Collects every access and refresh token seen, so that none can later be found in an error
  // message or the log.
  std::vector<std::string> secrets;
  auto remember = [&] {
    // A fresh store reads the keychain itself rather than the session's memo. Because the ASSERTs
    // sit inside a lambda, a failure returns only from the lambda.
    auto stored = KeychainTokenStore(keychain).load();
    ASSERT_TRUE(stored);
    secrets.push_back(stored->accessToken);
    ASSERT_TRUE(stored->refreshToken) << "the provider issued no refresh token";
    secrets.push_back(*stored->refreshToken);
  };

  // Discovery: the endpoints come from the provider's configuration at the issuer.
  auto endpoints = run([&]() -> Async<OIDCEndpoints> { co_return co_await session->endpoints(); });
  EXPECT_EQ(endpoints.authorization, issuer + "/auth");
  EXPECT_EQ(endpoints.token, tokenURL);

  // The code exchange here is the first POST to the token URL, which the refresh check further
  // down depends on.
  run([&]() -> Async<void> { co_await session->signIn(); });
  EXPECT_TRUE(run([&]() -> Async<bool> { co_return co_await session->isSignedIn(); }));
  remember();

  // `false` lets a cached config answer, but the cache starts empty, so this call fetches and then
  // stores the result.
  NASConfig config = run([&]() -> Async<NASConfig> { co_return co_await client->config(false); });
  EXPECT_EQ(config.smbShare, "photo");
  EXPECT_EQ(config.nasLabel, "Peer NAS");
  EXPECT_EQ(config.nasUserDefault, std::nullopt);
  EXPECT_EQ(KeychainConfigCache(keychain).load()->config, config);
  // The second unforced call must be answered from the cache.
  run([&]() -> Async<NASConfig> { co_return co_await client->config(false); });
  EXPECT_EQ(http->count("GET " + issuer + "/nas-config"), 1);  // the cache answered

  // The access token (two minutes) is now due; two callers share one refresh,
  // which matters: reusing a rotated refresh token would end the grant.
  clock->advance(Seconds(61), loop.drainer());
  // Captures the shared session by value, so each spawned task holds it.
  auto call = [session]() -> Async<std::string> { co_return co_await session->accessToken(); };
  // Both tasks are spawned before the loop runs, so both find the token expired at the same time.
  auto a = Task<std::string>::spawn(loop.executor(), call);
  auto b = Task<std::string>::spawn(loop.executor(), call);
  loop.runUntil([&] { return a.isFinished() && b.isFinished(); }, 30s);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(http->count("POST " + tokenURL), 2);  // the code exchange and one refresh
  // The token is new: secrets[0] is the access token from sign-in.
  EXPECT_NE(a.get(), secrets[0]);
  // After this, `secrets` holds four entries: the first access and refresh tokens, then the
  // refreshed pair.
  remember();

  // `true` bypasses the cache, which raises the GET count from 1 to 2.
  config = run([&]() -> Async<NASConfig> { co_return co_await client->config(true); });
  EXPECT_EQ(config.smbShare, "photo");
  EXPECT_EQ(http->count("GET " + issuer + "/nas-config"), 2);
  EXPECT_FALSE(run([&]() -> Async<std::optional<IdentityError>> { co_return co_await client->lastFailure(); }));

  // Revoke the grant at the provider; the next refresh is rejected.
  HttpRequest revoke;
  // A revocation request built by hand. It uses the latest, rotated refresh token and the same
  // client id as the session.
  revoke.method = "POST";
  revoke.url = issuer + "/token/revocation";
  revoke.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  revoke.body = encodeFormBody({{"token", secrets.back()}, {"token_type_hint", "refresh_token"},
                                {"client_id", "kelvane-test"}});
  // Sent straight through curl, so neither the session nor the counter sees it.
  auto revoked = run([&]() -> Async<HttpResponse> { co_return co_await curl->send(revoke); });
  EXPECT_EQ(revoked.status, 200) << revoked.body;

  // Moves past the two-minute lifetime of the refreshed access token, so the next call has to
  // refresh with the revoked token.
  clock->advance(Seconds(120), loop.drainer());
  try {
    run([&]() -> Async<std::string> { co_return co_await session->accessToken(); });
    FAIL() << "a revoked grant must end the sign-in";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Case::notSignedIn) << e.detail();
    // No token may appear in the error text.
    for (const auto& s : secrets) EXPECT_EQ(std::string(e.what()).find(s), std::string::npos);
  }
  // The rejected refresh also clears the stored tokens.
  EXPECT_EQ(KeychainTokenStore(keychain).load(), std::nullopt);
  // With the cache, configuration is still served; a forced fetch now fails as not signed in.
  EXPECT_EQ(run([&]() -> Async<NASConfig> { co_return co_await client->config(true); }).smbShare, "photo");
  auto failure = run([&]() -> Async<std::optional<IdentityError>> { co_return co_await client->lastFailure(); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), IdentityError::Case::notSignedIn);

  for (const auto& s : secrets) EXPECT_FALSE(log->contains(s)) << "a token reached the log";
  EXPECT_FALSE(log->contains("mr-peer-tunnel"));
}

// Stored tokens that expire at the clock's present force a refresh with a refresh token the
// provider never issued.
TEST_F(OIDCProviderPeer, GarbageRefreshTokenIsRejectedAndSignsOut) {
  auto keychain = std::make_shared<FileKeychain>(folder / "keychain");
  auto tokens = std::make_shared<KeychainTokenStore>(keychain);
  tokens->save(OIDCTokens{"garbage-access", "garbage-refresh", clock->now()});
  auto session = AuthSession::make({loop.executor(), OIDCConfiguration::fromBundle(provider.issuer(), "kelvane-test", "kelvane"),
                                    tokens, std::make_shared<OIDCPeerLoginPresenter>(),
                                    std::make_shared<CurlHttpClient>(), clock, KVLog::make(log, KVLog::identity)});
  try {
    run([&]() -> Async<std::string> { co_return co_await session->accessToken(); });
    FAIL();
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Case::notSignedIn);
  }
  EXPECT_EQ(KeychainTokenStore(keychain).load(), std::nullopt);
}

}  // namespace
}  // namespace kv::test
