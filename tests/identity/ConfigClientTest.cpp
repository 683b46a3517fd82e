// The configuration client: cache first, forced refresh, offline fallback,
// failure normalisation and document validation.
#include <gtest/gtest.h>

#include "identity/AuthSession.h"
#include "identity/ConfigClient.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/identity/FakeHttpClient.h"
#include "tests/support/identity/MemoryStores.h"
#include "tests/support/identity/ScriptedPresenter.h"

namespace kv::test {
namespace {

// Every test that expects a fetch registers its answer on this endpoint, because SetUp always
// builds the client with it.
const std::string kEndpoint = "https://config.example.test/nas";
const std::string kDiscovery = "https://id.example.test/.well-known/openid-configuration";
const std::string kToken = "https://id.example.test/token";

// Builds a valid config document as JSON text, then applies each override: a null value removes
// the key and any other value replaces or adds it. For example, {"dest_subdir": null} yields a
// document with no dest_subdir, which the "missing key" case needs. The base document has no
// nas_label or nas_user_default key.
std::string document(nlohmann::json overrides = nlohmann::json::object()) {
  nlohmann::json doc{{"molerun_addr", "mr-tunnel.example:7000"}, {"smb_share", "photo"}, {"dest_subdir", "Kelvane"},
                     {"local_port", 14450}, {"remote_smb", 445}};
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (it.value().is_null()) doc.erase(it.key());
    else doc[it.key()] = it.value();
  }
  return doc.dump();
}

// Tests that run several cases replace http (and sometimes cache) and call SetUp again, so auth
// and client are rebuilt over the new fakes while the loop, clock and log are kept.
struct ConfigClientTest : ::testing::Test {
  TestLoop loop;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<MemoryConfigCache> cache = std::make_shared<MemoryConfigCache>();
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  std::shared_ptr<AuthSession> auth;
  std::shared_ptr<ConfigClient> client;

  void SetUp() override {
    // Any interactive sign-in throws userCancelled, so tokens can only come from the store or a
    // refresh; the co_return after the throw only makes the lambda a coroutine.
    auto presenter = std::make_shared<ScriptedPresenter>([](std::string, std::string) -> Async<std::string> {
      throw IdentityError::userCancelled();
      co_return "";
    });
    auth = AuthSession::make({loop.executor(), OIDCConfiguration::fromBundle("https://id.example.test", "app", "kelvane"),
                              tokens, presenter, http, clock, KVLog::make(log, KVLog::identity)});
    client = ConfigClient::make({loop.executor(), kEndpoint, auth, cache, http, clock, KVLog::make(log, KVLog::identity)});
    // Set after the session is built and again on each SetUp: the access token is valid for an
    // hour of the manual clock, so no refresh runs unless a case moves expiresAt to now.
    tokens->value = OIDCTokens{"valid-access", "valid-refresh", addSeconds(clock->now(), Seconds(3600))};
    // Discovery tells the session where the token endpoint is, which the refresh cases need.
    http->onGet(kDiscovery, FakeHttpClient::respond(
                                200, R"({"authorization_endpoint":"https://id.example.test/a","token_endpoint":")" +
                                         kToken + R"("})"));
  }

  // Runs once after each test. The log is shared across repeated SetUp calls, so this covers every
  // case run in the test.
  void TearDown() override {
    for (const char* secret : {"valid-access", "valid-refresh", "mr-tunnel.example"}) {
      EXPECT_FALSE(log->contains(secret)) << secret;
    }
  }

