#pragma once
// A script runner that answers from a table instead of running the script:
// it reads the identifiers from the script the metadata source built (a
// script it does not recognise fails as the real runner does) and answers
// with canned records, canned text or a canned failure. Records every script.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "photos/ScriptRunner.h"

namespace kv::test {

class FakeScriptRunner final : public ScriptRunner {
 public:
  // The record the script writes for this identifier (raw field values,
  // cleaned as the script cleans them).
  void setItem(const std::string& uuid, std::string name, std::string description, std::vector<std::string> keywords);
  // Answer every script with exactly this text instead.
  void answerWith(std::optional<std::string> text);
  // Fail every script with this error (none: answer again).
  void failWith(std::optional<ScriptFailure> failure);

  std::vector<std::string> scripts() const;
  // The identifiers of each script, in order.
  std::vector<std::vector<std::string>> batches() const;

  std::string runScript(const std::string& source) override;

 private:
  struct Item {
    std::string name, description;
    std::vector<std::string> keywords;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;
  std::optional<std::string> text_;
  std::optional<ScriptFailure> failure_;
  std::vector<std::string> scripts_;
  std::vector<std::vector<std::string>> batches_;
};

}  // namespace kv::test
