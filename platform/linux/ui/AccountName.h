#pragma once
// The full name of the user's account (the first field of its GECOS entry in
// the password database), for the greeting; empty when it has none.
#include <string>

namespace kv {

std::string accountFullName();

}  // namespace kv
