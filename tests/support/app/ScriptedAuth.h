#pragma once
// Sign-in that the test scripts: `signIn` fails with `signInError` when set,
// else signs in; `signOut` signs out. Counts every call.
#include <exception>

#include "identity/AuthProviding.h"

namespace kv::test {

class ScriptedAuth final : public AuthProviding {
 public:
  Async<bool> isSignedIn() override {
    ++checks;
    co_return signedIn;
  }
  Async<void> signIn() override {
    ++signIns;
    if (signInError) std::rethrow_exception(signInError);
    signedIn = true;
    co_return;
  }
  Async<void> signOut() override {
    ++signOuts;
    signedIn = false;
    co_return;
  }

  bool signedIn = false;
  std::exception_ptr signInError;
  int checks = 0, signIns = 0, signOuts = 0;
};

}  // namespace kv::test
