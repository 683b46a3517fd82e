/*
 * Runs an OpenID Connect sign-in with PKCE through a browser presenter, discovers and caches the
 * issuer's endpoints, and keeps stored tokens fresh. Each public entry point hops onto `strand_`
 * with `onStrand`, so `endpoints_`, `signIn_` and `refreshTask_` are only read and written on that
 * strand. Sign-in flows through `runSignIn`: discovery, then `browserStep` for the callback, then
 * `tokenRequest` to trade the code, then the store. `accessToken` returns the stored token while
 * it is fresh, and otherwise shares one refresh task among callers; `refresh` forgets the tokens
 * once the provider rejects the refresh token.
 */
#include "identity/AuthSession.h"

#include <algorithm>

#include "core/JsonFields.h"
#include "core/Redaction.h"
#include "identity/IdentityTexts.h"
#include "identity/Pkce.h"
#include "identity/TextEncoding.h"

namespace kv {

namespace {

// Used as the HTTP timeout of each token endpoint request, for both the code exchange and refresh.
constexpr Seconds kTokenRequestLimit{60.0};
// The browser never says that its tab was closed: a sign-in still waiting for
// its callback after this long has been abandoned.
constexpr Seconds kBrowserStepLimit{15.0 * 60.0};
// A stored access token is returned as is only while more than this remains; 90 s left returns it,
// 30 s left starts a refresh.
constexpr Seconds kExpiryMargin{60.0};
// Lifetime assumed when a token response has no `expires_in`.
constexpr Seconds kDefaultLifetime{300.0};
// A provider's "expires_in" beyond this is treated as this (about 30 years),
// so that an absurd value cannot overflow the date arithmetic.
constexpr double kLongestLifetime = 1e9;

// Error text goes through `redact` before it reaches a log or an error message.
std::string describe(const std::exception& e) { return redact(e.what()); }

bool isCancellationError(const std::exception& e) { return isCancellation(e); }

}  // namespace

OIDCConfiguration OIDCConfiguration::fromBundle(std::string issuer, std::string clientID,
                                                std::string_view redirectScheme) {
  OIDCConfiguration c;
  c.issuer = std::move(issuer);
  c.clientID = std::move(clientID);
  c.redirectURI = std::string(redirectScheme) + "://auth/callback";
  return c;
}

// Fields keep their order and are joined as name=value with '&'. Only values are percent-encoded;
// names go in as given. No fields gives an empty body.
std::string encodeFormBody(const QueryItems& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body += name;
    body.push_back('=');
    body += percentEncodeUnreserved(value);
  }
  return body;
}

// Hands out a shared_ptr because every entry point calls `shared_from_this()` to keep the session
// alive across suspensions.
std::shared_ptr<AuthSession> AuthSession::make(Dependencies deps) {
  return std::shared_ptr<AuthSession>(new AuthSession(std::move(deps)));
}

// `strand_` is made from `deps_` after the move, so `deps_` must be declared before `strand_` in
// the class.
AuthSession::AuthSession(Dependencies deps) : deps_(std::move(deps)), strand_(makeStrand(deps_.executor)) {}

// Any kind other than `tokenExchange` yields `refreshFailed`.
IdentityError AuthSession::failure(Failure kind, int code, std::string_view message) const {
  return kind == Failure::tokenExchange ? IdentityError::tokenExchangeFailed(code, message)
                                        : IdentityError::refreshFailed(code, message);
}

// -- isSignedIn / signOut ---------------------------------------------------

Async<bool> AuthSession::isSignedIn() {
  // A store read failure is logged and answered as signed out instead of being thrown.
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self]() -> Async<bool> {
    try {
      co_return self->deps_.store->load().has_value();
    } catch (const std::exception& e) {
      self->deps_.log.error(identitytext::logIsSignedInReadFailed, priv(describe(e)));
      co_return false;
    }
  });
}

Async<void> AuthSession::signOut() {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self]() -> Async<void> {
    // A failed delete is only logged, so store errors never escape `signOut`.
    self->deleteTokensLogging(identitytext::logSignOutDeleteFailed);
    co_return;
  });
}

// Only `std::exception` is caught; the format receives the redacted error text.
void AuthSession::deleteTokensLogging(std::string_view format) {
  try {
    deps_.store->remove();
  } catch (const std::exception& e) {
    deps_.log.error(format, priv(describe(e)));
  }
}

// -- discovery ----------------------------------------------------------------

Async<OIDCEndpoints> AuthSession::endpoints() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self]() -> Async<OIDCEndpoints> { co_return co_await self->discover(); });
}

