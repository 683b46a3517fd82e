#pragma once
// The user-facing form of a failure: the attention situation, a redacted
// one-line technical detail (the details view's "Last problem" row), the
// number the message shows, and an optional message that replaces the
// situation's. The application model keeps the last one; fromError
// (ui/StatusCopy.h) makes one from any error that names its situation.
//
// Its user text (`what()`) is `messageOverride` when present, else the
// situation's message with the quantity, made once at construction in the
// process's current locale. Two errors are equal when all four fields are.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/Situation.h"

namespace kv {

class KelvaneError : public std::exception, public SituationConvertible {
 public:
  // `detail` is passed through `redact` here, so a detail built from an
  // unredacted text never reaches the interface.
  KelvaneError(Situation situation, std::string detail, std::optional<std::int64_t> quantity = std::nullopt,
               std::optional<std::string> messageOverride = std::nullopt);

  Situation situation() const override { return situation_; }
  std::string detail() const override { return detail_; }
  // Gigabytes still needed for shareFull, mismatching files for verifyMismatch.
  const std::optional<std::int64_t>& quantity() const { return quantity_; }
  const std::optional<std::string>& messageOverride() const { return messageOverride_; }

  const std::string& userText() const { return userText_; }
  const char* what() const noexcept override { return userText_.c_str(); }

  bool operator==(const KelvaneError& o) const {
    return situation_ == o.situation_ && detail_ == o.detail_ && quantity_ == o.quantity_ &&
           messageOverride_ == o.messageOverride_;
  }

 private:
  Situation situation_;
  std::string detail_;
  std::optional<std::int64_t> quantity_;
  std::optional<std::string> messageOverride_;
  std::string userText_;
};

}  // namespace kv
