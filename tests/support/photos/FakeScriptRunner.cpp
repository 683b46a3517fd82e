/*
 * Stands in for the script runner by parsing the identifiers out of each script and answering from
 * per-identifier records, from fixed text or with a fixed failure. Every setter and reader takes
 * the one mutex, so tests may change the answers while scripts run on other threads.
 */
#include "tests/support/photos/FakeScriptRunner.h"

#include "photos/PhotosScript.h"
#include "photos/PhotosTexts.h"

namespace kv::test {

void FakeScriptRunner::setItem(const std::string& uuid, std::string name, std::string description,
                               std::vector<std::string> keywords) {
  std::lock_guard lk(mutex_);
  items_[uuid] = Item{std::move(name), std::move(description), std::move(keywords)};
}

void FakeScriptRunner::answerWith(std::optional<std::string> text) {
  std::lock_guard lk(mutex_);
  text_ = std::move(text);
}

void FakeScriptRunner::failWith(std::optional<ScriptFailure> failure) {
  std::lock_guard lk(mutex_);
  failure_ = std::move(failure);
}

std::vector<std::string> FakeScriptRunner::scripts() const {
  std::lock_guard lk(mutex_);
  return scripts_;
}

std::vector<std::vector<std::string>> FakeScriptRunner::batches() const {
  std::lock_guard lk(mutex_);
  return batches_;
}

// The lock is held for the whole call. The script is logged before parsing, so an unparseable
// script shows in scripts() but not in batches(). A set failure wins over set text, and
// identifiers with no record are skipped.
std::string FakeScriptRunner::runScript(const std::string& source) {
  std::lock_guard lk(mutex_);
  scripts_.push_back(source);
  const auto ids = photos_script::identifiersOf(source);
  if (!ids) throw ScriptFailure(0, std::string(photos_text::kCouldNotBuildScript));
  batches_.push_back(*ids);
  if (failure_) throw *failure_;
  if (text_) return *text_;
  std::string out;
  for (const auto& id : *ids) {
    const auto it = items_.find(id);
    if (it == items_.end()) continue;
    out += photos_script::record(id, it->second.name, it->second.description, it->second.keywords);
  }
  return out;
}

}  // namespace kv::test
