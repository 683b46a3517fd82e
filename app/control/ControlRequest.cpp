/*
 * Converts control requests to and from one-line JSON objects. A single table maps each command to
 * its wire name and serves both directions. Decoding is strict: an unknown command, a non-boolean
 * "json" or a nasLogin without string credentials yields none.
 */
#include "app/control/ControlRequest.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace kv {

namespace {

using Command = ControlRequest::Command;

// Ten entries, one for each Command enumerator; encode writes "command" only for a command found
// here.
constexpr std::array<std::pair<Command, std::string_view>, 10> kNames{{
    {Command::activate, "activate"},
    {Command::status, "status"},
    {Command::syncNow, "syncNow"},
    {Command::pause, "pause"},
    {Command::resume, "resume"},
    {Command::signIn, "signIn"},
    {Command::nasLogin, "nasLogin"},
    {Command::verify, "verify"},
    {Command::diagnostics, "diagnostics"},
    {Command::quit, "quit"},
}};

}  // namespace

std::string ControlRequest::encode() const {
  nlohmann::json j;
  for (const auto& [c, name] : kNames) {
    if (c == command) j["command"] = name;
  }
  // "json" is written only for status and only when true, so a false flag leaves the key out.
  if (command == Command::status && json) j["json"] = true;
  if (command == Command::nasLogin && login) {
    j["username"] = login->username;
    j["password"] = login->password;
  }
  // One line: the dump has no line breaks, and strings escape theirs.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ControlRequest> ControlRequest::decode(std::string_view line) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so gives
  // none.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("command") || !j["command"].is_string()) return std::nullopt;
  ControlRequest request;
  bool known = false;
  for (const auto& [c, name] : kNames) {
    if (j["command"].get<std::string>() == name) {
      request.command = c;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  // "json" is read for any command, but a non-boolean value rejects the whole line.
  if (auto it = j.find("json"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    request.json = it->get<bool>();
  }
  if (request.command == Command::nasLogin) {
    const auto user = j.find("username");
    const auto password = j.find("password");
    // A missing or non-string field rejects the line; empty strings pass here and are refused
    // later by the handler.
    if (user == j.end() || password == j.end() || !user->is_string() || !password->is_string()) return std::nullopt;
    request.login = NASCredentials{user->get<std::string>(), password->get<std::string>()};
  }
  return request;
}

}  // namespace kv
