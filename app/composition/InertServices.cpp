/*
 * Implements the inert services: each coroutine answers at once with a fixed empty or negative
 * result, streams are created already finished, and sign-in and the runner throw inside their
 * coroutines so the awaiter receives the error.
 */
#include "app/composition/InertServices.h"

#include "app/model/ModelTexts.h"

namespace kv {

KelvaneError inertError() { return KelvaneError(Situation::configUnavailable, std::string(ModelTexts::inertDetail)); }

namespace {

template <class T>
AsyncStream<T> endedStream() {
  AsyncStream<T> stream;
  // Finishing before returning lets a consumer see the end at once instead of waiting forever.
  stream.finish();
  return stream;
}

class NoToken final : public SleepAssertionToken {
 public:
  // Nothing was acquired, so releasing has nothing to undo.
  void release() override {}
};

}  // namespace

Async<PhotoAuthorization> InertPhotoSource::authorizationStatus() { co_return PhotoAuthorization::notDetermined; }
Async<PhotoAuthorization> InertPhotoSource::requestAuthorization() { co_return PhotoAuthorization::notDetermined; }
Async<std::vector<AssetRecord>> InertPhotoSource::assets() { co_return std::vector<AssetRecord>{}; }
Async<std::vector<AssetRecord>> InertPhotoSource::assets(AssetProgress) { co_return std::vector<AssetRecord>{}; }
Async<std::int64_t> InertPhotoSource::assetCount() { co_return 0; }
Async<std::vector<ResourceDescriptor>> InertPhotoSource::resources(AssetID) {
  co_return std::vector<ResourceDescriptor>{};
}
DataStream InertPhotoSource::data(ResourceDescriptor, bool) { return endedStream<ByteChunk>(); }
AsyncStream<LibraryChange> InertPhotoSource::libraryChanges() { return endedStream<LibraryChange>(); }

Async<bool> UnavailableAuth::isSignedIn() { co_return false; }
Async<void> UnavailableAuth::signIn() {
  throw error_;
  co_return;  // a coroutine: the error reaches the awaiter
}
Async<void> UnavailableAuth::signOut() { co_return; }

// Each call returns a new token; the reason is ignored.
std::shared_ptr<SleepAssertionToken> InertSleep::begin(std::string_view) { return std::make_shared<NoToken>(); }

SyncCoordinator::Runner inertRunner() {
  return [](RunTrigger) -> Async<RunSummary> {
    // Every trigger fails the same way, so each run ends in inertError().
    throw inertError();
    co_return RunSummary{};
  };
}

}  // namespace kv
