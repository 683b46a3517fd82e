// The command line of `kelvane`.
#include <gtest/gtest.h>

#include "tools/kelvane/CommandLine.h"

namespace kv::test {
namespace {

CommandLine parsed(std::vector<std::string> arguments) {
  auto result = CommandLine::parse(arguments);
  if (auto* problem = std::get_if<std::string>(&result)) ADD_FAILURE() << *problem;
  return std::get_if<CommandLine>(&result) ? std::get<CommandLine>(result) : CommandLine{};
}

TEST(CommandLine, TheCommandsAndTheirArguments) {
  auto c = parsed({});
  EXPECT_EQ(c.mode, CommandLine::Mode::run);
  EXPECT_FALSE(c.start || c.loginItem || c.library || c.nasLoginFd || c.exitAfterSync);

  c = parsed({"--headless", "--library", "~/Pictures", "--start", "--nas-login-fd=3", "--exit-after-sync"});
  EXPECT_EQ(c.mode, CommandLine::Mode::run);
  EXPECT_EQ(c.library, std::filesystem::path("~/Pictures"));
  EXPECT_TRUE(c.start);
  EXPECT_EQ(c.nasLoginFd, 3);
  EXPECT_TRUE(c.exitAfterSync);

  EXPECT_TRUE(parsed({"--login-item"}).loginItem);
  c = parsed({"--callback", "net.kelvane.kelvane://auth/callback?code=1&state=2"});
  EXPECT_EQ(c.mode, CommandLine::Mode::callback);
  EXPECT_EQ(c.callbackURL, "net.kelvane.kelvane://auth/callback?code=1&state=2");
  EXPECT_EQ(parsed({"--auth-callback", "x://y"}).mode, CommandLine::Mode::callback);
  // The application entry started from the menu: "%u" left nothing.
  c = parsed({"--callback"});
  EXPECT_EQ(c.mode, CommandLine::Mode::run);
  EXPECT_EQ(c.callbackURL, "");
  EXPECT_EQ(parsed({"--verify"}).mode, CommandLine::Mode::verify);
  EXPECT_EQ(parsed({"--diagnostics"}).mode, CommandLine::Mode::diagnostics);
  EXPECT_EQ(parsed({"--version"}).mode, CommandLine::Mode::version);
  EXPECT_EQ(parsed({"--verify", "--verify"}).mode, CommandLine::Mode::verify);
}

TEST(CommandLine, WhatItRefuses) {
  const std::vector<std::vector<std::string>> rows = {
      {"--library"},                    // no folder
      {"--nas-login-fd", "three"},      // not a number
      {"--nas-login-fd", "-1"},         // not a descriptor
      {"--nas-login-fd", "3x"},         // trailing text
      {"--callback="},                  // an empty URL
      {"--callback", ""},               // an empty URL
      {"--verify", "--diagnostics"},    // two commands
      {"--frobnicate"},                 // unknown
      {"Pictures"},                     // a stray argument
  };
  for (const auto& row : rows) {
    auto result = CommandLine::parse(row);
    EXPECT_TRUE(std::holds_alternative<std::string>(result)) << row.front();
  }
}

}  // namespace
}  // namespace kv::test
