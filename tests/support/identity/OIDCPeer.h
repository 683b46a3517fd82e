#pragma once
// The test OpenID provider (tests/peers/oidc, the npm package oidc-provider)
// as a process on 127.0.0.1 at a free port, with its configuration endpoint
// at <issuer>/nas-config; and a presenter that completes the provider's
// login and consent pages with plain HTTP requests, as a user would in the
// browser, returning the callback URL.
//
// `start` answers false with the reason when node or the npm packages are
// missing or the provider does not come up within 20 seconds; the process
// ends with the object (SIGTERM, then SIGKILL after 5 seconds).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "identity/WebAuthPresenting.h"

namespace kv::test {

class OIDCPeerProcess {
 public:
  // `peerFolder`: tests/peers/oidc. `configDocument`: a JSON file served as
  // the configuration document instead of the built-in one.
  bool start(const std::filesystem::path& peerFolder, std::string& problem,
             const std::optional<std::filesystem::path>& configDocument = std::nullopt);
  void stop();
  ~OIDCPeerProcess();

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string configEndpoint() const { return issuer() + "/nas-config"; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// Logs in as "peer-user" (any password) and consents to every scope.
class OIDCPeerLoginPresenter final : public WebAuthPresenting {
 public:
  Async<std::string> present(std::string url, std::string callbackScheme) override;
};

}  // namespace kv::test
