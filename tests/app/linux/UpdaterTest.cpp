// The updater against a local HTTP server through the real HTTP client: what
// each feed answer tells the user, and canCheck around a check.
#include <gtest/gtest.h>

#include <fstream>

#include "app/loginitem/InertUpdater.h"
#include "platform/linux/app/FrameworkUpdater.h"
#include "platform/linux/app/PackageOwnership.h"
#include "platform/linux/identity/CurlHttpClient.h"
#include "tests/app/linux/DesktopLaunch.h"
#include "tests/app/linux/LocalHttpServer.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TestLoop.h"

namespace kv::test {
namespace {

class RecordingPresenter final : public UpdatePresenting {
 public:
  void present(const UpdateCheckResult& result) override {
    std::lock_guard lk(mu_);
    results_.push_back(result);
  }
  std::vector<UpdateCheckResult> results() const {
    std::lock_guard lk(mu_);
    return results_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<UpdateCheckResult> results_;
};

struct UpdaterFixture : ::testing::Test {
  std::shared_ptr<FrameworkUpdater> make(std::optional<std::string> feed, std::string current = "1.9.2",
                                         std::function<bool()> packaged = {}) {
    FrameworkUpdater::Options o;
    o.feed = std::move(feed);
    o.currentVersion = std::move(current);
    o.timeout = Seconds(20.0);
    o.installedByPackageManager = std::move(packaged);
    return FrameworkUpdater::create(loop.executor(), http, presenter, o, KVLog::make(log, KVLog::app));
  }
  // Checks once and returns what the user was told.
  UpdateCheckResult checkOnce(FrameworkUpdater& updater) {
    const auto before = presenter->results().size();
    updater.checkForUpdates();
    loop.runUntil([&] { return presenter->results().size() > before; }, std::chrono::seconds(40));
    return presenter->results().back();
  }

