// The details rows, the first-run steps and their small texts.
#include <gtest/gtest.h>

#include <limits>

#include "tests/ui/PrintCopy.h"
#include "ui/DetailsCopy.h"

namespace kv {
namespace {

using namespace std::chrono;
using S = CoordinatorState;
using Rows = std::vector<DetailRow>;

// VerifiedByKind's rows hold a TextLocale by reference, so these shared locales must outlive those
// tables.
const TextLocale en("en_US");
const TextLocale de("de_DE");
const TextCalendar utcCalendar{"UTC"};

// Builds an exact UTC instant from civil fields through sys_days; the minute is optional.
Date utc(int y, unsigned mo, unsigned d, int h, int mi = 0) {
  return Date(sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi));
}

// Default inputs with a fixed now, the English locale and UTC, so the relative and absolute times
// in the expectations stay stable.
DetailsInputs freshInstall() {
  DetailsInputs in;
  in.now = utc(2024, 3, 5, 15);
  in.locale = en;
  in.calendar = utcCalendar;
  return in;
}

// Only the three flags: the status's other fields are not the details' business.
NASStatus nas(bool tunnelUp, bool mounted, bool healthy) {
  NASStatus status;
  status.tunnelUp = tunnelUp;
  status.mounted = mounted;
  status.healthy = healthy;
  return status;
}

// Leaves the trigger and all counts at their defaults; only the time window, the bytes and the
// outcome vary.
RunSummary run(Date started, Date ended, std::int64_t bytesCopied, RunOutcome outcome = RunOutcome::complete) {
  RunSummary r;
  r.startedAt = started;
  r.endedAt = ended;
  r.bytesCopied = bytesCopied;
  r.outcome = outcome;
  return r;
}

TEST(Details, FreshInstall) {
  // With empty inputs every count reads 0 and the size reads "0 bytes". The destination reads as
  // not connected, the technical group has no last-problem row, and the network and log sections
  // are empty.
  const auto d = makeDetails(freshInstall());
  EXPECT_EQ(d.library, (Rows{
                           {"Photos and videos in your library", "0"},
                           {"Copied and verified", "0"},
                           {"Files waiting to copy", "0"},
                           {"Files that need attention", "0"},
                           {"Copied so far", "0 bytes"},
                       }));
  EXPECT_EQ(d.destination, (Rows{{"Folder", "Not connected right now"}}));
  EXPECT_EQ(d.technical, (Rows{
                             {"Schedule", "idle(no nextRun)"},
                             {"Tunnel (molerun)", "unknown"},
                             {"SMB mount", "unknown"},
                             {"Config fetched", "never"},
                         }));
  EXPECT_TRUE(d.network.empty());
  EXPECT_TRUE(d.recentLog.empty());
}

TEST(Details, LibraryRowsWithRunsInTheLocale) {
  DetailsInputs in = freshInstall();
  in.locale = de;
  // de_DE groups thousands with a period and writes decimals with a comma. Sizes use powers of
  // 1000, so 1,234,567,890 bytes become 1,23 with a no-break space before GB.
  in.totals.assets = 12345;
  in.totals.assetsFullyVerified = 1240;
  in.totals.resourcesPending = 2000;
  in.totals.resourcesFailed = 3;
  in.totals.bytesVerified = 1'234'567'890;
  in.totals.verifiedByKind = {{AssetKind::photo, 1204}, {AssetKind::video, 35}, {AssetKind::livePhoto, 1}};
  RunSummary sync = run(utc(2024, 3, 5, 13), utc(2024, 3, 5, 14, 5), 10, RunOutcome::partial);
  sync.resourcesVerified = 1500;
  sync.resourcesFailed = 3;
  sync.filesStillBeingWritten = 2;
  RunSummary verify = run(utc(2024, 3, 4, 9), utc(2024, 3, 4, 9, 30), 0, RunOutcome::complete);
  verify.trigger = RunTrigger::verify;
  verify.resourcesVerified = 20000;
  in.totals.lastSyncRun = sync;
  in.totals.lastVerifyRun = verify;

  // The by-kind row and both run rows appear only because those values are set here. The verify
  // run leaves the still-being-written count unset, so its row has no such part.
  EXPECT_EQ(makeDetails(in).library,
            (Rows{
                {"Photos and videos in your library", "12.345"},
                {"Copied and verified", "1.240"},
                {"Verified by kind", "1.204 photos \u00B7 35 videos \u00B7 1 Live Photo verified"},
                {"Files waiting to copy", "2.000"},
                {"Files that need attention", "3"},
                {"Copied so far", "1,23\u00A0GB"},
                // Run counts are written plainly.
                {"Last sync", "05.03.2024, 14:05 \u00B7 partial \u00B7 1500 verified, 3 failed \u00B7 2 still being written"},
                {"Last verified", "04.03.2024, 09:30 \u00B7 complete \u00B7 20000 verified, 0 failed"},
            }));
}

TEST(Details, DestinationAndTechnicalRows) {
  struct Row {
    const char* name;
    std::optional<NASStatus> status;
    std::optional<std::string> folder;
    const char* destination;
    const char* tunnel;
    const char* mount;
  };
  // In these rows the folder is shown only when a NAS status exists, and the mount row adds the
  // health only when the share is mounted.
  const Row rows[] = {
      {"no NAS status", std::nullopt, "/Photos", "Not connected right now", "unknown", "unknown"},
      {"mounted and healthy", nas(true, true, true), "/Photos/Archive", "/Photos/Archive", "up",
       "mounted, healthy"},
      {"mounted but not responding", nas(true, true, false), "/Photos/Archive", "/Photos/Archive", "up",
       "mounted, not responding"},
      {"tunnel down, nothing mounted", nas(false, false, false), std::nullopt, "Not connected right now",
       "down", "not mounted"},
      {"healthy without a mount is not mounted", nas(true, false, true), std::nullopt,
       "Not connected right now", "up", "not mounted"},
  };
  for (const auto& r : rows) {
    DetailsInputs in = freshInstall();
    in.nasStatus = r.status;
    in.destinationFolder = r.folder;
    const auto d = makeDetails(in);
    EXPECT_EQ(d.destination, (Rows{{"Folder", r.destination}})) << r.name;
    // There are four rows because no last error is set; a last problem would add a fifth.
    ASSERT_EQ(d.technical.size(), 4u) << r.name;
    EXPECT_EQ(d.technical[1], (DetailRow{"Tunnel (molerun)", r.tunnel})) << r.name;
    EXPECT_EQ(d.technical[2], (DetailRow{"SMB mount", r.mount})) << r.name;
  }
}

TEST(Details, ScheduleConfigFetchedAndLastProblem) {
  DetailsInputs in = freshInstall();
  // The retry time is written as Unix seconds with three decimals.
  in.state = S::waiting(Situation::nasUnreachable, fromUnixSeconds(1'700'000'030));
  in.configFetchedAt = in.now - hours(2);
  // In the last-problem row the word after Bearer is replaced by an ellipsis and "redacted".
  in.lastError = KelvaneError(Situation::nasUnreachable, "Tunnel failed: Bearer abc123 rejected");
  EXPECT_EQ(makeDetails(in).technical,
            (Rows{
                {"Schedule", "waiting(nasUnreachable, retryAt: 1700000030.000)"},
                {"Tunnel (molerun)", "unknown"},
                {"SMB mount", "unknown"},
                {"Config fetched", "2 hours ago"},
                {"Last problem", "nasUnreachable: Tunnel failed: Bearer \u2026redacted rejected"},
            }));
  // Only the relative config-fetch text changes with the locale, so it is checked alone.
  in.locale = de;
  EXPECT_EQ(makeDetails(in).technical[3], (DetailRow{"Config fetched", "vor 2 Stunden"}));
}

TEST(Details, NetworkRows) {
  TransferRates rates;
  // Worked numbers: 850,000 B/s is under 1,000,000, so it stays in KB as 850. 9,999,999 is
  // 9.999999 MB, which rounds to 10.0. 2,500,000,000 passes 1e9 and reads 2.5 GB/s.
  rates.downloadBytesPerSecond = 850'000;
  rates.downloadAverageBytesPerSecond = 1'250'000;
  rates.uploadBytesPerSecond = 12'340'000;
  rates.uploadAverageBytesPerSecond = 9'999'999;
  rates.readbackBytesPerSecond = 2'500'000'000;
  rates.readbackAverageBytesPerSecond = 0;
  // Waiting fractions become rounded percents: 0.125 gives 13% and 0.375 gives 38%.
  rates.waiting = {0.125, 0.5, 0.375};

  const Date start = utc(2024, 3, 5, 12);
  struct Row {
    const char* name;
    CoordinatorState state;
    std::optional<TransferRates> transfer;
    std::optional<RunSummary> lastSync;
    Rows expected;
  };
  // While running with rates there are four rows. Otherwise there is one row derived from the last
  // sync, or none, so rates given while paused or idle are not shown.
  const Row rows[] = {
      {"during a sync: four rows in order",
       S::running(RunTrigger::manual),
       rates,
       run(start, start + hours(1), 3'600'000'000),
       {
           {"From iCloud", "850 KB/s now \u00B7 1.3 MB/s avg"},
           {"To your Synology", "12.3 MB/s now \u00B7 10.0 MB/s avg"},
           {"Checking copies", "2.5 GB/s now \u00B7 0 KB/s avg"},
           {"Waiting on", "iCloud 13% \u00B7 Synology 50% \u00B7 verify 38%"},
       }},
      {"3,600,000,000 bytes in an hour, seen while idle", S::idle(), rates, run(start, start + hours(1), 3'600'000'000),
       {{"Last sync", "1.0 MB/s to your Synology"}}},
      {"running without rates falls back to the last sync", S::running(RunTrigger::manual), std::nullopt,
       run(start, start + seconds(8), 10'000'000), {{"Last sync", "1.3 MB/s to your Synology"}}},
      {"no bytes copied: no row", S::idle(), std::nullopt, run(start, start + hours(1), 0), {}},
      {"equal start and end: no row", S::idle(), std::nullopt, run(start, start, 3'600'000'000), {}},
      {"an end before the start: no row", S::idle(), std::nullopt, run(start, start - hours(1), 3'600'000'000), {}},
      {"dates at the ends of the range do not overflow", S::idle(), std::nullopt,
       run(Date::min(), Date::max(), 1'000'000'000'000'000), {{"Last sync", "54 KB/s to your Synology"}}},
      {"no last sync: no row", S::paused(PauseReason::user), rates, std::nullopt, {}},
  };
  // Idle with a last sync: 3,600,000,000 bytes over 3600 s is 1,000,000 B/s, which reads 1.0 MB/s.
  // The running row without rates gives 10,000,000 bytes / 8 s = 1,250,000 B/s, rounded to 1.3
  // MB/s. Zero bytes or a duration that is not positive yields no row.
  for (const auto& r : rows) {
    DetailsInputs in = freshInstall();
    in.state = r.state;
    in.transfer = r.transfer;
    in.totals.lastSyncRun = r.lastSync;
    EXPECT_EQ(makeDetails(in).network, r.expected) << r.name;
  }
}

TEST(Details, RecentLogKeepsTheNewest200LinesOldestFirst) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) lines.push_back("line " + std::to_string(i));
  DetailsInputs in = freshInstall();
  in.recentLog = lines;
  const auto log = makeDetails(in).recentLog;
  ASSERT_EQ(log.size(), kRecentLogLimit);
  EXPECT_EQ(log.front(), "line 1800");
  EXPECT_EQ(log.back(), "line 1999");

  in.recentLog = std::span(lines).first(3);
  EXPECT_EQ(makeDetails(in).recentLog, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
}

TEST(NumberTexts, RateText) {
  struct Row {
    double bytesPerSecond;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Negative, NaN and infinite rates read 0 KB/s. Below 1,000,000 the rate is whole KB with halves
  // rounded up, so 499 gives 0 and 500 gives 1. The unit is chosen before rounding, so 999,999
  // reads "1000 KB/s" and 999,999,999 reads "1000.0 MB/s".
  const Row rows[] = {
      {-5, "0 KB/s"},
      {std::nan(""), "0 KB/s"},
      {inf, "0 KB/s"},
      {0, "0 KB/s"},
      {499, "0 KB/s"},
      {500, "1 KB/s"},
      {999'499, "999 KB/s"},
      {999'999, "1000 KB/s"},
      {1'000'000, "1.0 MB/s"},
      {1'250'000, "1.3 MB/s"},  // halves away from zero, as everywhere
      {1'150'000, "1.2 MB/s"},
      {999'999'999, "1000.0 MB/s"},
      {1'000'000'000, "1.0 GB/s"},
      {12'345'678'901, "12.3 GB/s"},
  };
  for (const auto& r : rows) EXPECT_EQ(rateText(r.bytesPerSecond), r.expected) << r.bytesPerSecond;
}

TEST(NumberTexts, RoundedPercent) {
  struct Row {
    double fraction;
    const char* expected;
  };
  // Negative fractions keep their sign (-0.125 gives -13%), but -0.004 rounds to zero and reads
  // "0%", not "-0%". NaN reads 0%.
  const Row rows[] = {
      {0.125, "13%"}, {0.145, "15%"}, {0.994, "99%"}, {0.995, "100%"}, {0, "0%"},
      {1, "100%"},    {-0.004, "0%"}, {-0.125, "-13%"}, {std::nan(""), "0%"},
  };
  for (const auto& r : rows) EXPECT_EQ(roundedPercent(r.fraction), r.expected) << r.fraction;
}

TEST(NumberTexts, VerifiedByKind) {
  struct Row {
    const char* name;
    std::map<AssetKind, std::int64_t> counts;
    const TextLocale& locale;
    std::optional<std::string> expected;
  };
  // Kinds come out in a fixed order whatever the input order, each in singular or plural by its
  // count. Zero and negative counts are dropped, and if none remain the result is nullopt.
  const Row rows[] = {
      {"all three kinds", {{AssetKind::livePhoto, 1}, {AssetKind::video, 37}, {AssetKind::photo, 1204}}, en,
       "1,204 photos \u00B7 37 videos \u00B7 1 Live Photo verified"},
      {"singulars", {{AssetKind::photo, 1}, {AssetKind::video, 1}}, en, "1 photo \u00B7 1 video verified"},
      {"plural Live Photos in German grouping", {{AssetKind::livePhoto, 2500}}, de, "2.500 Live Photos verified"},
      {"zero and negative counts are left out", {{AssetKind::photo, 0}, {AssetKind::video, -3}}, en, std::nullopt},
      {"nothing", {}, en, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(verifiedByKindText(r.counts, r.locale), r.expected) << r.name;
}

TEST(GreetingAndFooter, Texts) {
  struct Row {
    const char* name;
    const char* fullName;
    const char* expected;
  };
  // The greeting uses the first space-separated word, skipping extra spaces, or a fallback word
  // when there is none; accented letters stay whole.
  const Row rows[] = {
      {"first word", "Anna Berg", "Hi Anna \U0001F44B"},
      {"leading spaces and two spaces between words", "   Anna  Berg", "Hi Anna \U0001F44B"},
      {"one word", "Anna", "Hi Anna \U0001F44B"},
      {"empty", "", "Hi there \U0001F44B"},
      {"only spaces", "    ", "Hi there \U0001F44B"},
      {"non-ASCII names stay whole", "Jos\u00E9 Mar\u00EDa", "Hi Jos\u00E9 \U0001F44B"},
  };
  for (const auto& r : rows) EXPECT_EQ(greetingText(r.fullName), r.expected) << r.name;

  // The footer joins a login part and a cadence part with a middle dot.
  EXPECT_EQ(footerText(true, Cadence::hourly), "Opens at login \u00B7 syncs every hour");
  EXPECT_EQ(footerText(false, Cadence::daily), "Doesn't open at login \u00B7 syncs nightly");
  EXPECT_EQ(footerText(true, Cadence::manual), "Opens at login \u00B7 syncs when you ask");
}

// ---------------------------------------------------------------------------

TEST(FirstRunSteps, Cases) {
  using A = PhotoAuthorization;
  using St = StepStatus;
  using Id = FirstRunStepID;
  const std::optional<std::string> none;
  const FirstRunStep signInTodo{Id::signIn, "Sign in to Synology", "Your usual login (kept in your Keychain)",
                                St::todo, none};
  const FirstRunStep signInCurrent{Id::signIn, "Sign in to Synology", "Your usual login (kept in your Keychain)",
                                   St::current, "Sign in"};
  const FirstRunStep signedIn{Id::signIn, "Sign in to Synology", "Signed in as anna", St::done, none};
  const std::string startSubtitle = "Runs in the background. Close this window anytime.";
  const FirstRunStep startTodo{Id::start, "Start copying", startSubtitle, St::todo, none};
  const FirstRunStep startCurrent{Id::start, "Start copying", startSubtitle, St::current, "Start"};
  const FirstRunStep startDone{Id::start, "Start copying", startSubtitle, St::done, none};
  const std::string chooseFolder = "Choose folder\u2026";

  struct Row {
    const char* name;
    FirstRunInputs in;
    std::vector<FirstRunStep> expected;
  };
  // Inputs are in field order: authorization, library count, signed-in flag, NAS user name,
  // started flag, folder, locale. The photos step stays current until access is authorized, then
  // sign-in becomes current, then start. Sign-in counts as done only with a non-empty user name.
  // Denied access blocks the photos step even after starting and offers the folder action again. A
  // known library count is added to the subtitle, grouped per locale.
  const Row rows[] = {
      {"nothing chosen yet",
       {A::notDetermined, std::nullopt, false, std::nullopt, false, std::nullopt, en},
       {{Id::photos, "Photos access", "So Kelvane can copy your library", St::current, chooseFolder}, signInTodo,
        startTodo}},
      {"limited access, not signed in",
       {A::limited, std::nullopt, false, std::nullopt, false, std::nullopt, en},
       {{Id::photos, "Photos access", "Please allow access to all of your photos so none get left out", St::current,
         chooseFolder},
        signInTodo, startTodo}},
      {"folder chosen, not signed in",
       {A::authorized, 12345, false, std::nullopt, false, "~/Pictures", en},
       {{Id::photos, "Photos access", "~/Pictures \u00B7 12,345 items", St::done, none}, signInCurrent, startTodo}},
      {"signed in without a known NAS user name is not signed in",
       {A::authorized, std::nullopt, true, std::nullopt, false, "~/Pictures", en},
       {{Id::photos, "Photos access", "~/Pictures", St::done, none}, signInCurrent, startTodo}},
      {"an empty NAS user name is not known",
       {A::authorized, std::nullopt, true, "", false, "~/Pictures", en},
       {{Id::photos, "Photos access", "~/Pictures", St::done, none}, signInCurrent, startTodo}},
      {"authorized and signed in, not started",
       {A::authorized, 12345, true, "anna", false, "~/Pictures", de},
       {{Id::photos, "Photos access", "~/Pictures \u00B7 12.345 items", St::done, none}, signedIn, startCurrent}},
      {"no folder known keeps the plain wording",
       {A::authorized, 3, true, "anna", false, std::nullopt, en},
       {{Id::photos, "Photos access", "Allowed \u00B7 3 items", St::done, none}, signedIn, startCurrent}},
      {"started",
       {A::authorized, std::nullopt, true, "anna", true, "/srv/photos", en},
       {{Id::photos, "Photos access", "/srv/photos", St::done, none}, signedIn, startDone}},
      {"folder unreadable after starting blocks the photos step",
       {A::denied, 12345, true, "anna", true, "/srv/photos", en},
       {{Id::photos, "Photos access", "Kelvane can't read /srv/photos.", St::blocked, chooseFolder}, signedIn,
        startDone}},
      {"denied with no folder known",
       {A::denied, std::nullopt, false, std::nullopt, false, std::nullopt, en},
       {{Id::photos, "Photos access", "Kelvane can't read your photo folder.", St::blocked, chooseFolder}, signInTodo,
        startTodo}},
      {"signed in but not authorized: start waits",
       {A::notDetermined, std::nullopt, true, "anna", false, std::nullopt, en},
       {{Id::photos, "Photos access", "So Kelvane can copy your library", St::current, chooseFolder}, signedIn,
        startTodo}},
  };
  // Each row's three steps are compared whole, subtitles and actions included.
  for (const auto& r : rows) EXPECT_EQ(makeFirstRunSteps(r.in), r.expected) << r.name;
}

}  // namespace
}  // namespace kv