// Must run on `strand_`. Only a successful result is cached, so a failed discovery is retried by
// the next call.
Async<OIDCEndpoints> AuthSession::discover() {
  if (endpoints_) co_return *endpoints_;
  auto issuer = Url::parse(deps_.config.issuer);
  if (!issuer) throw IdentityError::invalidDiscovery("issuer " + deps_.config.issuer + " is not a URL");
  // The issuer is checked before anything is fetched from it.
  if (!issuer->isSecureTransport()) {
    throw IdentityError::invalidDiscovery("issuer " + issuer->text() + std::string(identitytext::notSecureTransport));
  }
  HttpRequest request;
  request.url = issuer->appendingPathComponent(".well-known/openid-configuration").text();
  request.headers = {{"Accept", "application/json"}};
  HttpResponse response;
  try {
    response = co_await deps_.http->send(request);
  } catch (const std::exception& e) {
    // Cancellation passes through unchanged, so callers see it as a cancellation; every other
    // transport failure becomes `invalidDiscovery`.
    if (isCancellationError(e)) throw;
    throw IdentityError::invalidDiscovery(describe(e));
  }
  if (response.status != 200) {
    throw IdentityError::invalidDiscovery("HTTP " + std::to_string(response.status) + " from " + request.url);
  }
  // Parsing without exceptions and turning a discarded result into `DecodingError` lets one catch
  // map every malformed document to the same error.
  auto doc = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  OIDCEndpoints found;
  try {
    if (doc.is_discarded()) throw DecodingError("", "not JSON");
    jsonfield::requireObject(doc);
    found.authorization = jsonfield::requireString(doc, "authorization_endpoint");
    found.token = jsonfield::requireString(doc, "token_endpoint");
    if (!Url::parse(found.authorization) || !Url::parse(found.token)) throw DecodingError("", "not URLs");
  } catch (const DecodingError&) {
    throw IdentityError::invalidDiscovery(identitytext::unreadableDiscovery);
  }
  // The authorization endpoint goes to the browser and the token endpoint
  // receives codes and refresh tokens: neither may be plain http elsewhere.
  for (const auto& [what, url] : {std::pair{"authorization endpoint ", &found.authorization},
                                  std::pair{"token endpoint ", &found.token}}) {
    // Dereferencing is valid because both URLs parsed in the checks above.
    if (!Url::parse(*url)->isSecureTransport()) {
      throw IdentityError::invalidDiscovery(what + *url + std::string(identitytext::notSecureTransport));
    }
  }
  // Another call may have discovered meanwhile; either answer is as good.
  if (!endpoints_) endpoints_ = found;
  co_return *endpoints_;
}

// -- sign-in ------------------------------------------------------------------

Async<void> AuthSession::signIn() {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self]() -> Async<void> {
    // Reading and replacing `signIn_` happens only here on the strand, so two concurrent `signIn`
    // calls cannot both start an attempt.
    auto attempt = self->signIn_;
    // A sign-in that is still on its way to the browser is shared. One that
    // already waits in the browser is started over: the user asks again
    // because that page is gone (the browser never says that a tab was
    // closed), so the browser opens again and the waiting one ends as
    // cancelled.
    if (!attempt || attempt->inBrowser) {
      Task<void> replaced = attempt ? attempt->task : Task<void>{};
      if (replaced) replaced.cancel();
      auto fresh = std::make_shared<SignInAttempt>();
      fresh->task = Task<void>::spawn(self->strand_, [self, fresh, replaced]() -> Async<void> {
        std::exception_ptr error;
        try {
          // One browser step at a time: the replaced one must be over first.
          if (replaced) {
            try {
              co_await replaced.value();
            } catch (...) {
            }
          }
          co_await self->runSignIn(fresh);
        } catch (...) {
          error = std::current_exception();
        }
        // An attempt clears `signIn_` only while it is still the current one, so finishing a
        // replaced attempt does not forget its successor.
        if (self->signIn_ == fresh) self->signIn_.reset();
        if (error) std::rethrow_exception(error);
      });
      self->signIn_ = fresh;
      attempt = fresh;
    }
    auto task = attempt->task;
    // A cancelled caller cancels the shared attempt itself, so every other caller waiting on it
    // ends as cancelled too.
    co_await task.valuePropagatingCancel();
  });
}

Async<std::string> AuthSession::browserStep(std::shared_ptr<SignInAttempt> attempt, std::string url,
                                            std::string scheme) {
  // Watchdog: if the 15-minute sleep completes while the attempt is still in the browser, the
  // whole attempt task is cancelled. Cancelling the watchdog makes its sleep throw, which ends it
  // quietly.
  auto abandon = Task<void>::spawn(strand_, [clock = deps_.clock, attempt]() -> Async<void> {
    try {
      co_await clock->sleep(kBrowserStepLimit);
    } catch (...) {
      co_return;  // the browser step ended in time
    }
    // On the strand, like the flag: a callback that arrived meanwhile wins.
    if (attempt->inBrowser) attempt->task.cancel();
  });
  // Set right after spawning; the watchdog only reads it after its sleep, on the same strand.
  attempt->inBrowser = true;
  std::exception_ptr error;
  std::string callback;
  try {
    callback = co_await deps_.presenter->present(std::move(url), std::move(scheme));
  } catch (...) {
    error = std::current_exception();
  }
  // Cleared on success and on error alike. After this a new `signIn` shares the attempt during the
  // token exchange instead of replacing it.
  attempt->inBrowser = false;
  // Cancels the watchdog whether the browser step succeeded or failed.
  abandon.cancel();
  if (error) std::rethrow_exception(error);
  co_return callback;
}

