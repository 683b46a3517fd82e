// The diagnostics text and its sub-texts; the operating system line.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "app/log/Diagnostics.h"
#include "app/log/RollingLog.h"
#include "core/Redaction.h"
#include "identity/IdentityError.h"
#include "naslink/NASLinkError.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestLoop.h"
#include "tests/support/app/PipelineScript.h"
#include "ui/StatusCopy.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// 2023-11-14T22:13:20Z
const Date kNow = fromUnixSeconds(1'700'000'000.0);

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

DiagnosticsInputs inputs(ModelSnapshot model, std::vector<std::string> recent = {}) {
  return {std::move(model), "1.4.0 (212)", {"Linux", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0 (x86_64)"},
          std::move(recent), kNow};
}

TEST(DiagnosticsTest, AFreshModel) {
  const std::string text = diagnosticsText(inputs(ModelSnapshot{}));
  EXPECT_EQ(text.back(), ':') << "no line feed at the end";
  EXPECT_EQ(linesOf(text), (std::vector<std::string>{
                               "Kelvane diagnostics",
                               "version: 1.4.0 (212)",
                               "Linux: Debian GNU/Linux 12 (bookworm), kernel 6.1.0 (x86_64)",
                               "generated: 2023-11-14T22:13:20Z",
                               "state: idle(next: none)",
                               "situation: none",
                               "last error: none",
                               "photos access: notDetermined",
                               "signed in: no",
                               "nas login saved: no",
                               "cadence: daily",
                               "network: idle",
                               "launch at login: off",
                               "last sync: never",
                               "last verified: never",
                               "totals: assets=0 verified=0 pending=0 failed=0 bytes=0",
                               "nas: unknown",
                               "config age: never fetched",
                               "log:",
                           }));
}

TEST(DiagnosticsTest, AModelInTheMiddleOfThings) {
  ModelSnapshot m;
  m.coordinatorState = CoordinatorState::running(RunTrigger::schedule);
  m.authorization = PhotoAuthorization::denied;
  m.isSignedIn = true;
  m.nasUsername = "anna";
  m.cadence = Cadence::hourly;
  m.loginItemNeedsApproval = true;
  m.lastError = KelvaneError(Situation::nasUnreachable, "tunnel exited (status 1)");
  ArchiveProgress progress;
  TransferRates rates;
  rates.downloadBytesPerSecond = 850'000;
  rates.downloadAverageBytesPerSecond = 1'250'000;
  rates.uploadBytesPerSecond = 2'000'000'000;
  rates.uploadAverageBytesPerSecond = -5;
  rates.readbackBytesPerSecond = NAN;
  rates.waiting = {0.125, 0.5, 0.375};
  progress.transfer = rates;
  m.progress = progress;
  RunSummary sync{RunTrigger::change, kNow, fromUnixSeconds(1'699'990'000.0), 10, 1204, 3, 5, RunOutcome::partial};
  RunSummary verify{RunTrigger::verify, kNow, fromUnixSeconds(1'699'000'000.0), 0, 800, 0, 0, RunOutcome::complete};
  m.totals = {1234, 1200, 30, 3, 9'876'543'210, sync, {}, sync, verify};
  m.nasStatus = NASStatus{true, true, false, "smb://127.0.0.1:14450/photo"};
  m.configFetchedAt = kNow - std::chrono::seconds(90'000);

  auto lines = linesOf(diagnosticsText(inputs(m, {"2023-11-14T22:00:00Z run started (change)"})));
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[4], "state: running(schedule)");
  EXPECT_EQ(lines[5], "situation: photosAccessMissing") << "denied access comes first";
  EXPECT_EQ(lines[6], "last error: nasUnreachable \u2014 tunnel exited (status 1)");
  EXPECT_EQ(lines[7], "photos access: denied");
  EXPECT_EQ(lines[8], "signed in: yes");
  EXPECT_EQ(lines[9], "nas login saved: yes");
  EXPECT_EQ(lines[10], "cadence: hourly");
  EXPECT_EQ(lines[11],
            "network: down 850 KB/s (avg 1.3 MB/s) up 2.0 GB/s (avg 0 KB/s) readback 0 KB/s "
            "waiting down 13% up 50% readback 38%");
  EXPECT_EQ(lines[12], "launch at login: needs approval");
  EXPECT_EQ(lines[13], "last sync: 2023-11-14T19:26:40Z trigger=change outcome=partial verified=1204 failed=3");
  EXPECT_EQ(lines[14], "last verified: 2023-11-03T08:26:40Z trigger=verify outcome=complete verified=800 failed=0");
  EXPECT_EQ(lines[15], "totals: assets=1234 verified=1200 pending=30 failed=3 bytes=9876543210");
  EXPECT_EQ(lines[16], "nas: tunnelUp=yes mounted=yes healthy=no");
  EXPECT_EQ(lines[17], "config age: 1d 1h");
  EXPECT_EQ(lines[18], "log:");
  EXPECT_EQ(lines[19], "2023-11-14T22:00:00Z run started (change)");

  m.launchAtLogin = true;
  EXPECT_EQ(linesOf(diagnosticsText(inputs(m)))[12], "launch at login: on") << "on wins over needs approval";
}

TEST(DiagnosticsTest, StateTexts) {
  struct Case {
    CoordinatorState state;
    const char* text;
  };
  const std::vector<Case> cases = {
      {CoordinatorState::idle(kNow + std::chrono::hours(4)), "idle(next: 2023-11-15T02:13:20Z)"},
      {CoordinatorState::idle(std::nullopt), "idle(next: none)"},
      {CoordinatorState::running(RunTrigger::verify), "running(verify)"},
      {CoordinatorState::paused(PauseReason::lowPower), "paused(lowPower)"},
      {CoordinatorState::paused(PauseReason::systemSleep), "paused(systemSleep)"},
      {CoordinatorState::waiting(Situation::nasLoginRejected, awaitingUserDate),
       "waiting(nasLoginRejected, for the person)"},
      {CoordinatorState::waiting(Situation::nasUnreachable, kNow + std::chrono::seconds(3900)),
       "waiting(nasUnreachable, retry in 1h 5m)"},
      {CoordinatorState::waiting(Situation::configUnavailable, kNow + std::chrono::milliseconds(29'600)),
       "waiting(configUnavailable, retry in 30s)"},
      {CoordinatorState::waiting(Situation::icloudDownloadFailing, kNow - std::chrono::seconds(5)),
       "waiting(icloudDownloadFailing, retry in 0s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosticsStateText(c.state, kNow), c.text);
}

TEST(DiagnosticsTest, DurationTexts) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0s"},          {45, "45s"},           {59.4, "59s"},       {59.5, "1m"},
      {600, "10m"},       {3599, "59m"},         {3600, "1h 0m"},     {3660, "1h 1m"},
      {86'399, "23h 59m"}, {86'400, "1d 0h"},    {90'000, "1d 1h"},   {-30, "-30s"},
      {-0.4, "0s"},       {-0.5, "-1s"},         {NAN, "0s"},         {1e300, "104166666666666d 16h"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(diagnosticsDurationText(seconds), text) << seconds;
  // A configuration fetched "in the future" (a clock set back) shows a negative age.
  ModelSnapshot m;
  m.configFetchedAt = kNow + std::chrono::seconds(30);
  EXPECT_EQ(linesOf(diagnosticsText(inputs(m)))[17], "config age: -30s");
}

// Free texts with line breaks (a server's error, a version from Info.json)
// stay on their own line: the text keeps its 19 lines.
TEST(DiagnosticsTest, FreeTextsWithLineBreaksStayOnTheirLine) {
  ModelSnapshot m;
  m.lastError = KelvaneError(Situation::nasUnreachable, "tunnel exited\nmolerun: refused\r\n");
  auto in = inputs(m);
  in.appVersion = "1.4.0\n(212)";
  const auto lines = linesOf(diagnosticsText(in));
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[1], "version: 1.4.0\\n(212)");
  EXPECT_EQ(lines[6], "last error: nasUnreachable \u2014 tunnel exited\\nmolerun: refused\\r\\n");
}

TEST(DiagnosticsTest, TheWholeTextIsRedactedOnceMore) {
  const std::string token = std::string(kTunnelTokenPrefix) + "Qm4vT9xLp2Ws7Ke1Ry6Bn3Hd";
  ModelSnapshot m;
  const auto text = diagnosticsText({m, "1.0 " + token, {"Linux", "kernel"},
                                     {"Authorization: Bearer eyJhbGciOi.payload.sig", "via " + token + "@nas"}, kNow});
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("eyJhbGciOi"), std::string::npos);
  EXPECT_NE(text.find("Authorization: Bearer \u2026redacted"), std::string::npos);
}

// A run whose errors carried a bearer token and the tunnel address, with a
// login answered at the prompt: none of them reaches the text the user
// copies (the model's last error from the run's failed event, the log).
TEST(DiagnosticsTest, NoSecretAfterARunWhoseErrorsCarriedThem) {
  const std::string bearer = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.c2lnbmF0dXJl";
  const std::string tunnel = std::string(kTunnelTokenPrefix) + "Zp8Lk2Xw5Qa9Rt3Vb7Nc1Md4";
  const std::string password = "N3w-Pa55word!";
  const fs::path folder = fs::temp_directory_path() / ("kelvane-diagnostics-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  auto clock = std::make_shared<ManualClock>(kNow);
  auto system = std::make_shared<CapturingLog>();
  RollingLog log(folder, RollingLog::kDefaultMaxBytes, 2000, KVLog::make(system, KVLog::app), clock);

  TestLoop loop;
  auto script = std::make_shared<PipelineScript>();
  script->config.molerunAddr = tunnel + "@nas.example:7000";
  script->connectOutcomes = {
      std::make_exception_ptr(NASLinkError::authenticationRejected()),
      std::make_exception_ptr(NASLinkError::tunnelExited(1, "molerun forward " + tunnel + "@nas.example:7000 14450:445: refused")),
  };
  script->promptAnswers = {NASCredentials{"anna", password}};
  script->forcedConfigFailure = std::make_exception_ptr(
      IdentityError::configFetchFailed(401, "server said: invalid token (Authorization: Bearer " + bearer + ")"));
  auto operations = PipelineScript::pipeline(script)->operations();
  operations.log = [&log](std::string line) { log.append(line); };
  auto pipeline = RunPipeline::make(operations);
  auto receiver = PipelineScript::receiveEvents(script, loop.executor());

  auto run = Task<RunSummary>::spawn(loop.executor(), [pipeline] { return pipeline->run(RunTrigger::manual); });
  loop.runUntil([&] { return run.isFinished(); });
  loop.poll();
  ASSERT_EQ(script->connects.size(), 2u);
  EXPECT_EQ(script->connects[1].second.password, password);
  ASSERT_EQ(script->received.size(), 1u);

  ModelSnapshot m;
  m.coordinatorState = CoordinatorState::waiting(Situation::configUnavailable, kNow + std::chrono::seconds(30));
  m.lastError = script->received[0].as<RunEvent::Failed>()->error;
  const auto text = diagnosticsText(inputs(m, log.recentLines(kDiagnosticsLogLines)));
  EXPECT_NE(text.find("connect failed ("), std::string::npos) << text;
  EXPECT_NE(text.find("last error: configUnavailable"), std::string::npos) << text;
  for (const auto& secret : {bearer, tunnel, password}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_FALSE(system->contains(secret)) << secret;
  }

  script->events.finish();
  loop.runUntil([&] { return receiver.isFinished(); });
  fs::remove_all(folder);
}

TEST(OperatingSystemVersionTest, OsReleaseNames) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION='39 (Workstation Edition)'\n", "Fedora 39 (Workstation Edition)"},
      {"# a comment\nNAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n", "Say \"hi\" \\ $HOME"},
      {"PRETTY_NAME=\"unterminated\nNAME=Arch\n", "Arch"},
      {"  PRETTY_NAME = \"Spaced\"  \r\n", "Spaced"},
      {"garbage without equals\n=novalue\n", ""},
      {"", ""},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(osReleaseName(text), name) << text;
  EXPECT_EQ(osVersionText("", "6.1.0", "aarch64"), "unknown distribution, kernel 6.1.0 (aarch64)");
}

TEST(OperatingSystemVersionTest, ThisMachineIsNamedTruthfully) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const auto version = currentOperatingSystemVersion();
  EXPECT_EQ(version.platform, names.sysname);
  EXPECT_NE(version.text.find(std::string(", kernel ") + names.release + " (" + names.machine + ")"),
            std::string::npos)
      << version.text;
  EXPECT_EQ(version.text.find("unknown distribution"), std::string::npos) << "this machine has an os-release";
}

}  // namespace
}  // namespace kv::test
