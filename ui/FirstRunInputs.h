#pragma once
// What the first-run checklist reads: the application model's Photos access,
// library count, sign-in flag, NAS user name and started flag, the chosen
// photo folder and the model's locale.
#include <cstdint>
#include <optional>
#include <string>

#include "archive/PhotoAuthorization.h"
#include "ui/TextLocale.h"

namespace kv {

struct FirstRunInputs {
  PhotoAuthorization authorization = PhotoAuthorization::notDetermined;
  std::optional<std::int64_t> libraryCount;
  bool isSignedIn = false;
  std::optional<std::string> nasUsername;
  bool hasStarted = false;
  // The photo folder the user chose, as it should be shown ("~/Pictures");
  // absent when none is chosen or it is not known.
  std::optional<std::string> photoFolder;
  TextLocale locale = TextLocale::current();
};

}  // namespace kv
