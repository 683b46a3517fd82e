#pragma once
// The link to the NAS as the user sees it (made by deriveConnection). Only
// `waiting` carries a payload, the situation the coordinator waits on.
#include <optional>

#include "core/Situation.h"
#include "core/StoredString.h"

namespace kv {

class ConnectionPill {
 public:
  enum class Case {
    waiting,
    connected,
    connecting,
    paused,
    offline,
    notConnected,
  };

  static ConnectionPill waiting(Situation situation) { return ConnectionPill(Case::waiting, situation); }
  static ConnectionPill connected() { return ConnectionPill(Case::connected); }
  static ConnectionPill connecting() { return ConnectionPill(Case::connecting); }
  static ConnectionPill paused() { return ConnectionPill(Case::paused); }
  static ConnectionPill offline() { return ConnectionPill(Case::offline); }
  static ConnectionPill notConnected() { return ConnectionPill(Case::notConnected); }

  Case kind() const { return case_; }
  // The payload of `waiting`; absent for every other case.
  std::optional<Situation> situation() const { return situation_; }

  bool operator==(const ConnectionPill&) const = default;

 private:
  explicit ConnectionPill(Case c, std::optional<Situation> situation = std::nullopt)
      : case_(c), situation_(situation) {}

  Case case_;
  std::optional<Situation> situation_;
};

template <>
struct StoredStrings<ConnectionPill::Case> {
  static constexpr std::array<std::pair<ConnectionPill::Case, std::string_view>, 6> table{{
      {ConnectionPill::Case::waiting, "waiting"},
      {ConnectionPill::Case::connected, "connected"},
      {ConnectionPill::Case::connecting, "connecting"},
      {ConnectionPill::Case::paused, "paused"},
      {ConnectionPill::Case::offline, "offline"},
      {ConnectionPill::Case::notConnected, "notConnected"},
  }};
};

}  // namespace kv
