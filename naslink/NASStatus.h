#pragma once
// What the NAS link reports about itself (`NASLink::status`).
#include <optional>
#include <string>

namespace kv {

struct NASStatus {
  bool tunnelUp = false;  // the tunnel's local port accepts connections
  bool mounted = false;   // a session to the share is recorded
  bool healthy = false;   // an open session's share answered a listing in time
  // The recorded session's address (smb://127.0.0.1:<port>/<share>).
  std::optional<std::string> mountPoint;

  bool operator==(const NASStatus&) const = default;
};

}  // namespace kv
