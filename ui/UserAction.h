#pragma once
// The one thing the user can do about an attention situation: a button's
// title and what pressing it does (carried out by the application model).
#include <string>

#include "core/StoredString.h"

namespace kv {

struct UserAction {
  enum class Kind {
    openSystemSettings,  // let the user grant access to the photos
    signIn,              // start the browser sign-in
    updateLogin,         // ask for the NAS login again
    showDetails,         // expand the details section of the main window
  };

  std::string title;
  Kind kind = Kind::showDetails;

  bool operator==(const UserAction&) const = default;
};

template <>
struct StoredStrings<UserAction::Kind> {
  static constexpr std::array<std::pair<UserAction::Kind, std::string_view>, 4> table{{
      {UserAction::Kind::openSystemSettings, "openSystemSettings"},
      {UserAction::Kind::signIn, "signIn"},
      {UserAction::Kind::updateLogin, "updateLogin"},
      {UserAction::Kind::showDetails, "showDetails"},
  }};
};

}  // namespace kv
