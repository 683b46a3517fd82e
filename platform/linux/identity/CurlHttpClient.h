#pragma once
// The HTTP client on libcurl. Each request runs as one blocking transfer on a
// small worker pool owned by the client, so the calling executor never
// blocks; a cancelled caller aborts its transfer within a fraction of a
// second. Redirects are not followed, no cookies are kept, and nothing about a
// request (least of all its headers) is logged. Safe for concurrent use;
// destroying the client waits for running transfers to end.
//
// Requests go only to https URLs, or over plain http to this computer (a
// loopback address or "localhost"); any other URL fails as a transport error
// without a connection. Certificates and host names are always verified. A
// response body longer than `maxBodyBytes` ends the transfer as a transport
// error, so a misbehaving server cannot make the process hold all it sends.
//
// KELVANE_CA_FILE (read by Options::fromEnvironment, which the application
// uses) names a PEM file of certificate authorities to trust instead of the
// system's: a local identity provider with a certificate of its own.
#include <memory>
#include <optional>
#include <string>

#include "identity/HttpClient.h"

namespace kv {

// The environment variable naming the certificate authorities to trust.
inline constexpr const char* kCAFileEnvironment = "KELVANE_CA_FILE";

class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    Seconds defaultTimeout{60.0};
    std::size_t workers = 4;
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    // A file of trusted certificate authorities (PEM) used instead of the
    // system's, e.g. the one a local test provider's certificate comes from.
    std::optional<std::string> caFile;

    // The defaults, with `caFile` from the environment variable
    // KELVANE_CA_FILE when it is set and not empty.
    static Options fromEnvironment();
  };

  CurlHttpClient();
  explicit CurlHttpClient(Options options);
  ~CurlHttpClient() override;

  Async<HttpResponse> send(HttpRequest request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv
