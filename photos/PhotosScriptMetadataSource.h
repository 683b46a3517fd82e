#pragma once
// PhotosScriptMetadataSource: titles, captions and keywords asked of the
// Photos application by script, 200 items per script.
//
// metadata(for:): the identifiers in batches of 200, in order; before each
// batch a cancelled task stops with a cancellation error. In a batch, the
// part of each identifier before the first "/" must be a canonical UUID
// (else it is skipped and logged), and the first identifier with a given
// UUID wins (later ones are skipped and logged). The script for the batch's
// UUIDs runs on the process's one script thread (one script at a time; the
// caller waits); its answer is parsed record by record (a record without
// exactly four fields or with an unknown UUID is skipped and logged, a
// second record for an item is ignored). Items the script did not report
// are absent from the map.
//
// Errors: a failed script fails the whole call with metadataFetchFailed of
// ZovarIviduvaError (its text names the kind of failure and the code; the
// script's message is only logged); other errors (a cancellation) pass
// unchanged. Log category "photos-metadata". Holds no state between calls;
// safe for concurrent use.
#include <cstdint>
#include <memory>
#include <string>

#include "archive/PhotoSource.h"
#include "core/Log.h"
#include "photos/ScriptFailure.h"
#include "photos/ScriptRunner.h"

namespace kv {

class PhotosScriptMetadataSource final : public PhotosMetadataSource {
 public:
  using ScriptFailure = kv::ScriptFailure;

  // Items asked for in one script.
  static constexpr std::size_t batchSize = 200;

  PhotosScriptMetadataSource(std::shared_ptr<ScriptRunner> runner, Logger log);

  Async<MetadataMap> metadata(std::vector<AssetID> assets) override;

  // The text of metadataFetchFailed for a script's error number.
  static std::string failureText(std::int64_t code);

  // Blocks until every script submitted so far has finished on the script
  // thread, including the release of what it held (for tests that end an
  // event loop a script may still post to).
  static void waitForScripts();

 private:
  // Runs one script on the script thread; maps a ScriptFailure.
  Async<std::string> runScript(std::string script);

  const std::shared_ptr<ScriptRunner> runner_;
  const Logger log_;
};

}  // namespace kv