  TestLoop loop;
  std::shared_ptr<HttpClient> http = std::make_shared<CurlHttpClient>();
  std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  LocalHttpServer server;
};

TEST_F(UpdaterFixture, EachFeedAnswerBecomesOneMessage) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    UpdateCheckOutcome outcome;
    UpdateMessage message;
  };
  const std::string newer =
      R"({"version":"1.10.0","url":"https://example.org/kelvane-1.10.0.tar.gz","notes":"Faster copies."})";
  const Row rows[] = {
      {"newerVersion", 200, newer, UpdateCheckOutcome::updateAvailable,
       {"Kelvane 1.10.0 is available", "You have 1.9.2.\n\nFaster copies.",
        "https://example.org/kelvane-1.10.0.tar.gz"}},
      {"sameVersion", 200, R"({"version":"1.9.2","url":"https://example.org/k.tar.gz","notes":""})",
       UpdateCheckOutcome::upToDate, {"You're up to date", "Kelvane 1.9.2 is the newest version.", std::nullopt}},
      {"olderVersionWithoutNotes", 200, R"({"version":"1.9","url":"https://example.org/k.tar.gz"})",
       UpdateCheckOutcome::upToDate, {"You're up to date", "Kelvane 1.9.2 is the newest version.", std::nullopt}},
      {"notFound", 404, "", UpdateCheckOutcome::feedUnreachable,
       {"Couldn't check for updates", "I couldn't reach the update server. Please try again later.", std::nullopt}},
      {"notJson", 200, "<html>maintenance</html>", UpdateCheckOutcome::feedUnreadable,
       {"Couldn't check for updates",
        "The update server sent an answer I couldn't read. Please try again later.", std::nullopt}},
      {"versionNotANumber", 200, R"({"version":"latest","url":"https://example.org/k.tar.gz"})",
       UpdateCheckOutcome::feedUnreadable, {}},
      {"plainHttpDownload", 200, R"({"version":"2.0.0","url":"http://example.org/k.tar.gz"})",
       UpdateCheckOutcome::feedUnreadable, {}},
  };
  auto updater = make(server.url("/feed.json"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.respond({row.status, row.body});
    const auto result = checkOnce(*updater);
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(result.currentVersion, "1.9.2");
    EXPECT_EQ(result.offer.has_value(), row.outcome == UpdateCheckOutcome::updateAvailable);
    if (!row.message.title.empty()) EXPECT_EQ(updateMessage(result), row.message);
    EXPECT_TRUE(updater->canCheck());
  }
  EXPECT_EQ(server.requests(), static_cast<int>(std::size(rows)));
}

// A copy the package manager installed is updated by it: the offer is only
// announced, with a link to a page but never to a download.
TEST_F(UpdaterFixture, APackagedCopyIsSentToTheSystemsSoftwareUpdates) {
  struct Row {
    const char* name;
    std::string url;
    bool packaged;
    UpdateMessage message;
  };
  const std::string body = "You have 1.9.2. Install it with your system's software updates.\n\nFaster copies.";
  const Row rows[] = {
      {"archive", "https://example.org/kelvane-1.10.0.tar.gz", true, {"Kelvane 1.10.0 is available", body, std::nullopt}},
      {"debianPackage", "https://example.org/kelvane_1.10.0_amd64.DEB?mirror=2", true,
       {"Kelvane 1.10.0 is available", body, std::nullopt}},
      {"releasePage", "https://example.org/releases/1.10.0", true,
       {"Kelvane 1.10.0 is available", body, "https://example.org/releases/1.10.0"}},
      {"notPackaged", "https://example.org/kelvane-1.10.0.tar.gz", false,
       {"Kelvane 1.10.0 is available", "You have 1.9.2.\n\nFaster copies.", "https://example.org/kelvane-1.10.0.tar.gz"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto updater = make(server.url("/feed.json"), "1.9.2", [&row] { return row.packaged; });
    server.respond({200, R"({"version":"1.10.0","url":")" + row.url + R"(","notes":"Faster copies."})"});
    const auto result = checkOnce(*updater);
    EXPECT_EQ(result.fromPackageManager, row.packaged);
    EXPECT_EQ(updateMessage(result), row.message);
  }
}

TEST(PackageOwnership, OnlyFilesOfAnInstalledPackageCount) {
  if (!onPath("dpkg-query")) GTEST_SKIP() << "no dpkg here";
  const auto temp = std::filesystem::temp_directory_path() / ("kv-not-packaged-" + std::to_string(::getpid()));
  std::ofstream(temp) << "x";
  EXPECT_TRUE(installedByPackageManager("/usr/bin/dpkg-query"));
  EXPECT_FALSE(installedByPackageManager(temp));
  EXPECT_FALSE(installedByPackageManager("usr/bin/dpkg-query"));  // not absolute
  EXPECT_FALSE(installedByPackageManager(""));
  std::filesystem::remove(temp);
}

TEST_F(UpdaterFixture, AnUnreachableFeedIsReportedAndLogged) {
  auto updater = make("http://127.0.0.1:" + std::to_string(LocalHttpServer::unusedPort()) + "/feed.json");
  const auto result = checkOnce(*updater);
  EXPECT_EQ(result.outcome, UpdateCheckOutcome::feedUnreachable);
  EXPECT_EQ(updateMessage(result).body, "I couldn't reach the update server. Please try again later.");
  EXPECT_FALSE(result.failure.empty());
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].level, LogLevel::error);
  EXPECT_TRUE(log->entries()[0].message.starts_with("update check failed: feedUnreachable: ")) << log->lines()[0];
  EXPECT_TRUE(updater->canCheck());
}

TEST_F(UpdaterFixture, CanCheckIsFalseWhileACheckRunsAndASecondCheckWaitsForNothing) {
  server.respond({200, R"({"version":"1.9.2","url":"https://example.org/k.tar.gz"})"});
  server.hold();
  auto updater = make(server.url("/feed.json"));
  auto changes = updater->canCheckChanges();
  auto next = [&] { return loop.run([changes]() -> Async<std::optional<bool>> { co_return co_await changes.next(); }); };
  EXPECT_EQ(next(), true);

  updater->checkForUpdates();
  EXPECT_FALSE(updater->canCheck());
  loop.runUntil([&] { return server.requests() == 1; });
  EXPECT_EQ(next(), false);
  updater->checkForUpdates();  // ignored: one check at a time

  server.release();
  loop.runUntil([&] { return !presenter->results().empty(); });
  EXPECT_EQ(next(), true);
  EXPECT_TRUE(updater->canCheck());
  EXPECT_EQ(presenter->results().size(), 1u);
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(UpdaterFixture, OnlyAConfiguredTrustedFeedCanBeChecked) {
  struct Row {
    std::optional<std::string> feed;
    bool canCheck;
    int logLines;
  };
  const Row rows[] = {
      {std::nullopt, false, 0},
      {"", false, 0},
      {"http://updates.example.org/feed.json", false, 1},
      {"ftp://updates.example.org/feed.json", false, 1},
      {"not a url", false, 1},
      {"https://updates.example.org/feed.json", true, 0},
      {"http://localhost:8080/feed.json", true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.feed.value_or("(none)"));
    log->clear();
    auto updater = make(row.feed);
    EXPECT_EQ(updater->canCheck(), row.canCheck);
    EXPECT_EQ(static_cast<int>(log->entries().size()), row.logLines);
    if (!row.canCheck) {
      updater->checkForUpdates();
      loop.poll();
      EXPECT_TRUE(presenter->results().empty());
    }
  }
  EXPECT_FALSE(InertUpdater().canCheck());
}

}  // namespace
}  // namespace kv::test