  NASConfig config(bool force = false) {
    // Drives config(force) to completion on the test loop; an exception thrown by the client
    // propagates out of loop.run.
    return loop.run([c = client, force]() -> Async<NASConfig> { co_return co_await c->config(force); });
  }
  IdentityError configFailure(bool force = false) {
    try {
      config(force);
    } catch (const IdentityError& e) {
      // A failure message must never carry the bearer token.
      EXPECT_EQ(std::string(e.what()).find("valid-access"), std::string::npos);
      return e;
    }
    ADD_FAILURE() << "expected an IdentityError";
    // The placeholder return lets the caller keep running after the recorded failure.
    return IdentityError::notSignedIn();
  }
  std::optional<IdentityError> lastFailure() {
    return loop.run([c = client]() -> Async<std::optional<IdentityError>> { co_return co_await c->lastFailure(); });
  }
  // The share name differs from the fetched document's, so a test can tell a cached answer from a
  // fetched one.
  CachedConfig someCached() {
    NASConfig c;
    c.molerunAddr = "mr-tunnel.example:7000";
    c.smbShare = "cached-share";
    c.destSubdir = "d";
    c.remoteSMB = "445";
    return CachedConfig{c, fromReferenceSeconds(5)};
  }
};

TEST_F(ConfigClientTest, FetchSendsTheBearerTokenAndCachesTheResult) {
  http->onGet(kEndpoint, FakeHttpClient::respond(200, document()));
  NASConfig c = config();
  EXPECT_EQ(c.smbShare, "photo");
  EXPECT_EQ(c.remoteSMB, "445");
  // The document has no nas_label, so this is the client's default label.
  EXPECT_EQ(c.nasLabel, "Synology");
  auto request = http->requests().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer valid-access");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_TRUE(request.ignoreCachedResponse);
  EXPECT_EQ(request.timeout, Seconds(60));
  ASSERT_TRUE(cache->value);
  EXPECT_EQ(cache->value->config, c);
  // fetchedAt is the manual clock's time when the response arrived.
  EXPECT_EQ(cache->value->fetchedAt, clock->now());
  EXPECT_FALSE(lastFailure());
}

// Without force, a cached value answers at once and the endpoint is never asked.
TEST_F(ConfigClientTest, CachedConfigIsServedWithoutAnyRequestEvenWhenTheEndpointIsDown) {
  cache->value = someCached();
  http->onGet(kEndpoint, FakeHttpClient::failTransport("Couldn't connect to server"));
  EXPECT_EQ(config().smbShare, "cached-share");
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(ConfigClientTest, ForcedRefreshThatFailsFallsBackToTheCacheAndRecordsTheFailure) {
  cache->value = someCached();
  http->onGet(kEndpoint, FakeHttpClient::failTransport("Couldn't connect to server"));
  EXPECT_EQ(config(true).smbShare, "cached-share");
  auto failure = lastFailure();
  ASSERT_TRUE(failure);
  // A transport failure has no HTTP status, so the detail reads "(no response)" followed by the
  // transport's text.
  EXPECT_EQ(failure->detail(), "config fetch failed (no response): Couldn't connect to server");
  EXPECT_TRUE(log->contains("config fetch failed: config fetch failed (no response)"));
  // A later success clears it.
  http = std::make_shared<FakeHttpClient>();
  SetUp();
  http->onGet(kEndpoint, FakeHttpClient::respond(200, document()));
  config(true);
  EXPECT_FALSE(lastFailure());
}

TEST_F(ConfigClientTest, DocumentRules) {
  struct Case {
    const char* name;
    nlohmann::json overrides;
    // The fetched document has the same JSON shape in both forms of remote_smb, and the client
    // always stores it as text.
    std::optional<std::string> error;  // part of the detail text; none when accepted
    std::function<void(const NASConfig&)> check;
  };
  std::vector<Case> cases{
      {"numeric remote_smb", {{"remote_smb", 445}}, std::nullopt, [](auto& c) { EXPECT_EQ(c.remoteSMB, "445"); }},
      {"text remote_smb", {{"remote_smb", "nas.lan:445"}}, std::nullopt,
       [](auto& c) { EXPECT_EQ(c.remoteSMB, "nas.lan:445"); }},
      {"empty default user", {{"nas_user_default", ""}}, std::nullopt,
       [](auto& c) { EXPECT_EQ(c.nasUserDefault, std::nullopt); }},
      {"empty label stays empty", {{"nas_label", ""}}, std::nullopt, [](auto& c) { EXPECT_EQ(c.nasLabel, ""); }},
      {"empty share", {{"smb_share", ""}},
       "config fetch failed (HTTP 200): unreadable config: molerun_addr and smb_share must be non-empty", nullptr},
      {"empty tunnel address", {{"molerun_addr", ""}}, "molerun_addr and smb_share must be non-empty", nullptr},
      {"wrong type", {{"local_port", "4450"}}, "config fetch failed (HTTP 200): unreadable config: local_port", nullptr},
      {"missing key", {{"dest_subdir", nullptr}}, "unreadable config: dest_subdir", nullptr},
      {"absolute destination", {{"dest_subdir", "/Kelvane"}},
       "unreadable config: dest_subdir: must be a folder inside the share, not an absolute path", nullptr},
      {"destination above the share", {{"dest_subdir", "Photos/../.."}}, "unreadable config: dest_subdir: must not",
       nullptr},
      {"share with a path", {{"smb_share", "photo/.."}}, "unreadable config: smb_share: must be one share name",
       nullptr},
      {"nested destination", {{"dest_subdir", "Backups/Kelvane"}}, std::nullopt,
       [](auto& c) { EXPECT_EQ(c.destSubdir, "Backups/Kelvane"); }},
  };
  // A fresh cache per case means no cached value can stand in for the fetch, and a rejected
  // document can be checked to leave the cache empty.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http = std::make_shared<FakeHttpClient>();
    cache = std::make_shared<MemoryConfigCache>();
    SetUp();
    http->onGet(kEndpoint, FakeHttpClient::respond(200, document(c.overrides)));
    if (c.error) {
      auto e = configFailure();
      EXPECT_NE(e.detail().find(*c.error), std::string::npos) << e.detail();
      // Validation failures keep the status of the response that carried the document.
      EXPECT_EQ(e.code(), 200);
      EXPECT_FALSE(cache->value);
    } else {
      c.check(config());
    }
  }
}

TEST_F(ConfigClientTest, EndpointMustBeHttpsUnlessOnThisComputer) {
  struct Case {
    std::string endpoint;
    bool allowed;
  };
  for (const Case& c : {Case{"http://config.example.test/nas", false}, Case{"ftp://config.example.test/nas", false},
                        Case{"not a url", false}, Case{"http://127.0.0.1:8080/nas", true},
                        Case{"http://localhost:8080/nas", true}, Case{"https://config.example.test/nas", true}}) {
    SCOPED_TRACE(c.endpoint);
    http = std::make_shared<FakeHttpClient>();
    cache = std::make_shared<MemoryConfigCache>();
    SetUp();
    // Rebuilt with the case's endpoint, because SetUp always uses kEndpoint.
    client = ConfigClient::make({loop.executor(), c.endpoint, auth, cache, http, clock, KVLog::make(log, KVLog::identity)});
    http->onGet(c.endpoint, FakeHttpClient::respond(200, document()));
    if (c.allowed) {
      EXPECT_EQ(config().smbShare, "photo");
      continue;
    }
    auto e = configFailure();
    EXPECT_EQ(e.kind(), IdentityError::Case::configFetchFailed);
    EXPECT_EQ(e.code(), std::nullopt);
    // rfind at position 0 is a prefix test: the message must start with this text.
    EXPECT_EQ(e.message().rfind("config endpoint " + c.endpoint + " is not", 0), 0u) << e.message();
    EXPECT_TRUE(http->requests().empty());  // no token went anywhere
  }
}

TEST_F(ConfigClientTest, CancelledFetchRecordsNoFailure) {
  cache->value = someCached();
  // A held response is not delivered until release() is called.
  http->onGet(kEndpoint, FakeHttpClient::held(200, document()));
  auto call = Task<NASConfig>::spawn(loop.executor(),
                                     [c = client]() -> Async<NASConfig> { co_return co_await c->config(true); });
  // Runs until the request is waiting, so the cancel hits a request in flight.
  loop.runUntil([&] { return http->heldCount() > 0; });
  call.cancel();
  loop.poll();  // the cancellation reaches the request before its answer
  http->release();
  loop.runUntil([&] { return call.isFinished(); });
  // Cancellation ends the call with an exception even though a cached value exists: it is not a
  // failure that falls back to the cache.
  EXPECT_ANY_THROW(call.get());
  EXPECT_FALSE(lastFailure());
  EXPECT_FALSE(log->contains("config fetch failed"));
  EXPECT_EQ(cache->value, someCached());
}

TEST_F(ConfigClientTest, OtherStatusKeepsOnlyTheFirst512BytesOfTheBody) {
  // The body is 6 + 1000 + 7 = 1013 bytes; its first 512 are "<html>" followed by 506 x's, so the
  // closing tag is dropped.
  std::string body = "<html>" + std::string(1000, 'x') + "</html>";
  http->onGet(kEndpoint, FakeHttpClient::respond(403, body));
  auto e = configFailure();
  EXPECT_EQ(e.code(), 403);
  EXPECT_EQ(e.message(), body.substr(0, 512));
  EXPECT_EQ(e.situation(), Situation::configUnavailable);
}

TEST_F(ConfigClientTest, SignInProblemsAreNormalised) {
  struct Case {
    const char* name;
    std::function<void(ConfigClientTest&)> arrange;
    IdentityError::Case kind;
    std::string detail;
  };
  std::vector<Case> cases{
      {"no tokens", [](auto& t) { t.tokens->value.reset(); }, IdentityError::Case::notSignedIn,
       "no usable sign-in (no tokens, or the refresh token was rejected)"},
      {"refresh rejected",
       [](auto& t) {
         // An expiry equal to now makes the stored token count as expired, so a refresh is sent to
         // the token endpoint.
         t.tokens->value->expiresAt = t.clock->now();
         // A rejected refresh grant is reported exactly like having no tokens at all.
         t.http->onPost(kToken, FakeHttpClient::respond(400, R"({"error":"invalid_grant"})"));
       },
       IdentityError::Case::notSignedIn, "no usable sign-in (no tokens, or the refresh token was rejected)"},
      {"refresh server error",
       [](auto& t) {
         t.tokens->value->expiresAt = t.clock->now();
         // A refresh server error is not a sign-in problem: it is reported as a config fetch that
         // got no response, with the refresh detail inside.
         t.http->onPost(kToken, FakeHttpClient::respond(503, "busy"));
       },
       IdentityError::Case::configFetchFailed, "config fetch failed (no response): token refresh failed (HTTP 503): busy"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tokens object is kept, but SetUp resets its value to fresh valid tokens before each
    // arrange.
    http = std::make_shared<FakeHttpClient>();
    SetUp();
    c.arrange(*this);
    auto e = configFailure();
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.detail(), c.detail);
    // The error the call threw is the same one recorded as the last failure.
    EXPECT_EQ(lastFailure(), e);
  }
}

TEST_F(ConfigClientTest, CacheFailuresAreLoggedAndClearCacheForgetsEverything) {
  cache->failLoad = true;
  http->onGet(kEndpoint, FakeHttpClient::respond(200, document()));
  cache->failSave = true;
  // The load failure is treated as an empty cache, so a fetch happens; the save failure is only
  // logged and the fetched value is still returned.
  EXPECT_EQ(config().smbShare, "photo");  // an unreadable cache counts as none
  EXPECT_TRUE(log->contains("config cache load failed: store read refused"));
  EXPECT_TRUE(log->contains("config cache save failed: store write refused"));
  cache->failLoad = cache->failSave = false;
  cache->value = someCached();
  // clearCache empties the cached value and leaves no failure recorded.
  loop.run([c = client]() -> Async<void> { co_await c->clearCache(); });
  EXPECT_FALSE(cache->value);
  EXPECT_FALSE(lastFailure());
}

}  // namespace
}  // namespace kv::test
