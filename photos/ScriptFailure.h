#pragma once
// A script that could not be built or failed while it ran: the AppleScript
// error number (0 when none is known) and its message.
#include <cstdint>
#include <exception>
#include <string>

namespace kv {

class ScriptFailure : public std::exception {
 public:
  ScriptFailure(std::int64_t code, std::string message);

  std::int64_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::int64_t code_;
  std::string message_;
};

}  // namespace kv