Async<void> AuthSession::runSignIn(std::shared_ptr<SignInAttempt> attempt) {
  OIDCEndpoints ep = co_await discover();
  // The verifier stays local: only its S256 challenge goes to the browser, and the verifier itself
  // is sent only with the code exchange.
  const std::string verifier = randomURLSafeValue();
  const std::string state = randomURLSafeValue();
  const std::string nonce = randomURLSafeValue();

  auto redirect = Url::parse(deps_.config.redirectURI);
  std::string scheme = redirect ? redirect->scheme() : "";
  // Empty both when the redirect URI does not parse and when it parses without a scheme.
  if (scheme.empty()) {
    throw IdentityError::invalidDiscovery("redirect URI " + deps_.config.redirectURI +
                                          std::string(identitytext::redirectWithoutScheme));
  }
  std::string scopes;
  for (const auto& s : deps_.config.scopes) {
    if (!scopes.empty()) scopes.push_back(' ');
    scopes += s;
  }
  // The endpoint parsed at discovery, so this cannot fail.
  auto authorizeURL = Url::parse(ep.authorization)->appendingQueryItems({
      {"response_type", "code"},
      {"client_id", deps_.config.clientID},
      {"redirect_uri", deps_.config.redirectURI},
      {"scope", scopes},
      {"state", state},
      {"nonce", nonce},
      {"code_challenge", codeChallengeS256(verifier)},
      {"code_challenge_method", "S256"},
  });

  std::string callback = co_await browserStep(attempt, authorizeURL.text(), scheme);

  // A callback with no readable query counts as no items, which then fails the state check below.
  QueryItems items = queryItemsOf(callback).value_or(QueryItems{});
  if (auto error = firstQueryItem(items, "error")) {
    // A provider `access_denied` is reported as the user cancelling; other errors carry the
    // provider's description with code 0.
    if (*error == "access_denied") throw IdentityError::userCancelled();
    throw IdentityError::tokenExchangeFailed(
        0, *error + ": " + firstQueryItem(items, "error_description").value_or(""));
  }
  auto returnedState = firstQueryItem(items, "state");
  // A missing state and a different state are both rejected before the code is used.
  if (!returnedState || *returnedState != state) {
    throw IdentityError::tokenExchangeFailed(0, identitytext::stateMismatch);
  }
  auto code = firstQueryItem(items, "code");
  if (!code) throw IdentityError::tokenExchangeFailed(0, identitytext::noAuthorizationCode);

  // No previous refresh token is passed, so a response without `refresh_token` stores none.
  OIDCTokens tokens = co_await tokenRequest(ep.token,
                                            {{"grant_type", "authorization_code"},
                                             {"code", *code},
                                             {"redirect_uri", deps_.config.redirectURI},
                                             {"client_id", deps_.config.clientID},
                                             {"code_verifier", verifier}},
                                            std::nullopt, Failure::tokenExchange);
  // Store errors are not caught here; they end the sign-in task and reach every waiter.
  deps_.store->save(tokens);
}

// -- access token and refresh -----------------------------------------------------

Async<std::string> AuthSession::accessToken() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self]() -> Async<std::string> {
    // A store read failure surfaces as `refreshFailed` with code -1.
    auto tokens = self->loadForRefresh();
    if (!tokens) throw IdentityError::notSignedIn();
    if (secondsBetween(self->deps_.clock->now(), tokens->expiresAt) > kExpiryMargin) {
      co_return tokens->accessToken;
    }
    // Single flight: only the first caller after expiry starts a refresh. The task clears
    // `refreshTask_` on the strand when it ends, so a later expiry starts a new one.
    if (!self->refreshTask_) {
      // The refresh uses the tokens loaded by that first caller.
      self->refreshTask_ = Task<OIDCTokens>::spawn(self->strand_, [self, t = *tokens]() -> Async<OIDCTokens> {
        std::optional<OIDCTokens> result;
        std::exception_ptr error;
        try {
          result = co_await self->refresh(t);
        } catch (...) {
          error = std::current_exception();
        }
        self->refreshTask_ = {};
        if (error) std::rethrow_exception(error);
        co_return std::move(*result);
      });
    }
    // The refresh is shared: one caller's cancellation does not end it.
    auto task = self->refreshTask_;
    // Plain `value()`: a cancelled caller stops waiting, but the shared refresh runs on for the
    // others.
    OIDCTokens fresh = co_await task.value();
    co_return fresh.accessToken;
  });
}

