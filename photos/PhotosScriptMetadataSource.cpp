#include "photos/PhotosScriptMetadataSource.h"

#include <pthread.h>

#include <future>
#include <unordered_map>
#include <unordered_set>

#include "archive/ZovarIviduvaError.h"
#include "core/Redaction.h"
#include "core/async/OneShot.h"
#include "photos/PhotosScript.h"
#include "photos/PhotosTexts.h"

namespace kv {

namespace {

// The one thread per process on which scripts run: never the interface's
// thread, never two scripts at once. Made on first use and kept for the life
// of the process (deliberately never destroyed, so that no script is cut off
// by the destruction of statics at exit).
asio::thread_pool& scriptQueue() {
  static asio::thread_pool* queue = [] {
    auto* pool = new asio::thread_pool(1);
    asio::post(*pool, [] { pthread_setname_np(pthread_self(), "photos-script"); });
    return pool;
  }();
  return *queue;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

PhotosScriptMetadataSource::PhotosScriptMetadataSource(std::shared_ptr<ScriptRunner> runner, Logger log)
    : runner_(std::move(runner)), log_(std::move(log)) {}

std::string PhotosScriptMetadataSource::failureText(std::int64_t code) {
  std::string_view prefix;
  switch (code) {
    case -600:
    case -609:
    case -1728:
    case -10810:
      prefix = photos_text::kPhotosNotScriptable;
      break;
    case -1743:
      prefix = photos_text::kAutomationDenied;
      break;
    default:
      prefix = photos_text::kAppleScriptError;
      break;
  }
  return std::string(prefix) + std::to_string(code) + ")";
}

void PhotosScriptMetadataSource::waitForScripts() {
  std::promise<void> idle;
  asio::post(scriptQueue(), [&idle] { idle.set_value(); });
  idle.get_future().wait();
}

Async<std::string> PhotosScriptMetadataSource::runScript(std::string script) {
  // The script thread gets only the runner, the text and the slot for the
  // answer, nothing of the caller's executor: the caller resumes when the
  // answer is in the slot.
  auto answer = std::make_shared<OneShot<std::string>>();
  asio::post(scriptQueue(), [runner = runner_, answer, script = std::move(script)] {
    try {
      answer->resume(runner->runScript(script));
    } catch (...) {
      answer->fail(std::current_exception());
    }
  });
  try {
    co_return co_await answer->wait();
  } catch (const ScriptFailure& failure) {
    log_.error(photos_text::kScriptFailed, pub(failure.code()), priv(redact(failure.message())));
    throw ZovarIviduvaError::metadataFetchFailed(failureText(failure.code()));
  }
}

Async<MetadataMap> PhotosScriptMetadataSource::metadata(std::vector<AssetID> assets) {
  MetadataMap result;
  if (assets.empty()) co_return result;

  for (std::size_t start = 0; start < assets.size(); start += batchSize) {
    co_await checkCancellation();
    const std::size_t end = std::min(assets.size(), start + batchSize);

    // The batch's Photos identifiers, in order, and the asset each stands for.
    std::vector<std::string> uuids;
    std::unordered_map<std::string, AssetID> byUUID;
    for (std::size_t i = start; i < end; ++i) {
      const auto& raw = assets[i].raw;
      std::string uuid = raw.substr(0, raw.find('/'));
      if (!photos_script::isCanonicalUUID(uuid)) {
        log_.notice(photos_text::kNotAPhotosUUID, priv(raw));
        continue;
      }
      if (byUUID.contains(uuid)) {
        log_.notice(photos_text::kSharedPhotosUUID, priv(uuid));
        continue;
      }
      byUUID.emplace(uuid, assets[i]);
      uuids.push_back(std::move(uuid));
    }
    if (uuids.empty()) continue;

    const std::string answer = co_await runScript(photos_script::build(uuids));

    std::unordered_set<std::string> seen;
    for (const auto record : split(answer, photos_script::kRecordSeparator)) {
      if (record.empty()) continue;
      const auto fields = split(record, photos_script::kFieldSeparator);
      const auto asset = fields.size() == 4 ? byUUID.find(std::string(fields[0])) : byUUID.end();
      if (asset == byUUID.end()) {
        log_.notice(photos_text::kMalformedRecord, pub(static_cast<std::int64_t>(fields.size())), priv(record));
        continue;
      }
      if (!seen.insert(asset->first).second) {
        log_.notice(photos_text::kDuplicateRecord, priv(asset->first));
        continue;
      }
      PhotosMetadata metadata;
      if (!fields[1].empty()) metadata.title = std::string(fields[1]);
      if (!fields[2].empty()) metadata.caption = std::string(fields[2]);
      for (const auto keyword : split(fields[3], photos_script::kKeywordSeparator)) {
        if (!keyword.empty()) metadata.keywords.emplace_back(keyword);
      }
      result[asset->second] = std::move(metadata);
    }
  }
  co_return result;
}

}  // namespace kv
