#pragma once
// The services of the test-host composition: they do nothing, hold nothing
// and touch neither the photo library, the identity provider, the keychain,
// the power service nor the NAS. (InertLoginItem, InertNotifier and
// InertUpdater live beside their contracts.)
//
//   InertPhotoSource   notDetermined for both authorization calls, no
//                      assets, count 0, no resources; its data and change
//                      streams end at once.
//   UnavailableAuth    not signed in; sign-in fails with its error; sign-out
//                      does nothing. The live composition uses it too when
//                      the bundle settings are unusable.
//   InertCredentials   loads nothing, ignores saves and removals.
//   InertPower         Low Power Mode off; a change stream that never yields.
//   InertSleep         tokens that hold nothing.
//   inertRunner        a runner that always fails with inertError().
#include <memory>

#include "archive/PhotoSource.h"
#include "identity/AuthProviding.h"
#include "identity/CredentialStore.h"
#include "scheduler/PowerMonitor.h"
#include "scheduler/SleepAssertion.h"
#include "scheduler/SyncCoordinator.h"
#include "ui/KelvaneError.h"

namespace kv {

// configUnavailable, "inert model (test host)".
KelvaneError inertError();

class InertPhotoSource final : public PhotoSource {
 public:
  Async<PhotoAuthorization> authorizationStatus() override;
  Async<PhotoAuthorization> requestAuthorization() override;
  Async<std::vector<AssetRecord>> assets() override;
  Async<std::vector<AssetRecord>> assets(AssetProgress progress) override;
  Async<std::int64_t> assetCount() override;
  Async<std::vector<ResourceDescriptor>> resources(AssetID asset) override;
  DataStream data(ResourceDescriptor resource, bool allowNetwork) override;
  AsyncStream<LibraryChange> libraryChanges() override;
};

class UnavailableAuth final : public AuthProviding {
 public:
  explicit UnavailableAuth(KelvaneError error) : error_(std::move(error)) {}
  Async<bool> isSignedIn() override;
  Async<void> signIn() override;
  Async<void> signOut() override;
  const KelvaneError& error() const { return error_; }

 private:
  KelvaneError error_;
};

class InertCredentials final : public CredentialStore {
 public:
  std::optional<NASCredentials> load() override { return std::nullopt; }
  void save(const NASCredentials&) override {}
  void remove() override {}
};

class InertPower final : public PowerMonitor {
 public:
  bool isLowPowerModeEnabled() override { return false; }
  SignalStream powerStateChanges() override { return SignalStream{}; }
};

class InertSleep final : public SleepAssertion {
 public:
  std::shared_ptr<SleepAssertionToken> begin(std::string_view reason) override;
};

SyncCoordinator::Runner inertRunner();

}  // namespace kv
