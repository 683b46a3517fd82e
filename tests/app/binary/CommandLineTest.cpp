// The command line of `kelvane`.
#include <gtest/gtest.h>

#include "tools/kelvane/CommandLine.h"

namespace kv::test {
namespace {

// Parses the arguments and reports any error text as a non-fatal failure, so the test goes on; on
// an error it returns a default CommandLine, and the expectations that follow then fail against
// its default fields.
CommandLine parsed(std::vector<std::string> arguments) {
  auto result = CommandLine::parse(arguments);
  if (auto* problem = std::get_if<std::string>(&result)) ADD_FAILURE() << *problem;
  // Checks which alternative the variant holds before std::get, which would throw if the result
  // were the error string.
  return std::get_if<CommandLine>(&result) ? std::get<CommandLine>(result) : CommandLine{};
}

TEST(CommandLine, TheCommandsAndTheirArguments) {
  // With no arguments the mode is run and each option is false or empty.
  auto c = parsed({});
  EXPECT_EQ(c.mode, CommandLine::Mode::run);
  EXPECT_FALSE(c.start || c.loginItem || c.library || c.nasLoginFd || c.exitAfterSync);

  // Flags may come in any order, and a value may follow as the next argument ("--library",
  // "~/Pictures") or after '=' ("--nas-login-fd=3").
  c = parsed({"--headless", "--library", "~/Pictures", "--start", "--nas-login-fd=3", "--exit-after-sync"});
  EXPECT_EQ(c.mode, CommandLine::Mode::run);
  EXPECT_EQ(c.library, std::filesystem::path("~/Pictures"));
  EXPECT_TRUE(c.start);
  EXPECT_EQ(c.nasLoginFd, 3);
  EXPECT_TRUE(c.exitAfterSync);

  EXPECT_TRUE(parsed({"--login-item"}).loginItem);
  // The callback URL is kept as given, query string included.
  c = parsed({"--callback", "net.kelvane.kelvane://auth/callback?code=1&state=2"});
  EXPECT_EQ(c.mode, CommandLine::Mode::callback);
  EXPECT_EQ(c.callbackURL, "net.kelvane.kelvane://auth/callback?code=1&state=2");
  // --auth-callback is a second spelling of --callback.
  EXPECT_EQ(parsed({"--auth-callback", "x://y"}).mode, CommandLine::Mode::callback);
  // The application entry started from the menu: "%u" left nothing.
  c = parsed({"--callback"});
  // A bare --callback with nothing after it falls back to run mode instead of failing, unlike an
  // explicit empty URL, which WhatItRefuses rejects.
  EXPECT_EQ(c.mode, CommandLine::Mode::run);
  EXPECT_EQ(c.callbackURL, "");
  EXPECT_EQ(parsed({"--verify"}).mode, CommandLine::Mode::verify);
  EXPECT_EQ(parsed({"--diagnostics"}).mode, CommandLine::Mode::diagnostics);
  EXPECT_EQ(parsed({"--version"}).mode, CommandLine::Mode::version);
  // Repeating one command is accepted; only two different commands are refused.
  EXPECT_EQ(parsed({"--verify", "--verify"}).mode, CommandLine::Mode::verify);

  // Control of a running instance.
  const std::pair<const char*, CommandLine::Mode> controls[] = {{"--status", CommandLine::Mode::status},
                                                                {"--sync-now", CommandLine::Mode::syncNow},
                                                                {"--pause", CommandLine::Mode::pause},
                                                                {"--resume", CommandLine::Mode::resume},
                                                                {"--quit", CommandLine::Mode::quit}};
  // Each control flag selects its own mode, and every one of them needs a running instance.
  for (const auto& [flag, mode] : controls) {
    c = parsed({flag});
    EXPECT_EQ(c.mode, mode) << flag;
    EXPECT_TRUE(c.needsRunningInstance()) << flag;
  }
  EXPECT_TRUE(parsed({"--status", "--json"}).json);
  EXPECT_TRUE(parsed({"--sign-in"}).signIn);
  EXPECT_FALSE(parsed({"--verify"}).needsRunningInstance()) << "a fresh start can check every copy too";
}

// What a second start asks the running instance, and which of its flags only
// a fresh start can take.
TEST(CommandLine, WhatASecondStartHandsOver) {
  using Command = ControlRequest::Command;
  // Keeps only the command of each request, in order, so the expectations ignore the other fields.
  auto commands = [](const CommandLine& c, std::optional<NASCredentials> login = std::nullopt) {
    std::vector<Command> out;
    for (const auto& r : c.requestsForRunningInstance(login)) out.push_back(r.command);
    return out;
  };
  // With no command, and with --login-item alone, a second start only asks the running instance to
  // activate.
  EXPECT_EQ(commands(parsed({})), std::vector<Command>{Command::activate});
  EXPECT_EQ(commands(parsed({"--login-item"})), std::vector<Command>{Command::activate});
  EXPECT_EQ(commands(parsed({"--status", "--json"})), std::vector<Command>{Command::status});
  EXPECT_TRUE(parsed({"--status", "--json"}).requestsForRunningInstance(std::nullopt)[0].json);
  // --sign-in comes before nasLogin; the login is passed in by the caller here, not read from the
  // descriptor.
  EXPECT_EQ(commands(parsed({"--sign-in", "--nas-login-fd", "3"}), NASCredentials{"anna", "pw"}),
            (std::vector<Command>{Command::signIn, Command::nasLogin}));
  EXPECT_EQ(parsed({"--nas-login-fd", "3"}).requestsForRunningInstance(NASCredentials{"anna", "pw"})[0].login,
            (NASCredentials{"anna", "pw"}));
  EXPECT_EQ(commands(parsed({"--verify"})), std::vector<Command>{Command::verify});

  // freshStartFlags lists only the flags a running instance cannot take, in argument order and
  // without their values (no "/p").
  EXPECT_TRUE(parsed({"--sign-in", "--login-item"}).freshStartFlags().empty());
  EXPECT_EQ(parsed({"--library", "/p", "--start", "--exit-after-sync"}).freshStartFlags(),
            (std::vector<std::string>{"--library", "--start", "--exit-after-sync"}));
}

// The request a second start sends travels as one line and comes back whole.
TEST(ControlRequest, TravelsAsOneLine) {
  using Command = ControlRequest::Command;
  // The login's name and password hold line feeds, a quote and a non-ASCII letter, so encode must
  // escape them to keep one line.
  const ControlRequest requests[] = {
      {Command::status, true},
      {Command::syncNow},
      {Command::nasLogin, false, NASCredentials{"anna\nmalory", "p\"w\nord\u00e9"}},
      {Command::quit},
  };
  // Each request must encode to text without a line feed and decode back to an equal request.
  for (const auto& r : requests) {
    const auto line = r.encode();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(ControlRequest::decode(line), std::optional<ControlRequest>(r)) << line;
  }
  // decode gives nothing for empty text, a bare word, a missing or unknown command, nasLogin with
  // no login, and a json field that is not a boolean.
  for (const char* odd : {"", "activate", "{}", R"({"command":"format-disk"})", R"({"command":"nasLogin"})",
                          R"({"command":"status","json":"yes"})"}) {
    EXPECT_FALSE(ControlRequest::decode(odd)) << odd;
  }
}

TEST(CommandLine, WhatItRefuses) {
  // Each row must come back as error text instead of a CommandLine; the text itself is not
  // checked.
  const std::vector<std::vector<std::string>> rows = {
      {"--library"},                    // no folder
      {"--nas-login-fd", "three"},      // not a number
      {"--nas-login-fd", "-1"},         // not a descriptor
      {"--nas-login-fd", "3x"},         // trailing text
      {"--callback="},                  // an empty URL
      {"--callback", ""},               // an empty URL
      {"--verify", "--diagnostics"},    // two commands
      {"--pause", "--resume"},          // two commands
      {"--json"},                       // only with --status
      {"--status", "--start"},          // control and a fresh start's step
      {"--sync-now", "--nas-login-fd", "3"},
      {"--frobnicate"},                 // unknown
      {"Pictures"},                     // a stray argument
  };
  for (const auto& row : rows) {
    auto result = CommandLine::parse(row);
    // The first argument of the row labels a failing case.
    EXPECT_TRUE(std::holds_alternative<std::string>(result)) << row.front();
  }
}

}  // namespace
}  // namespace kv::test
