// Sign-in, token expiry and the single-flight refresh, against a scripted
// HTTP client and an in-memory token store.
#include <gtest/gtest.h>

#include "core/Redaction.h"
#include "identity/AuthSession.h"
#include "identity/Pkce.h"
#include "identity/TextEncoding.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/identity/FakeHttpClient.h"
#include "tests/support/identity/MemoryStores.h"
#include "tests/support/identity/ScriptedPresenter.h"

namespace kv::test {
namespace {

const std::string kIssuer = "https://id.example.test/realm";
const std::string kDiscovery = "https://id.example.test/realm/.well-known/openid-configuration";
const std::string kAuthorize = "https://id.example.test/authorize?tenant=a";
const std::string kToken = "https://id.example.test/token";
// Discovery document naming kAuthorize and kToken as the endpoints. Its issuer field is "x" rather
// than kIssuer, yet the sign-ins that use it succeed, so the session does not compare the two.
const std::string kDiscoveryBody =
    R"({"issuer":"x","authorization_endpoint":")" + kAuthorize + R"(","token_endpoint":")" + kToken + R"("})";

// Builds a token-endpoint JSON reply. A nullopt refresh token or lifetime leaves that key out
// entirely, which is how the fallback test produces a reply without them. The lifetime is a double
// so that fractional values such as 120.5 reach the session unrounded.
std::string tokenBody(const std::string& access, std::optional<std::string> refresh, std::optional<double> expiresIn) {
  nlohmann::json j{{"access_token", access}, {"token_type", "Bearer"}};
  if (refresh) j["refresh_token"] = *refresh;
  if (expiresIn) j["expires_in"] = *expiresIn;
  return j.dump();
}

// Each collaborator is a shared_ptr handed to AuthSession::make, so the test and the session see
// the same fakes. Replacing http, store or presenter therefore needs makeSession (or SetUp) again,
// because the old session keeps the objects it was built with.
struct AuthSessionTest : ::testing::Test {
  TestLoop loop;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  // What the presenter answers; by default it echoes the state with a code.
  std::function<std::string(const QueryItems&)> callback = [](const QueryItems& items) {
    // Echoes the state from the authorize URL, percent-encoded, so the session's state check
    // passes and the exchange goes ahead with code "the-code".
    return "kelvane://auth/callback?code=the-code&state=" + percentEncodeUnreserved(*firstQueryItem(items, "state"));
  };
  // The body reads `callback` when it is called, not when the presenter is built, so a test can
  // swap the answer after the session exists. The scheme check confirms the session passes the
  // scheme given to fromBundle.
  std::shared_ptr<ScriptedPresenter> presenter =
      std::make_shared<ScriptedPresenter>([this](std::string url, std::string scheme) -> Async<std::string> {
        EXPECT_EQ(scheme, "kelvane");
        co_return callback(*queryItemsOf(url));
      });
  std::shared_ptr<AuthSession> session;
  // Every token value any test puts into play. TearDown requires none of them in the log, and
  // failureOf requires none of them in an error's text.
  std::vector<std::string> secrets{"old-access", "old-refresh", "new-access", "new-refresh", "refreshed-access",
                                   "refreshed-refresh"};

  void SetUp() override {
    // The discovery reply is registered before the session is made. Tests that swap in a fresh
    // FakeHttpClient call SetUp again to register it anew and rebuild the session around the new
    // client.
    http->onGet(kDiscovery, FakeHttpClient::respond(200, kDiscoveryBody));
    makeSession();
  }

  // The issuer can be overridden for the transport test. "kelvane-app" is the client_id that the
  // refresh form is expected to carry.
  void makeSession(std::string issuer = kIssuer) {
    session = AuthSession::make({loop.executor(), OIDCConfiguration::fromBundle(issuer, "kelvane-app", "kelvane"),
                                 store, presenter, http, clock, KVLog::make(log, KVLog::identity)});
  }

  // A browser whose first page is abandoned: the first presentation waits
  // until it is cancelled, later ones answer at once.
  void abandonFirstBrowserPage() {
    // Waits a week on the manual clock, so in practice only a cancellation ends the first page.
    // The exception that cancellation raises out of the sleep becomes userCancelled. The check on
    // urls().size() picks the first presentation, because that is when exactly one URL has been
    // recorded.
    presenter = std::make_shared<ScriptedPresenter>([this](std::string url, std::string) -> Async<std::string> {
      if (presenter->urls().size() == 1) {
        try {
          co_await clock->sleep(Seconds(7 * 24 * 3600));
        } catch (...) {
          throw IdentityError::userCancelled();
        }
      }
      co_return callback(*queryItemsOf(url));
    });
    // Rebuilds the session so it uses the new presenter rather than the one it captured earlier.
    makeSession();
  }

  Task<void> startSignIn() {
    // Spawned rather than run, so several sign-ins can be in flight at once and each one's outcome
    // can be inspected. The session is copied into the lambda, which keeps it alive for the
    // coroutine.
    return Task<void>::spawn(loop.executor(), [s = session]() -> Async<void> { co_await s->signIn(); });
  }

  // Drives the loop until the task ends and returns the kind of the IdentityError it threw. A
  // normal return is recorded as a test failure, and the notSignedIn value is then only a
  // placeholder.
  IdentityError::Case endOf(const Task<void>& task) {
    loop.runUntil([&] { return task.isFinished(); });
    try {
      task.get();
    } catch (const IdentityError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "expected an IdentityError";
    return IdentityError::Case::notSignedIn;
  }

  void TearDown() override {
    // Runs after every test, including each looped case, so a token that reaches the log anywhere
    // fails the test that caused it.
    for (const auto& s : secrets) {
      EXPECT_FALSE(log->contains(s)) << "the log shows " << s;
    }
  }

  // Only the lifetime varies. The expiry is now plus expiresInSeconds on the manual clock, so 59
  // means 59 seconds are left when accessToken runs, since the clock is not advanced in between.
  void storeTokens(double expiresInSeconds, std::optional<std::string> refresh = "old-refresh") {
    store->value = OIDCTokens{"old-access", std::move(refresh), addSeconds(clock->now(), Seconds(expiresInSeconds))};
  }

  // Counts POSTs to the token endpoint, which covers both refreshes and code exchanges.
  std::size_t tokenRequests() const { return http->count("POST", kToken); }

  // Runs `body` and returns the IdentityError it throws (fails the test otherwise).
  template <class F>
  IdentityError failureOf(F body) {
    try {
      loop.run(std::move(body));
    } catch (const IdentityError& e) {
      // On top of the kind checks done by callers, this requires that no token value appears in
      // the exception's what() text.
      for (const auto& s : secrets) EXPECT_EQ(std::string(e.what()).find(s), std::string::npos);
      return e;
    }
    ADD_FAILURE() << "expected an IdentityError";
    return IdentityError::notSignedIn();
  }

  std::string accessToken() {
    // Runs accessToken to completion on the loop and returns the token, or lets its IdentityError
    // propagate.
    return loop.run([s = session]() -> Async<std::string> { co_return co_await s->accessToken(); });
  }
};

TEST_F(AuthSessionTest, TokenIsRefreshedOnlyWhenItExpiresWithinAMinute) {
  struct Case {
    const char* name;
    double expiresIn;
    std::size_t requests;
    const char* token;
  };
  // The boundary is one minute. With 61 seconds left the stored "old-access" is returned without a
  // request. With 59 seconds left one refresh runs and yields "new-access".
  for (const Case& c : {Case{"61 s left", 61, 0, "old-access"}, Case{"59 s left", 59, 1, "new-access"}}) {
    SCOPED_TRACE(c.name);
    // A fresh client per case resets the request count to zero. SetUp then re-registers discovery
    // and rebuilds the session, and storeTokens overwrites whatever the previous case left in the
    // store.
    http = std::make_shared<FakeHttpClient>();
    SetUp();
    http->onPost(kToken, FakeHttpClient::respond(200, tokenBody("new-access", "new-refresh", 3600)));
    storeTokens(c.expiresIn);
    EXPECT_EQ(accessToken(), c.token);
    EXPECT_EQ(tokenRequests(), c.requests);
  }
}

TEST_F(AuthSessionTest, RefreshRequestCarriesTheFormAndSavesTheNewTokens) {
  storeTokens(10);
  http->onPost(kToken, FakeHttpClient::respond(200, tokenBody("new-access", "new-refresh", 120.5)));
  EXPECT_EQ(accessToken(), "new-access");
  auto post = http->requests().back();
  // Field order is grant_type, refresh_token, client_id, each form-encoded.
  EXPECT_EQ(post.body, "grant_type=refresh_token&refresh_token=old-refresh&client_id=kelvane-app");
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.header("Accept"), "application/json");
  EXPECT_EQ(post.timeout, Seconds(60));
  ASSERT_TRUE(store->value);
  EXPECT_EQ(store->value->refreshToken, "new-refresh");
  // The clock has not moved, so the expected expiry is simply now plus the reply's 120.5 seconds.
  EXPECT_EQ(store->value->expiresAt, addSeconds(clock->now(), Seconds(120.5)));
}

TEST_F(AuthSessionTest, ResponseWithoutRefreshTokenOrLifetimeKeepsOldRefreshAndLasts300Seconds) {
  storeTokens(10);
  http->onPost(kToken, FakeHttpClient::respond(200, tokenBody("new-access", std::nullopt, std::nullopt)));
  EXPECT_EQ(accessToken(), "new-access");
  // A reply without refresh_token keeps the stored one. A reply without expires_in gets a
  // 300-second lifetime.
  EXPECT_EQ(store->value->refreshToken, "old-refresh");
  EXPECT_EQ(store->value->expiresAt, addSeconds(clock->now(), Seconds(300)));
}

TEST_F(AuthSessionTest, TwoConcurrentCallersShareOneRefresh) {
  storeTokens(5);
  // held() keeps the reply back until release(), so the refresh stays in flight while the second
  // caller arrives.
  http->onPost(kToken, FakeHttpClient::held(200, tokenBody("new-access", "new-refresh", 3600)));
  auto call = [s = session]() -> Async<std::string> { co_return co_await s->accessToken(); };
  auto a = Task<std::string>::spawn(loop.executor(), call);
  auto b = Task<std::string>::spawn(loop.executor(), call);
  // The first caller has sent the refresh once a reply is held. poll() then lets the second caller
  // run up to its own wait, before the request count is checked.
  loop.runUntil([&] { return http->heldCount() > 0; });
  loop.poll();
  EXPECT_EQ(tokenRequests(), 1u);
  http->release();
  loop.runUntil([&] { return a.isFinished() && b.isFinished(); });
  EXPECT_EQ(a.get(), "new-access");
  EXPECT_EQ(b.get(), "new-access");
  EXPECT_EQ(tokenRequests(), 1u);
  // One save shows the shared refresh stored its result once, not once per caller.
  EXPECT_EQ(store->saves, 1);
}

TEST_F(AuthSessionTest, WithoutRefreshTokenTheTokensAreDeletedAndTheUserIsNotSignedIn) {
  // Expiry is within the minute and there is no refresh token. The session deletes the stored
  // tokens and fails without contacting the token endpoint.
  storeTokens(5, std::nullopt);
  auto e = failureOf([s = session]() -> Async<void> { co_await s->accessToken(); });
  EXPECT_EQ(e.kind(), IdentityError::Case::notSignedIn);
  EXPECT_FALSE(store->value);
  EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(AuthSessionTest, RejectedRefreshSignsOutButServerErrorKeepsTheTokens) {
  struct Case {
    int status;
    IdentityError::Case kind;
    bool tokensKept;
  };
  // 400 and 401 mean the grant was refused, so the tokens are deleted and the user is signed out.
  // 500 is treated as the server's fault, so the tokens stay and the error is refreshFailed.
  for (const Case& c : {Case{400, IdentityError::Case::notSignedIn, false},
                        Case{401, IdentityError::Case::notSignedIn, false},
                        Case{500, IdentityError::Case::refreshFailed, true}}) {
    SCOPED_TRACE(c.status);
    http = std::make_shared<FakeHttpClient>();
    SetUp();
    storeTokens(5);
    // The error body carries "Bearer old-access", so the expected detail checks that the token
    // after "Bearer" is redacted before the body reaches the error.
    http->onPost(kToken, FakeHttpClient::respond(c.status, R"({"error":"invalid_grant","hint":"Bearer old-access"})"));
    auto e = failureOf([s = session]() -> Async<void> { co_await s->accessToken(); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(store->value.has_value(), c.tokensKept);
    if (c.status == 500) {
      EXPECT_EQ(e.code(), 500);
      EXPECT_EQ(e.detail(), "token refresh failed (HTTP 500): {\"error\":\"invalid_grant\",\"hint\":\"Bearer \xE2\x80\xA6redacted\"}");
      // A 500 refresh failure reports its HTTP status as the code and its situation as
      // configUnavailable.
      EXPECT_EQ(e.situation(), Situation::configUnavailable);
    }
  }
}

TEST_F(AuthSessionTest, SignOutDuringARefreshWinsOverTheRefreshedTokens) {
  storeTokens(5);
  http->onPost(kToken, FakeHttpClient::held(200, tokenBody("new-access", "new-refresh", 3600)));
  auto caller = Task<std::string>::spawn(loop.executor(),
                                         [s = session]() -> Async<std::string> { co_return co_await s->accessToken(); });
  loop.runUntil([&] { return http->heldCount() > 0; });
  // signOut runs to completion while the refresh is still held. The store is empty before the
  // refresh reply arrives.
  loop.run([s = session]() -> Async<void> { co_await s->signOut(); });
  EXPECT_FALSE(store->value);
  http->release();
  loop.runUntil([&] { return caller.isFinished(); });
  try {
    caller.get();
    FAIL();
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Case::notSignedIn);
  }
  EXPECT_FALSE(store->value);
  // After release the refreshed tokens are thrown away rather than saved, and the caller gets
  // notSignedIn.
  EXPECT_EQ(store->saves, 0);
}

TEST_F(AuthSessionTest, StoreFailuresBecomeRefreshFailedOrAreOnlyLogged) {
  // A failing load makes accessToken fail with refreshFailed and code -1, with the store's message
  // prefixed by "token store: ".
  store->failLoad = true;
  auto e = failureOf([s = session]() -> Async<void> { co_await s->accessToken(); });
  EXPECT_EQ(e.kind(), IdentityError::Case::refreshFailed);
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.message(), "token store: store read refused");
  // isSignedIn does not throw on the same failure. It logs it and answers false.
  EXPECT_FALSE(loop.run([s = session]() -> Async<bool> { co_return co_await s->isSignedIn(); }));
  EXPECT_TRUE(log->contains("isSignedIn: token store read failed: store read refused"));
  store->failRemove = true;
  // A failing delete during signOut is only logged, so loop.run returns normally.
  loop.run([s = session]() -> Async<void> { co_await s->signOut(); });
  EXPECT_TRUE(log->contains("signOut: token store delete failed: store delete refused"));
}

TEST_F(AuthSessionTest, SignInSendsTheItemsInOrderAndExchangesTheCodeWithTheVerifier) {
  http->onPost(kToken, FakeHttpClient::respond(200, tokenBody("new-access", "new-refresh", 600)));
  loop.run([s = session]() -> Async<void> { co_await s->signIn(); });
  ASSERT_EQ(presenter->urls().size(), 1u);
  auto items = *queryItemsOf(presenter->urls()[0]);
  std::vector<std::string> names;
  for (auto& [k, v] : items) names.push_back(k);
  // "tenant" comes first because the authorize endpoint already carries it. The session's own
  // items follow it in this fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"tenant", "response_type", "client_id", "redirect_uri", "scope", "state",
                                             "nonce", "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(*firstQueryItem(items, "redirect_uri"), "kelvane://auth/callback");
  EXPECT_EQ(*firstQueryItem(items, "scope"), "openid profile offline_access");
  // 43 characters, matching the length checked for randomURLSafeValue below. State and nonce are
  // drawn separately, so they differ.
  EXPECT_EQ(firstQueryItem(items, "state")->size(), 43u);
  EXPECT_NE(*firstQueryItem(items, "state"), *firstQueryItem(items, "nonce"));

  // Prefixing a URL makes the form body parseable with the same query-item reader used for the
  // authorize URL.
  auto form = *queryItemsOf("x://y/?" + http->requests().back().body);
  EXPECT_EQ(*firstQueryItem(form, "grant_type"), "authorization_code");
  EXPECT_EQ(*firstQueryItem(form, "code"), "the-code");
  EXPECT_EQ(*firstQueryItem(form, "redirect_uri"), "kelvane://auth/callback");
  // The verifier sent with the code must hash to the challenge that was sent to the browser.
  EXPECT_EQ(codeChallengeS256(*firstQueryItem(form, "code_verifier")), *firstQueryItem(items, "code_challenge"));
  ASSERT_TRUE(store->value);
  EXPECT_EQ(store->value->accessToken, "new-access");
  EXPECT_EQ(http->count("GET", kDiscovery), 1u);
  loop.run([s = session]() -> Async<void> { co_await s->endpoints(); });
  // endpoints() reuses the discovery result cached by the sign-in instead of fetching it again.
  EXPECT_EQ(http->count("GET", kDiscovery), 1u);  // discovered once per session
}

TEST_F(AuthSessionTest, CallbackErrorsGiveTheirStatedFailureAndStoreNothing) {
  struct Case {
    const char* name;
    std::function<std::string(const QueryItems&)> callback;
    IdentityError::Case kind;
    std::string message;
  };
  // Echoes the real state, so the "no code" case fails only because the code is missing.
  auto state = [](const QueryItems& i) { return percentEncodeUnreserved(*firstQueryItem(i, "state")); };
  // access_denied is read as the user backing out, with an empty message. Other errors become
  // tokenExchangeFailed with "error: description", and the text after the colon is empty when no
  // description is given. A callback that is not a URL is reported as a state mismatch.
  std::vector<Case> cases{
      {"access denied", [](auto&) { return "kelvane://auth/callback?error=access_denied"; },
       IdentityError::Case::userCancelled, ""},
      {"other error", [](auto&) { return "kelvane://auth/callback?error=server_error&error_description=down%20now"; },
       IdentityError::Case::tokenExchangeFailed, "server_error: down now"},
      {"error without description", [](auto&) { return "kelvane://auth/callback?error=login_required"; },
       IdentityError::Case::tokenExchangeFailed, "login_required: "},
      {"other state", [](auto&) { return "kelvane://auth/callback?code=c&state=forged"; },
       IdentityError::Case::tokenExchangeFailed, "state mismatch in callback"},
      {"no code", [=](auto& i) { return "kelvane://auth/callback?state=" + state(i); },
       IdentityError::Case::tokenExchangeFailed, "callback carried no authorization code"},
      {"not a URL", [](auto&) { return "this is not a url"; }, IdentityError::Case::tokenExchangeFailed,
       "state mismatch in callback"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The presenter reads `callback` at call time, so one session serves every case without being
    // rebuilt.
    callback = c.callback;
    auto e = failureOf([s = session]() -> Async<void> { co_await s->signIn(); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    // Callback failures carry code 0, and no case reaches the token endpoint.
    if (c.kind == IdentityError::Case::tokenExchangeFailed) EXPECT_EQ(e.code(), 0);
    EXPECT_FALSE(store->value);
    EXPECT_EQ(tokenRequests(), 0u);
  }
}

TEST_F(AuthSessionTest, BadProviderAnswersGiveTheirStatedErrors) {
  struct Case {
    const char* name;
    int discoveryStatus;
    std::string discoveryBody;
    std::string tokenBody;
    std::string detail;
  };
  std::vector<Case> cases{
      {"discovery 404", 404, "", "", "OIDC discovery failed: HTTP 404 from " + kDiscovery},
      {"discovery without endpoints", 200, R"({"issuer":"x"})", "",
       "OIDC discovery failed: unreadable discovery document"},
      {"discovery not JSON", 200, "<html>", "", "OIDC discovery failed: unreadable discovery document"},
      {"token response not JSON", 200, kDiscoveryBody, "<html>oops</html>",
       "token exchange failed (HTTP 200): unreadable token response"},
      {"token response without access token", 200, kDiscoveryBody, R"({"refresh_token":"old-refresh"})",
       "token exchange failed (HTTP 200): unreadable token response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http = std::make_shared<FakeHttpClient>();
    // The session is rebuilt here instead of calling SetUp, which would register the working
    // discovery reply. A new session also drops any discovery result cached by the previous case.
    session = AuthSession::make({loop.executor(), OIDCConfiguration::fromBundle(kIssuer, "kelvane-app", "kelvane"),
                                 store, presenter, http, clock, KVLog::make(log, KVLog::identity)});
    // An empty token body in the discovery cases is never fetched, because discovery already
    // fails.
    http->onGet(kDiscovery, FakeHttpClient::respond(c.discoveryStatus, c.discoveryBody));
    http->onPost(kToken, FakeHttpClient::respond(200, c.tokenBody));
    auto e = failureOf([s = session]() -> Async<void> { co_await s->signIn(); });
    EXPECT_EQ(e.detail(), c.detail);
    EXPECT_FALSE(store->value);
  }
}

TEST_F(AuthSessionTest, TransportFailureOfTheTokenRequestHasCodeZero) {
  // A transport failure has no HTTP status, so the detail reports HTTP 0 followed by the client's
  // message, and the situation is notSignedIn.
  http->onPost(kToken, FakeHttpClient::failTransport("Couldn't connect to server"));
  auto e = failureOf([s = session]() -> Async<void> { co_await s->signIn(); });
  EXPECT_EQ(e.detail(), "token exchange failed (HTTP 0): Couldn't connect to server");
  EXPECT_EQ(e.situation(), Situation::notSignedIn);
}

TEST_F(AuthSessionTest, ConcurrentSignInsShareOneBrowser) {
  http->onPost(kToken, FakeHttpClient::respond(200, tokenBody("new-access", "new-refresh", 600)));
  // The user takes half a minute in the browser.
  presenter = std::make_shared<ScriptedPresenter>([this](std::string url, std::string) -> Async<std::string> {
    // Each presentation waits 30 seconds on the manual clock before answering.
    co_await clock->sleep(Seconds(30));
    co_return callback(*queryItemsOf(url));
  });
  makeSession();
  auto a = startSignIn();
  auto b = startSignIn();
  // Waiting for the first URL ensures the presentation's sleep is pending before the clock is
  // moved.
  loop.runUntil([&] { return !presenter->urls().empty(); });
  // Moving the clock 30 seconds wakes the sleep, and drainer() lets the loop run what that wakes.
  clock->advance(Seconds(30), loop.drainer());
  loop.runUntil([&] { return a.isFinished() && b.isFinished(); });
  EXPECT_NO_THROW(a.get());
  EXPECT_NO_THROW(b.get());
  // Both sign-ins succeed with one browser page and one code exchange, so the second joined the
  // first instead of starting its own.
  EXPECT_EQ(presenter->urls().size(), 1u);
  EXPECT_EQ(tokenRequests(), 1u);
  ASSERT_TRUE(store->value);
  EXPECT_EQ(store->value->accessToken, "new-access");
}

TEST_F(AuthSessionTest, SignInWaitingInTheBrowserIsReplacedByANewOne) {
  http->onPost(kToken, FakeHttpClient::respond(200, tokenBody("new-access", "new-refresh", 600)));
  abandonFirstBrowserPage();
  auto first = startSignIn();
  loop.runUntil([&] { return presenter->urls().size() == 1; });
  // Lets the first presentation settle into its week-long sleep before the second sign-in starts.
  loop.poll();
  auto second = startSignIn();
  loop.runUntil([&] { return second.isFinished(); });
  EXPECT_NO_THROW(second.get());
  // The new sign-in cancels the first one's page, and the first caller sees userCancelled.
  EXPECT_EQ(endOf(first), IdentityError::Case::userCancelled);
  // The browser opened again, with a fresh state.
  ASSERT_EQ(presenter->urls().size(), 2u);
  // The second page carries a fresh state, so a late answer to the first page cannot complete the
  // second.
  EXPECT_NE(firstQueryItem(*queryItemsOf(presenter->urls()[0]), "state"),
            firstQueryItem(*queryItemsOf(presenter->urls()[1]), "state"));
  EXPECT_EQ(tokenRequests(), 1u);
  ASSERT_TRUE(store->value);
  EXPECT_EQ(store->value->accessToken, "new-access");
}

TEST_F(AuthSessionTest, BrowserStepAbandonedForFifteenMinutesEnds) {
  http->onPost(kToken, FakeHttpClient::respond(200, tokenBody("new-access", "new-refresh", 600)));
  abandonFirstBrowserPage();
  auto abandoned = startSignIn();
  loop.runUntil([&] { return presenter->urls().size() == 1; });
  // One second short of fifteen minutes the abandoned step is still waiting.
  clock->advance(Seconds(15 * 60 - 1), loop.drainer());
  EXPECT_FALSE(abandoned.isFinished());
  // The last second ends the browser step, which reports userCancelled rather than a timeout kind.
  clock->advance(Seconds(1), loop.drainer());
  EXPECT_EQ(endOf(abandoned), IdentityError::Case::userCancelled);
  EXPECT_FALSE(store->value);
  // Nothing of it is left to join: the next sign-in opens the browser again.
  loop.run([s = session]() -> Async<void> { co_await s->signIn(); });
  // The second presentation answers at once, because only the first page is the abandoned one.
  EXPECT_EQ(presenter->urls().size(), 2u);
  EXPECT_TRUE(store->value);
}

TEST_F(AuthSessionTest, RefreshThatEndsAfterANewSignInLeavesTheNewTokensAlone) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> accessToken;  // what the refreshing caller gets; none: notSignedIn
  };
  for (const Case& c : {Case{"refresh succeeds", 200, tokenBody("refreshed-access", "refreshed-refresh", 3600),
                             "refreshed-access"},
                        Case{"refresh rejected", 400, R"({"error":"invalid_grant"})", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // A fresh store per case keeps the saves and removes counts to this case alone.
    store = std::make_shared<MemoryTokenStore>();
    http = std::make_shared<FakeHttpClient>();
    SetUp();
    storeTokens(5);
    // Both replies are for the same URL. The refresh is the first POST and takes the held reply,
    // while the sign-in's exchange takes the second.
    http->onPost(kToken, FakeHttpClient::held(c.status, c.body));                                    // the refresh
    http->onPost(kToken, FakeHttpClient::respond(200, tokenBody("new-access", "new-refresh", 600)));  // the sign-in
    auto refreshing = Task<std::string>::spawn(
        loop.executor(), [s = session]() -> Async<std::string> { co_return co_await s->accessToken(); });
    loop.runUntil([&] { return http->heldCount() > 0; });
    // The whole sign-in, including its save, completes while the refresh is still held.
    loop.run([s = session]() -> Async<void> { co_await s->signIn(); });
    http->release();
    loop.runUntil([&] { return refreshing.isFinished(); });
    // A successful refresh still hands its token to the caller that asked for it. A rejected one
    // throws.
    if (c.accessToken) {
      EXPECT_EQ(refreshing.get(), *c.accessToken);
    } else {
      EXPECT_THROW(refreshing.get(), IdentityError);
    }
    ASSERT_TRUE(store->value);
    EXPECT_EQ(store->value->accessToken, "new-access");
    EXPECT_EQ(store->value->refreshToken, "new-refresh");
    // Neither outcome of the late refresh writes to or deletes from the store.
    EXPECT_EQ(store->saves, 1);  // the sign-in's own save only
    EXPECT_EQ(store->removes, 0);
  }
}

TEST_F(AuthSessionTest, StoreReadFailureAfterARejectedRefreshIsLoggedAsARead) {
  storeTokens(5);
  http->onPost(kToken, FakeHttpClient::respond(400, R"({"error":"invalid_grant"})"));
  // The first load succeeds, and every later load fails.
  store->failLoadsAfter = 1;
  auto e = failureOf([s = session]() -> Async<void> { co_await s->accessToken(); });
  EXPECT_EQ(e.kind(), IdentityError::Case::notSignedIn);
  // After the 400 the session reads the store again before deleting anything. That read fails, it
  // is logged as a read failure, and no delete is attempted.
  EXPECT_TRUE(log->contains("token store read failed: store read refused"));
  EXPECT_FALSE(log->contains("delete failed"));
  EXPECT_TRUE(store->value);  // not known to be the rejected ones, so kept
}

TEST_F(AuthSessionTest, OnlyHttpsReachesTheProviderAndTheBrowser) {
  struct Case {
    const char* name;
    std::string issuer;
    std::string authorization;
    std::string token;
    std::string detail;  // empty: the sign-in succeeds
  };
  // The issuer, authorization and token endpoints are each checked in turn and named in the
  // detail. An empty detail marks a case where sign-in should succeed.
  const std::string suffix = " is not an https URL (plain http is allowed only to this computer)";
  std::vector<Case> cases{
      {"plain http issuer", "http://id.example.test/realm", kAuthorize, kToken,
       "OIDC discovery failed: issuer http://id.example.test/realm" + suffix},
      {"plain http authorization endpoint", kIssuer, "http://id.example.test/authorize", kToken,
       "OIDC discovery failed: authorization endpoint http://id.example.test/authorize" + suffix},
      {"other scheme for the browser", kIssuer, "file:///etc/passwd", kToken,
       "OIDC discovery failed: authorization endpoint file:///etc/passwd" + suffix},
      {"plain http token endpoint", kIssuer, kAuthorize, "http://id.example.test/token",
       "OIDC discovery failed: token endpoint http://id.example.test/token" + suffix},
      {"local test provider", "http://127.0.0.1:9000/realm", "http://127.0.0.1:9000/auth",
       "http://localhost:9000/token", ""},
      {"local test provider on IPv6", "http://[::1]:9000/realm", "http://[::1]:9000/auth", "http://[::1]:9000/token",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http = std::make_shared<FakeHttpClient>();
    store = std::make_shared<MemoryTokenStore>();
    // A fresh presenter per case, so urls() holds only this case's pages.
    presenter = std::make_shared<ScriptedPresenter>([this](std::string url, std::string) -> Async<std::string> {
      co_return callback(*queryItemsOf(url));
    });
    makeSession(c.issuer);
    // The discovery URL is the issuer with the well-known path appended, so each issuer gets its
    // own registration.
    http->onGet(Url::parse(c.issuer)->appendingPathComponent(".well-known/openid-configuration").text(),
                FakeHttpClient::respond(200, nlohmann::json{{"authorization_endpoint", c.authorization},
                                                            {"token_endpoint", c.token}}
                                                 .dump()));
    http->onPost(c.token, FakeHttpClient::respond(200, tokenBody("new-access", "new-refresh", 600)));
    if (c.detail.empty()) {
      loop.run([s = session]() -> Async<void> { co_await s->signIn(); });
      EXPECT_TRUE(store->value);
      continue;
    }
    auto e = failureOf([s = session]() -> Async<void> { co_await s->signIn(); });
    EXPECT_EQ(e.detail(), c.detail);
    // Refused endpoints stop the sign-in after discovery: no page is opened and no code is
    // exchanged.
    EXPECT_TRUE(presenter->urls().empty());
    EXPECT_EQ(http->count("POST", c.token), 0u);
    // A plain http issuer is refused before discovery is even fetched, so no request is made at
    // all.
    if (c.issuer.rfind("http:", 0) == 0) EXPECT_TRUE(http->requests().empty());
  }
}

TEST(SecureTransport, HttpsOrPlainHttpToThisComputerOnly) {
  struct Case {
    const char* url;
    bool secure;
  };
  for (const Case& c : {Case{"https://id.example.test/x", true}, Case{"HTTPS://ID.EXAMPLE.TEST/", true},
                        Case{"http://127.0.0.1:8080/x", true}, Case{"http://127.9.8.7/", true},
                        Case{"http://localhost/", true}, Case{"http://LocalHost:1/", true},
                        Case{"http://[::1]:8080/", true}, Case{"http://id.example.test/x", false},
                        Case{"http://128.0.0.1/", false}, Case{"http://10.0.0.1/", false},
                        Case{"http://[::2]/", false}, Case{"http://localhost.example.test/", false},
                        Case{"http://127.0.0.1.example.test/", false}, Case{"ftp://127.0.0.1/", false},
                        Case{"kelvane://auth/callback", false}, Case{"file:///tmp/x", false}}) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->isSecureTransport(), c.secure) << c.url;
  }
}

TEST(FormEncoding, OnlyUnreservedCharactersStayAsTheyAre) {
  // Only letters, digits and -._~ stay as they are. A space becomes %20 rather than +, and
  // multibyte UTF-8 input is encoded byte by byte in uppercase hex.
  EXPECT_EQ(encodeFormBody({{"a", " &=+"}, {"b", "-._~"}, {"c", "AZaz09/?\xC3\xA9"}}),
            "a=%20%26%3D%2B&b=-._~&c=AZaz09%2F%3F%C3%A9");
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifierAndValuesAreUrlSafe) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A random value is 43 characters from the URL-safe base64 alphabet with no padding, and two
  // calls differ.
  auto v = randomURLSafeValue();
  EXPECT_EQ(v.size(), 43u);
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(v, randomURLSafeValue());
}

}  // namespace
}  // namespace kv::test