std::optional<OIDCTokens> AuthSession::loadForRefresh() {
  try {
    return deps_.store->load();
  } catch (const std::exception& e) {
    throw IdentityError::refreshFailed(-1, std::string(identitytext::tokenStorePrefix) + describe(e));
  }
}

Async<OIDCTokens> AuthSession::refresh(OIDCTokens tokens) {
  // Tokens without a refresh token cannot be renewed, so they are deleted and the user is treated
  // as signed out.
  if (!tokens.refreshToken) {
    deleteTokensLogging(identitytext::logTokenStoreDeleteFailed);
    throw IdentityError::notSignedIn();
  }
  const std::string previous = *tokens.refreshToken;
  OIDCEndpoints ep = co_await discover();
  std::optional<OIDCTokens> fresh;
  bool rejected = false;
  try {
    fresh = co_await tokenRequest(
        ep.token, {{"grant_type", "refresh_token"}, {"refresh_token", previous}, {"client_id", deps_.config.clientID}},
        previous, Failure::refresh);
  } catch (const IdentityError& e) {
    // Only a refresh answered with 400 or 401 counts as a rejection. Other statuses, or code 0 for
    // a transport error, are rethrown and the tokens stay.
    if (e.kind() != IdentityError::Case::refreshFailed || (e.code() != 400 && e.code() != 401)) throw;
    rejected = true;
  }
  if (rejected) {
    // The provider no longer accepts this refresh token. Forget the tokens,
    // unless a new sign-in replaced them meanwhile.
    try {
      auto stored = deps_.store->load();
      // Comparing refresh tokens keeps tokens that a sign-in saved during the request.
      if (stored && stored->refreshToken == previous) deleteTokensLogging(identitytext::logTokenStoreDeleteFailed);
    } catch (const std::exception& e) {
      deps_.log.error(identitytext::logTokenStoreReadFailed, priv(describe(e)));
    }
    throw IdentityError::notSignedIn();
  }
  // A sign-out or a new sign-in may have happened while the request was out.
  auto stored = loadForRefresh();
  if (!stored) throw IdentityError::notSignedIn();
  // Fresh tokens are saved only if the store still holds the refresh token that was used.
  // Otherwise they are returned to this caller but not stored, so a newer sign-in is not
  // overwritten.
  if (stored->refreshToken == previous) {
    try {
      deps_.store->save(*fresh);
    } catch (const std::exception& e) {
      throw IdentityError::refreshFailed(-1, std::string(identitytext::tokenStorePrefix) + describe(e));
    }
  }
  co_return std::move(*fresh);
}

Async<OIDCTokens> AuthSession::tokenRequest(const std::string& tokenURL, const QueryItems& fields,
                                            std::optional<std::string> previousRefreshToken, Failure kind) {
  HttpRequest request;
  request.method = "POST";
  request.url = tokenURL;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = encodeFormBody(fields);
  request.timeout = kTokenRequestLimit;
  HttpResponse response;
  try {
    response = co_await deps_.http->send(std::move(request));
  } catch (const std::exception& e) {
    if (isCancellationError(e)) throw;
    throw failure(kind, 0, describe(e));
  }
  // The status and a body excerpt go into the error; for a refresh, a 400 or 401 here becomes a
  // rejection in `refresh`.
  if (response.status != 200) throw failure(kind, response.status, bodyExcerpt(response.body));

  auto doc = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  OIDCTokens tokens;
  std::optional<double> expiresIn;
  try {
    if (doc.is_discarded()) throw DecodingError("", "not JSON");
    jsonfield::requireObject(doc);
    tokens.accessToken = jsonfield::requireString(doc, "access_token");
    tokens.refreshToken = jsonfield::optionalString(doc, "refresh_token");
    expiresIn = jsonfield::optionalDouble(doc, "expires_in");
  } catch (const DecodingError&) {
    throw failure(kind, 200, identitytext::unreadableTokenResponse);
  }
  // A provider may leave out `refresh_token`; the previous one is then kept, which is none for a
  // sign-in.
  if (!tokens.refreshToken) tokens.refreshToken = std::move(previousRefreshToken);
  // An `expires_in` of -5 becomes 0, so the token is due at once; 1e12 becomes 1e9; a missing
  // value gives 300 s.
  Seconds lifetime = expiresIn ? Seconds(std::clamp(*expiresIn, 0.0, kLongestLifetime)) : kDefaultLifetime;
  tokens.expiresAt = addSeconds(deps_.clock->now(), lifetime);
  co_return tokens;
}

}  // namespace kv
