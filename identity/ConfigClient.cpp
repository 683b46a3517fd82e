/*
 * Fetches the configuration document with a bearer token and serves a cached copy in its place.
 * Every public call hops onto strand_ and captures a shared_from_this pointer that keeps the
 * client alive, so failure_ and the cache are touched by one call at a time. config reads the
 * cache, calls fetch, saves the result and sets or clears failure_. fetch checks the endpoint,
 * asks for a token, sends and decodes. normalise turns whatever fetch threw into an IdentityError
 * for failure_ and the caller.
 */
#include "identity/ConfigClient.h"

#include "core/Redaction.h"
#include "core/async/Task.h"
#include "identity/ConfigDocument.h"
#include "identity/IdentityTexts.h"
#include "identity/TextEncoding.h"
#include "identity/Url.h"

namespace kv {

namespace {
// Per-request timeout handed to the HTTP client for the fetch.
constexpr Seconds kFetchLimit{60.0};
}

std::shared_ptr<ConfigClient> ConfigClient::make(Dependencies deps) {
  // Built with new because the constructor is private, and std::make_shared cannot reach it.
  return std::shared_ptr<ConfigClient>(new ConfigClient(std::move(deps)));
}

// strand_ is built from deps_.executor, not from the moved-from parameter; this relies on deps_
// being declared before strand_.
ConfigClient::ConfigClient(Dependencies deps) : deps_(std::move(deps)), strand_(makeStrand(deps_.executor)) {}

std::optional<CachedConfig> ConfigClient::readCache() {
  try {
    return deps_.cache->load();
  } catch (const std::exception& e) {
    deps_.log.error(identitytext::logConfigCacheLoadFailed, priv(redact(e.what())));
    return std::nullopt;
  }
}

Async<std::optional<CachedConfig>> ConfigClient::cachedConfig() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self]() -> Async<std::optional<CachedConfig>> { co_return self->readCache(); });
}

Async<std::optional<IdentityError>> ConfigClient::lastFailure() {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self]() -> Async<std::optional<IdentityError>> { co_return self->failure_; });
}

Async<void> ConfigClient::clearCache() {
  auto self = shared_from_this();
  co_await onStrand(strand_, [self]() -> Async<void> {
    self->failure_.reset();
    self->deps_.cache->remove();
    co_return;
  });
}

Async<NASConfig> ConfigClient::config(bool forceRefresh) {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, [self, forceRefresh]() -> Async<NASConfig> {
    if (!forceRefresh) {
      // A cache hit skips both the token request and the network, however old the entry is.
      if (auto cached = self->readCache()) co_return cached->config;
    }
    std::exception_ptr error;
    try {
      NASConfig fresh = co_await self->fetch();
      try {
        self->deps_.cache->save(CachedConfig{fresh, self->deps_.clock->now()});
      } catch (const std::exception& e) {
        self->deps_.log.error(identitytext::logConfigCacheSaveFailed, priv(redact(e.what())));
      }
      self->failure_.reset();
      co_return fresh;
    } catch (...) {
      error = std::current_exception();
    }
    // A cancelled call records nothing: it did not learn anything about the endpoint.
    if (isCancellation(error)) std::rethrow_exception(error);
    IdentityError normalised = self->normalise(error);
    self->failure_ = normalised;
    self->deps_.log.error(identitytext::logConfigFetchFailed, priv(normalised.detail()));
    // After a failed fetch, an old cached config still wins over the error; failure_ stays set, so
    // lastFailure reports it.
    if (auto cached = self->readCache()) co_return cached->config;
    throw normalised;
  });
}

Async<NASConfig> ConfigClient::fetch() {
  // The request carries the bearer token: never in clear to another machine.
  auto endpoint = Url::parse(deps_.endpoint);
  // Checked before accessToken, so an http endpoint on another host fails before any token is
  // requested; the message differs between unparseable text and an insecure URL.
  if (!endpoint || !endpoint->isSecureTransport()) {
    throw IdentityError::configFetchFailed(std::nullopt,
                                           "config endpoint " + deps_.endpoint +
                                               std::string(endpoint ? identitytext::notSecureTransport : " is not a URL"));
  }
  std::string token = co_await deps_.auth->accessToken();
  HttpRequest request;
  request.url = deps_.endpoint;
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  request.timeout = kFetchLimit;
  request.ignoreCachedResponse = true;
  HttpResponse response;
  try {
    response = co_await deps_.http->send(std::move(request));
  } catch (const std::exception& e) {
    // Cancellation passes through untouched, so callers see it as a cancellation and not as a
    // fetch failure.
    if (isCancellation(e)) throw;
    throw IdentityError::configFetchFailed(std::nullopt, redact(e.what()));
  }
  if (response.status != 200) {
    throw IdentityError::configFetchFailed(response.status, bodyExcerpt(response.body));
  }
  try {
    co_return decodeConfigDocument(response.body);
  } catch (const std::exception& e) {
    // A body that arrives with status 200 but does not decode is reported with that status.
    throw IdentityError::configFetchFailed(200, std::string(identitytext::unreadableConfigPrefix) + redact(e.what()));
  }
}

IdentityError ConfigClient::normalise(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const IdentityError& e) {
    // notSignedIn is kept so callers can tell a missing sign-in apart from other failures; any
    // other IdentityError kind is rewrapped with its detail.
    if (e.kind() == IdentityError::Case::configFetchFailed || e.kind() == IdentityError::Case::notSignedIn) return e;
    return IdentityError::configFetchFailed(std::nullopt, e.detail());
  } catch (const std::exception& e) {
    return IdentityError::configFetchFailed(std::nullopt, redact(e.what()));
  } catch (...) {
    return IdentityError::configFetchFailed(std::nullopt, "unknown error");
  }
}

}  // namespace kv
