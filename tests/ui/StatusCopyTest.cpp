// The status texts: situation messages and actions, the user-facing error,
// the main card, the menu status, the connection pill, the retry and
// schedule lines.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "archive/ZovarIviduvaError.h"
#include "tests/ui/PrintCopy.h"
#include "ui/StatusCopy.h"

namespace kv {
namespace {

using namespace std::chrono;
using S = CoordinatorState;

// en groups thousands with commas and de with periods, as the rows below expect (1,234 against
// 1.234). Weekday names follow the locale too, while the clock time stays in 12-hour form in both.
const TextLocale en("en_US");
const TextLocale de("de_DE");
// Used to check that an infinite estimate is dropped rather than written as a count.
const double inf = std::numeric_limits<double>::infinity();

// Builds an instant from UTC fields. Hours are added as a signed duration to the day, so an hour
// of -1 lands on the previous day, which the Berlin helpers below rely on.
Date utc(int y, unsigned mo, unsigned d, int h, int mi = 0) {
  return Date(sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi));
}

// Pending, failed and byte counts default to zero, so totals(n, n) is a library whose every asset
// is verified with nothing pending or failed. The card rows show that this alone is not enough for
// completeness.
ArchiveTotals totals(std::int64_t assets, std::int64_t verified, std::int64_t pending = 0, std::int64_t failed = 0,
                     std::int64_t bytes = 0) {
  ArchiveTotals t;
  t.assets = assets;
  t.assetsFullyVerified = verified;
  t.resourcesPending = pending;
  t.resourcesFailed = failed;
  t.bytesVerified = bytes;
  return t;
}

// Progress in the copying phase with an optional estimate in seconds; the MenuStatus rows show an
// estimate only in this phase.
ArchiveProgress copying(std::optional<double> eta) {
  ArchiveProgress p;
  p.phase = ArchivePhase::copying;
  p.etaSeconds = eta;
  return p;
}

// Progress in the enumerating phase; its optional figures decide between the "Checking what's new"
// and "Looking through your photos" sublines.
ArchiveProgress enumerating(std::optional<ArchiveProgress::Enumeration> e) {
  ArchiveProgress p;
  p.phase = ArchivePhase::enumerating;
  p.enumeration = e;
  return p;
}

// Progress with only a phase set, for phases whose text needs no figures.
ArchiveProgress inPhase(ArchivePhase phase) {
  ArchiveProgress p;
  p.phase = phase;
  return p;
}

// Starts from an English locale and authorized Photos access. Every other StatusInputs field stays
// at its default unless a row changes it through with.
StatusInputs inputs(CoordinatorState state, ArchiveTotals t,
                    PhotoAuthorization authorization = PhotoAuthorization::authorized) {
  StatusInputs in;
  in.state = state;
  in.totals = t;
  in.authorization = authorization;
  in.locale = en;
  return in;
}

// Takes the inputs by value, lets the lambda change the copy and returns it, so a single row can
// adjust one field inside the table's initializer.
template <class F>
StatusInputs with(StatusInputs in, F change) {
  change(in);
  return in;
}

// ---------------------------------------------------------------------------

TEST(SituationMessage, EverySituationAndQuantity) {
  // locale is a reference; it binds to the file-scope en and de constants, which outlive the
  // table.
  struct Row {
    Situation situation;
    std::optional<std::int64_t> quantity;
    const TextLocale& locale;
    const char* expected;
  };
  // The quantity counts only for shareFull, as gigabytes needed, and for verifyMismatch, as a
  // count whose singular form appears only at 1 (0 is plural). The nasUnreachable row with 7 shows
  // that other situations ignore it. The German shareFull row keeps 1234 ungrouped while the
  // German count is grouped.
  const Row rows[] = {
      {Situation::photosAccessMissing, std::nullopt, en, "Kelvane needs access to your Photos."},
      {Situation::notSignedIn, std::nullopt, en, "Please sign in again to reach the Synology."},
      {Situation::configUnavailable, std::nullopt, en, "Can't check in with Vossel's server \u2014 I'll keep trying."},
      {Situation::nasUnreachable, std::nullopt, en, "Can't reach the Synology \u2014 is it turned on? I'll keep trying."},
      {Situation::nasLoginRejected, std::nullopt, en, "The Synology didn't accept your login."},
      {Situation::shareFull, std::nullopt, en, "The Synology is out of space."},
      {Situation::shareFull, 1234, de, "The Synology is out of space (1234 GB needed)."},  // written plainly
      {Situation::icloudDownloadFailing, std::nullopt, en,
       "Some photos couldn't be downloaded from iCloud yet \u2014 I'll retry."},
      {Situation::verifyMismatch, std::nullopt, en, "Some photos need attention."},
      {Situation::verifyMismatch, 1, en, "1 photo needs attention."},
      {Situation::verifyMismatch, 0, en, "0 photos need attention."},
      {Situation::verifyMismatch, 1234, en, "1,234 photos need attention."},
      {Situation::verifyMismatch, 1234, de, "1.234 photos need attention."},
      {Situation::nasUnreachable, 7, en, "Can't reach the Synology \u2014 is it turned on? I'll keep trying."},
  };
  // An absent quantity prints as -1 in the failure message.
  for (const auto& r : rows) {
    EXPECT_EQ(situationMessage(r.situation, r.quantity, r.locale), r.expected)
        << storedString(r.situation) << " " << r.quantity.value_or(-1);
  }
}

// replacingNASLabel swaps each case-sensitive "Synology" in the message for the label. The last
// row expects a single pass over the original text, so a label that itself contains the name is
// inserted once and not replaced again.
TEST(SituationMessage, NASLabelReplacement) {
  struct Row {
    const char* name;
    std::string message;
    const char* label;
    const char* expected;
  };
  // A label that differs only by case is still inserted as given. An empty label removes the name
  // and leaves the article and spaces around it.
  const Row rows[] = {
      {"another label replaces the name", "Can't reach the Synology \u2014 is it turned on? I'll keep trying.", "Office",
       "Can't reach the Office \u2014 is it turned on? I'll keep trying."},
      {"every occurrence", "Synology, Synology", "NAS", "NAS, NAS"},
      {"the label Synology leaves the text alone", "The Synology is out of space.", "Synology",
       "The Synology is out of space."},
      {"only the exact case is a match", "the synology and the Synology", "Office", "the synology and the Office"},
      {"a label in another case still replaces", "The Synology is out of space.", "synology",
       "The synology is out of space."},
      {"an empty label", "to the Synology.", "", "to the ."},
      {"a label containing the name does not loop", "Synology", "Synology Office", "Synology Office"},
  };
  for (const auto& r : rows) EXPECT_EQ(replacingNASLabel(r.message, r.label), r.expected) << r.name;
}

// Four situations map to one button each; the remaining four give no action.
TEST(UserActionFor, OneActionOrNone) {
  using K = UserAction::Kind;
  EXPECT_EQ(userAction(Situation::photosAccessMissing), (UserAction{"Open System Settings", K::openSystemSettings}));
  EXPECT_EQ(userAction(Situation::notSignedIn), (UserAction{"Sign in", K::signIn}));
  EXPECT_EQ(userAction(Situation::nasLoginRejected), (UserAction{"Update login", K::updateLogin}));
  EXPECT_EQ(userAction(Situation::verifyMismatch), (UserAction{"Show details", K::showDetails}));
  for (auto s : {Situation::configUnavailable, Situation::nasUnreachable, Situation::shareFull,
                 Situation::icloudDownloadFailing}) {
    EXPECT_EQ(userAction(s), std::nullopt) << storedString(s);
  }
}

// ---------------------------------------------------------------------------

std::exception_ptr thrown(auto error) { return std::make_exception_ptr(error); }

// Rethrows the engine error so that std::throw_with_nested, called inside its catch, wraps it in a
// runtime_error. The outer catch turns that composite into an exception_ptr, so fromError has to
// look inside the nesting to find the engine error.
std::exception_ptr nestedInRuntimeError(const ZovarIviduvaError& inner) {
  try {
    try {
      throw inner;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("sync failed"));
    }
  } catch (...) {
    return std::current_exception();
  }
}

// fromError maps a stored exception to an optional KelvaneError. A KelvaneError passes through
// unchanged, and engine errors get a situation and sometimes a quantity. Anything else, including
// a thrown int and a null pointer, gives none.
TEST(FromError, SituationDetailAndQuantity) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    std::optional<KelvaneError> expected;
  };
  // The fourth argument is a user text override; the first row checks that it survives the round
  // trip.
  const KelvaneError own(Situation::nasLoginRejected, "rejected", std::nullopt, "Try another login.");
  // Bytes become whole gigabytes of 10^9, rounded up: 1,000,000,001 gives 2, exactly 1,000,000,000
  // gives 1, and 1 byte gives 1. For the largest int64, 9,223,372,036,854,775,807, the expected
  // 9,223,372,037 requires rounding that never exceeds int64, which (bytes + 999,999,999) / 10^9
  // would.
  const auto engineShareFull = ZovarIviduvaError::shareFull(1'000'000'001);
  // Expected values reuse each engine error's own detail(), so only the destinationUnavailable row
  // fixes the engine's wording. That error maps to nasUnreachable with no quantity.
  const Row rows[] = {
      {"a KelvaneError is returned unchanged", thrown(own), own},
      {"share full: gigabytes rounded up", thrown(engineShareFull),
       KelvaneError(Situation::shareFull, engineShareFull.detail(), 2)},
      {"share full: exactly one gigabyte", thrown(ZovarIviduvaError::shareFull(1'000'000'000)),
       KelvaneError(Situation::shareFull, ZovarIviduvaError::shareFull(1'000'000'000).detail(), 1)},
      {"share full: one byte needs one gigabyte", thrown(ZovarIviduvaError::shareFull(1)),
       KelvaneError(Situation::shareFull, ZovarIviduvaError::shareFull(1).detail(), 1)},
      {"share full: the largest count does not overflow",
       thrown(ZovarIviduvaError::shareFull(std::numeric_limits<std::int64_t>::max())),
       KelvaneError(Situation::shareFull,
                    ZovarIviduvaError::shareFull(std::numeric_limits<std::int64_t>::max()).detail(),
                    9'223'372'037)},
      {"verify mismatch: the count", thrown(ZovarIviduvaError::verifyMismatch(3)),
       KelvaneError(Situation::verifyMismatch, ZovarIviduvaError::verifyMismatch(3).detail(), 3)},
      {"other engine errors carry no quantity", thrown(ZovarIviduvaError::destinationUnavailable("gone")),
       KelvaneError(Situation::nasUnreachable, "Destination unavailable: gone")},
      {"found inside a nested error", nestedInRuntimeError(ZovarIviduvaError::verifyMismatch(4)),
       KelvaneError(Situation::verifyMismatch, ZovarIviduvaError::verifyMismatch(4).detail(), 4)},
      {"an error without a situation gives none", thrown(std::runtime_error("boom")), std::nullopt},
      {"a thrown non-exception gives none", thrown(42), std::nullopt},
      {"no error gives none", nullptr, std::nullopt},
  };
  // On failure the detail of what came back is printed, or none.
  for (const auto& r : rows) {
    const auto got = fromError(r.error);
    EXPECT_EQ(got, r.expected) << r.name << ": " << (got ? got->detail() : "none");
  }
}

// what() gives the user sentence built from situation and quantity. When a user text override is
// set, userText returns the override instead.
TEST(FromError, MessageOfTheEnginesShareFullError) {
  const auto error = fromError(ZovarIviduvaError::shareFull(1'000'000'001));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->quantity(), 2);
  EXPECT_STREQ(error->what(), "The Synology is out of space (2 GB needed).");
  EXPECT_EQ(KelvaneError(Situation::shareFull, "", 2, "Override").userText(), "Override");
}

// The token after "Bearer" must not remain in the detail, whether the error came from the engine
// or was made by hand. The hand-made case expects a fixed replacement text.
TEST(FromError, DetailIsRedacted) {
  const auto error = fromError(ZovarIviduvaError::downloadFailed(AssetID{"A/L0/001"}, "Authorization: Bearer abc.def"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->situation(), Situation::icloudDownloadFailing);
  EXPECT_EQ(error->detail().find("abc.def"), std::string::npos) << error->detail();
  // Also a KelvaneError made by hand never keeps a token.
  EXPECT_EQ(KelvaneError(Situation::nasUnreachable, "Bearer secret-token").detail(), "Bearer \u2026redacted");
}

// A limited or denied Photos authorization outranks any waiting state. Otherwise a waiting state's
// situation is the attention, and notDetermined access, running and paused give none.
TEST(AttentionSituation, AccessFirstThenWaiting) {
  // t is a timed retry instant; awaitingUserDate marks a wait that only the user ends.
  const Date t = utc(2024, 3, 5, 15);
  using A = PhotoAuthorization;
  struct Row {
    const char* name;
    A authorization;
    CoordinatorState state;
    std::optional<Situation> expected;
  };
  const Row rows[] = {
      {"limited access", A::limited, S::idle(), Situation::photosAccessMissing},
      {"denied access wins over waiting", A::denied, S::waiting(Situation::shareFull, t),
       Situation::photosAccessMissing},
      {"waiting on a situation", A::authorized, S::waiting(Situation::nasLoginRejected, awaitingUserDate),
       Situation::nasLoginRejected},
      {"not determined is no attention", A::notDetermined, S::idle(), std::nullopt},
      {"running", A::authorized, S::running(RunTrigger::manual), std::nullopt},
      {"paused", A::authorized, S::paused(PauseReason::user), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(attentionSituation(r.authorization, r.state), r.expected) << r.name;
}

// ---------------------------------------------------------------------------

TEST(Card, Table) {
  // The card is complete only when idle or paused by the user, with authorized access, every asset
  // verified and nothing pending. The limited, notDetermined, pending and running rows each break
  // one of these conditions.
  const Date t = utc(2024, 3, 5, 15);
  using A = PhotoAuthorization;
  using P = PrimaryAction;
  // CardCopy's fields in order: headline, subline, fraction, primary action, complete flag,
  // attention flag.
  struct Row {
    const char* name;
    StatusInputs in;
    CardCopy expected;
  };
  // The fraction is verified over assets, held to [0, 1]: 9 of 5 gives 1 while the headline keeps
  // "9 of 5". Negative counts read as zero and give the empty-library text. Bytes use decimal
  // units: 1,234,567,890 is 1.23 GB, 1500 rounds to 2 kB, and 1000 is 1 kB.
  const Row rows[] = {
      {"one asset not yet verified is singular", inputs(S::idle(), totals(1, 0)),
       {"0 of 1 photo copied", "Waiting for the next sync", 0, P::syncNow, false, false}},
      {"complete while idle", inputs(S::idle(t), totals(1234, 1234, 0, 0, 1'234'567'890)),
       {"All 1,234 photos are on your Synology",
        "Every original verified \u00B7 1.23 GB \u00B7 Watching for new photos", 1, P::syncNow, true, false}},
      {"complete while the user paused keeps resume", inputs(S::paused(PauseReason::user), totals(3, 3, 0, 0, 1500)),
       {"All 3 photos are on your Synology", "Every original verified \u00B7 2 kB \u00B7 Watching for new photos", 1,
        P::resume, true, false}},
      {"a complete library of one photo is singular", inputs(S::idle(), totals(1, 1, 0, 0, 1000)),
       {"All 1 photo is on your Synology", "Every original verified \u00B7 1 kB \u00B7 Watching for new photos", 1,
        P::syncNow, true, false}},
      {"limited access is never complete", inputs(S::idle(), totals(5, 5), A::limited),
       {"5 of 5 photos copied", "Kelvane needs access to your Photos.", 1, P::syncNow, false, true}},
      {"not yet authorized is not complete", inputs(S::idle(), totals(5, 5), A::notDetermined),
       {"5 of 5 photos copied", "Waiting for the next sync", 1, P::syncNow, false, false}},
      {"denied access while running still pauses", inputs(S::running(RunTrigger::manual), totals(4, 1), A::denied),
       {"1 of 4 photos copied", "Kelvane needs access to your Photos.", 0.25, P::pause, false, true}},
      {"files still pending are not complete", inputs(S::idle(), totals(5, 5, 1)),
       {"5 of 5 photos copied", "Waiting for the next sync", 1, P::syncNow, false, false}},
      {"complete while running is not complete", inputs(S::running(RunTrigger::schedule), totals(5, 5)),
       {"5 of 5 photos copied", "Looking for new photos", 1, P::pause, false, false}},
      {"paused by the user", inputs(S::paused(PauseReason::user), totals(10, 4)),
       {"4 of 10 photos copied", "Paused \u00B7 Resume whenever you like", 0.4, P::resume, false, false}},
      {"paused for low power", inputs(S::paused(PauseReason::lowPower), totals(10, 4)),
       {"4 of 10 photos copied", "Paused while Low Power Mode is on", 0.4, P::syncNow, false, false}},
      {"paused while asleep", inputs(S::paused(PauseReason::systemSleep), totals(10, 4)),
       {"4 of 10 photos copied", "Paused while your Mac sleeps", 0.4, P::syncNow, false, false}},
      {"waiting with another NAS label",
       with(inputs(S::waiting(Situation::nasUnreachable, t), totals(10, 4)), [](auto& in) { in.nasLabel = "Office"; }),
       {"4 of 10 photos copied", "Can't reach the Office \u2014 is it turned on? I'll keep trying.", 0.4, P::syncNow,
        false, true}},
      {"waiting on a full share with the quantity",
       with(inputs(S::waiting(Situation::shareFull, awaitingUserDate), totals(10, 4)), [](auto& in) { in.quantity = 2; }),
       {"4 of 10 photos copied", "The Synology is out of space (2 GB needed).", 0.4, P::syncNow, false, true}},
      {"the last error's quantity whatever the situation",
       with(inputs(S::waiting(Situation::verifyMismatch, awaitingUserDate), totals(10, 4)),
            [](auto& in) { in.quantity = 1; }),
       {"4 of 10 photos copied", "1 photo needs attention.", 0.4, P::syncNow, false, true}},
      {"verifying", inputs(S::running(RunTrigger::verify), totals(10, 10)),
       {"10 of 10 photos copied", "Double-checking the copies", 1, P::pause, false, false}},
      {"copying with a time left",
       with(inputs(S::running(RunTrigger::manual), totals(10, 4)), [](auto& in) { in.progress = copying(600); }),
       {"4 of 10 photos copied", "Copying originals to your Synology \u00B7 about 10 minutes left", 0.4, P::pause,
        false, false}},
      {"one file needs attention", inputs(S::idle(), totals(10, 9, 0, 1)),
       {"9 of 10 photos copied", "1 photo needs attention.", 0.9, P::syncNow, false, true}},
      {"many files need attention, grouped", inputs(S::idle(), totals(12345, 9, 0, 1234)),
       {"9 of 12,345 photos copied", "1,234 photos need attention.", 9.0 / 12345, P::syncNow, false, true}},
      {"German grouping everywhere on the card",
       with(inputs(S::idle(), totals(12345, 1234, 0, 2345)), [](auto& in) { in.locale = de; }),
       {"1.234 of 12.345 photos copied", "2.345 photos need attention.", 1234.0 / 12345, P::syncNow, false, true}},
      {"an empty library", inputs(S::idle(), totals(0, 0)),
       {"Getting ready to copy your photos", "Waiting for the next sync", 0, P::syncNow, false, false}},
      {"negative counts read as an empty library", inputs(S::idle(), totals(-5, -7, -1, -2)),
       {"Getting ready to copy your photos", "Waiting for the next sync", 0, P::syncNow, false, false}},
      {"more verified than present is at most 1", inputs(S::running(RunTrigger::change), totals(5, 9)),
       {"9 of 5 photos copied", "Looking for new photos", 1, P::pause, false, false}},
  };
  // The primary action is pause while running, resume only for a user pause, and sync now
  // otherwise, including low-power and sleep pauses. The subline prefers an access message, then a
  // waiting or failed-file message, over the state's own text, as the denied-while-running and
  // failed-file rows show.
  for (const auto& r : rows) EXPECT_EQ(makeCard(r.in), r.expected) << r.name;
}

// Gives the subline while a run is going, chosen by progress phase; the NAS label is passed as
// "Synology".
TEST(RunningSubline, ByPhase) {
  using E = ArchiveProgress::Enumeration;
  struct Row {
    const char* name;
    std::optional<ArchiveProgress> progress;
    const TextLocale& locale;
    const char* expected;
  };
  // Enumeration figures are, by position, photos found, checked so far and to check. A nonzero
  // total to check gives checked of total; otherwise the found count is shown. An estimate that is
  // absent, NaN or infinite leaves only the copying label.
  const Row rows[] = {
      {"no progress yet", std::nullopt, en, "Looking for new photos"},
      {"idle phase", inPhase(ArchivePhase::idle), en, "Looking for new photos"},
      {"enumerating without figures", enumerating(std::nullopt), en, "Looking for new photos"},
      {"checking what is new", enumerating(E{5000, 1234, 4321}), en, "Checking what's new \u00B7 1,234 of 4,321"},
      {"checking in German", enumerating(E{5000, 1234, 4321}), de, "Checking what's new \u00B7 1.234 of 4.321"},
      {"nothing to check counts what was found", enumerating(E{12345, 0, 0}), en,
       "Looking through your photos \u00B7 12,345 found"},
      {"only found", enumerating(E{7, std::nullopt, std::nullopt}), en, "Looking through your photos \u00B7 7 found"},
      {"metadata", inPhase(ArchivePhase::fetchingMetadata), en, "Reading captions and keywords from Photos"},
      {"copying without an estimate", copying(std::nullopt), en, "Copying originals to your Synology"},
      {"copying with an estimate", copying(5400), en, "Copying originals to your Synology \u00B7 about 2 hours left"},
      {"a NaN estimate ends after the label", copying(std::nan("")), en, "Copying originals to your Synology"},
      {"an infinite estimate ends after the label", copying(inf), en, "Copying originals to your Synology"},
      {"verifying", inPhase(ArchivePhase::verifying), en, "Double-checking the copies"},
  };
  for (const auto& r : rows) EXPECT_EQ(runningSubline(r.progress, "Synology", r.locale), r.expected) << r.name;
}

// Below 90 s the text reads "about a minute"; up to 3300 s it counts minutes, then says "an hour"
// until 5400 s, then counts hours until 172,800 s, then days. The unit is picked from the raw
// seconds and the count rounds halves away from zero, so 150 s reads 3 minutes and 172,799 s
// (47.9997 h) reads 48 hours. Zero, negative, infinite, NaN and absent input give none.
TEST(TimeLeft, EveryThreshold) {
  struct Row {
    std::optional<double> seconds;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {89, "about a minute left"},
      {0.001, "about a minute left"},
      {90, "about 2 minutes left"},
      {149, "about 2 minutes left"},
      {150, "about 3 minutes left"},  // 2.5 minutes: halves away from zero
      {3299, "about 55 minutes left"},
      {3300, "about an hour left"},
      {5399, "about an hour left"},
      {5400, "about 2 hours left"},
      {9000, "about 3 hours left"},  // 2.5 hours
      {172799, "about 48 hours left"},
      {172800, "about 2 days left"},
      {216000, "about 3 days left"},  // 2.5 days
      {0, std::nullopt},
      {-5, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Absent seconds print as -1 in failure messages.
  for (const auto& r : rows) EXPECT_EQ(timeLeftText(r.seconds), r.expected) << r.seconds.value_or(-1);

  // Far beyond 64 bits: still a count of days, written out.
  const auto far = timeLeftText(1e30);
  // 1e30 s is about 1.157e25 days, a 26-digit count beyond the 19 digits of int64. The checks
  // expect its leading digits and exactly 26 digits, with no group separators.
  ASSERT_TRUE(far);
  EXPECT_EQ(far->rfind("about 115740740740740", 0), 0u) << *far;
  EXPECT_EQ(far->size(), std::string("about  days left").size() + 26) << *far;
}

// The percent is rounded down: 2 of 3 gives 66, and 999 of 1000 stays at 99. The 29 of 100 row
// checks that the percent is not the floor of the binary product 0.29 × 100, which falls just
// below 29.
TEST(MenuStatus, Table) {
  const Date t = utc(2024, 3, 5, 15);
  struct Row {
    const char* name;
    StatusInputs in;
    MenuStatus expected;
  };
  // Complete gives the all-photos title and no percent. Paused reads "Paused" with the card's
  // subline. An unreachable NAS wait names the label; any other wait reads "Needs attention". Idle
  // shows counts, or "Ready" with no assets. Running shows "Double-checking the copies" for verify
  // and "Copying to" the label otherwise, with counts as detail.
  const Row rows[] = {
      {"999 of 1000 is 99%, never 100% before complete", inputs(S::idle(), totals(1000, 999)),
       {"999 of 1,000 copied", "Waiting for the next sync", 0.999, "99%"}},
      {"29 of 100 is 29% (not 28 from 0.29 × 100 in binary)", inputs(S::idle(), totals(100, 29)),
       {"29 of 100 copied", "Waiting for the next sync", 0.29, "29%"}},
      {"57 of 100 is 57%", inputs(S::idle(), totals(100, 57)),
       {"57 of 100 copied", "Waiting for the next sync", 0.57, "57%"}},
      {"two thirds round down", inputs(S::idle(), totals(3, 2)),
       {"2 of 3 copied", "Waiting for the next sync", 2.0 / 3, "66%"}},
      {"complete: no percent", inputs(S::idle(), totals(10, 10)),
       {"All photos are on your Synology", "Every original verified", 1, std::nullopt}},
      {"complete while paused", inputs(S::paused(PauseReason::user), totals(10, 10)),
       {"All photos are on your Synology", "Every original verified", 1, std::nullopt}},
      {"paused shows the card's subline", inputs(S::paused(PauseReason::lowPower), totals(10, 5)),
       {"Paused", "Paused while Low Power Mode is on", 0.5, "50%"}},
      {"waiting for the NAS", inputs(S::waiting(Situation::nasUnreachable, t), totals(10, 5)),
       {"Waiting for the Synology\u2026", "Can't reach the Synology \u2014 is it turned on? I'll keep trying.", 0.5,
        "50%"}},
      {"waiting for another NAS label",
       with(inputs(S::waiting(Situation::nasUnreachable, t), totals(10, 5)), [](auto& in) { in.nasLabel = "Office"; }),
       {"Waiting for the Office\u2026", "Can't reach the Office \u2014 is it turned on? I'll keep trying.", 0.5,
        "50%"}},
      {"another situation needs attention",
       with(inputs(S::waiting(Situation::nasLoginRejected, awaitingUserDate), totals(10, 5)),
            [](auto& in) { in.nasLabel = "Office"; }),
       {"Needs attention", "The Office didn't accept your login.", 0.5, "50%"}},
      {"idle with photos", inputs(S::idle(), totals(12345, 5)),
       {"5 of 12,345 copied", "Waiting for the next sync", 5.0 / 12345, "0%"}},
      {"idle without photos", inputs(S::idle(), totals(0, 0)), {"Ready", "Waiting for the next sync", 0, "0%"}},
      {"verifying", inputs(S::running(RunTrigger::verify), totals(10, 5)),
       {"Double-checking the copies", "5 of 10", 0.5, "50%"}},
      {"copying with the time left",
       with(inputs(S::running(RunTrigger::manual), totals(10, 5)), [](auto& in) { in.progress = copying(120); }),
       {"Copying to Synology", "5 of 10 \u00B7 about 2 minutes left", 0.5, "50%"}},
      {"an estimate outside the copying phase is not shown",
       with(inputs(S::running(RunTrigger::manual), totals(10, 5)),
            [](auto& in) {
              // An estimate is set on an enumerating progress to check that the detail leaves it
              // out outside the copying phase.
              in.progress = enumerating(std::nullopt);
              in.progress->etaSeconds = 120;
            }),
       {"Copying to Synology", "5 of 10", 0.5, "50%"}},
      {"no progress yet", inputs(S::running(RunTrigger::schedule), totals(10, 5)),
       {"Copying to Synology", "5 of 10", 0.5, "50%"}},
      {"German counts", with(inputs(S::idle(), totals(12345, 1234)), [](auto& in) { in.locale = de; }),
       {"1.234 of 12.345 copied", "Waiting for the next sync", 1234.0 / 12345, "9%"}},
      {"more verified than present is 100%", inputs(S::running(RunTrigger::change), totals(5, 9)),
       {"Copying to Synology", "9 of 5", 1, "100%"}},
      {"the largest counts do not overflow",
       inputs(S::idle(), totals(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 1)),
       {"9,223,372,036,854,775,806 of 9,223,372,036,854,775,807 copied", "Waiting for the next sync", 1, "99%"}},
  };
  // In the largest-count row, max − 1 of max reads 99% with no overflow, although its double
  // fraction rounds to 1. So the percent cannot come from that fraction.
  for (const auto& r : rows) EXPECT_EQ(makeMenuStatus(r.in), r.expected) << r.name;
}

// ---------------------------------------------------------------------------

TEST(Connection, PillForEachState) {
  const Date t = utc(2024, 3, 5, 15);
  // complete keeps RunSummary's default outcome; only the other three set one.
  RunSummary complete, partial, cancelled, failed;
  partial.outcome = RunOutcome::partial;
  cancelled.outcome = RunOutcome::cancelled;
  failed.outcome = RunOutcome::failed;
  using P = ConnectionPill;
  using Ph = ArchivePhase;
  struct Row {
    const char* name;
    CoordinatorState state;
    std::optional<ArchivePhase> phase;
    std::optional<RunSummary> last;
    ConnectionPill expected;
  };
  // Paused wins over any phase or last run. An unreachable NAS wait is offline, while sign-in,
  // login and configuration waits carry their situation. A full share or failing iCloud downloads
  // count as connected because the NAS link worked. A run is connecting until the metadata phase,
  // then connected. Idle is connected after a complete or partial run, and not connected with no
  // run or after a cancelled or failed one.
  const Row rows[] = {
      {"paused", S::paused(PauseReason::systemSleep), Ph::copying, complete, P::paused()},
      {"NAS unreachable is offline", S::waiting(Situation::nasUnreachable, t), std::nullopt, std::nullopt,
       P::offline()},
      {"not signed in waits", S::waiting(Situation::notSignedIn, awaitingUserDate), std::nullopt, std::nullopt,
       P::waiting(Situation::notSignedIn)},
      {"configuration waits", S::waiting(Situation::configUnavailable, t), std::nullopt, std::nullopt,
       P::waiting(Situation::configUnavailable)},
      {"login rejected waits", S::waiting(Situation::nasLoginRejected, awaitingUserDate), std::nullopt, std::nullopt,
       P::waiting(Situation::nasLoginRejected)},
      {"share full: the link worked", S::waiting(Situation::shareFull, awaitingUserDate), std::nullopt, std::nullopt,
       P::connected()},
      {"iCloud: the link worked", S::waiting(Situation::icloudDownloadFailing, t), std::nullopt, std::nullopt,
       P::connected()},
      {"running, no progress yet", S::running(RunTrigger::manual), std::nullopt, std::nullopt, P::connecting()},
      {"running, idle phase", S::running(RunTrigger::manual), Ph::idle, std::nullopt, P::connecting()},
      {"running, enumerating", S::running(RunTrigger::manual), Ph::enumerating, std::nullopt, P::connecting()},
      {"running, metadata", S::running(RunTrigger::manual), Ph::fetchingMetadata, std::nullopt, P::connected()},
      {"running, copying", S::running(RunTrigger::manual), Ph::copying, std::nullopt, P::connected()},
      {"running, verifying", S::running(RunTrigger::verify), Ph::verifying, std::nullopt, P::connected()},
      {"idle, never synced", S::idle(), std::nullopt, std::nullopt, P::notConnected()},
      {"idle after a complete run", S::idle(t), std::nullopt, complete, P::connected()},
      {"idle after a partial run", S::idle(t), std::nullopt, partial, P::connected()},
      {"idle after a cancelled run", S::idle(t), std::nullopt, cancelled, P::notConnected()},
      {"idle after a failed run", S::idle(t), std::nullopt, failed, P::notConnected()},
  };
  for (const auto& r : rows) EXPECT_EQ(deriveConnection(r.state, r.phase, r.last), r.expected) << r.name;
}

// The label is the short pill text and the title its menu form; both take the NAS label as their
// first argument.
TEST(Connection, PillLabelsAndTitles) {
  using P = ConnectionPill;
  struct Row {
    ConnectionPill pill;
    const char* label;
    const char* title;
  };
  // Only the connected, connecting and not-connected titles differ from their labels; both sign-in
  // situations read "Needs sign-in".
  const Row rows[] = {
      {P::connected(), "Connected", "Office connected"},
      {P::connecting(), "Connecting\u2026", "Connecting to the Office\u2026"},
      {P::paused(), "Paused", "Paused"},
      {P::offline(), "Can't reach the Office", "Can't reach the Office"},
      {P::notConnected(), "Not connected yet", "Office not connected yet"},
      {P::waiting(Situation::notSignedIn), "Needs sign-in", "Needs sign-in"},
      {P::waiting(Situation::nasLoginRejected), "Needs sign-in", "Needs sign-in"},
      {P::waiting(Situation::configUnavailable), "Waiting to reconnect\u2026", "Waiting to reconnect\u2026"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pillLabel("Office", r.pill), r.label) << testing::PrintToString(r.pill);
    EXPECT_EQ(pillTitle("Office", r.pill), r.title) << testing::PrintToString(r.pill);
  }
  // With the default label the titles read as the menu rows in MenuItemsTest expect.
  EXPECT_EQ(pillTitle("Synology", P::offline()), "Can't reach the Synology");
  EXPECT_EQ(pillTitle("Synology", P::connected()), "Synology connected");
}

// Under a rounded 5 s the text reads "now", then seconds up to 89, then minutes rounded halves
// away from zero. So 4.49 s is now, 4.5 s reads 5 s, 89.4 s reads 89 s, 89.5 s reads 2 min, 149 s
// reads 2 min and 150 s reads 3 min.
TEST(RetryText, EveryThreshold) {
  const Date now = utc(2024, 3, 5, 15);
  struct Row {
    double seconds;
    const char* expected;
  };
  const Row rows[] = {
      {-3600, "Trying again now"},
      {0, "Trying again now"},
      {4, "Trying again now"},
      {4.49, "Trying again now"},
      {4.5, "Trying again in 5 s"},  // halves away from zero
      {5, "Trying again in 5 s"},
      {89, "Trying again in 89 s"},
      {89.4, "Trying again in 89 s"},
      {89.5, "Trying again in 2 min"},
      {90, "Trying again in 2 min"},
      {149, "Trying again in 2 min"},
      {150, "Trying again in 3 min"},
      {300, "Trying again in 5 min"},
  };
  for (const auto& r : rows) {
    // A retry instant already past, as in the -3600 row, reads "now".
    EXPECT_EQ(retryText(addSeconds(now, Seconds(r.seconds)), now), r.expected) << r.seconds;
  }
  // Waiting for the user lies at the end of time: a large count, no overflow.
  EXPECT_EQ(retryText(awaitingUserDate, Date::min()).rfind("Trying again in ", 0), 0u);
  // The gap from Date::max back to Date::min is hugely negative and must still read "now" without
  // overflowing.
  EXPECT_EQ(retryText(Date::min(), Date::max()), "Trying again now");
}

// Dates are read in the Berlin calendar. A next run on the same local day is "today" before 17:00
// and "tonight" from 17:00. On the next local day it is "tonight" before 6:00 and "tomorrow" from
// 6:00. Anything else, past runs included, is named by weekday.
TEST(ScheduleText, TodayTonightTomorrowAndWeekdays) {
  const TextCalendar berlin{"Europe/Berlin"};
  // Local Berlin times (CET = UTC+1 in winter, CEST = UTC+2 in summer).
  const auto cet = [](int y, unsigned mo, unsigned d, int h, int mi = 0) { return utc(y, mo, d, h - 1, mi); };
  const auto cest = [](int y, unsigned mo, unsigned d, int h, int mi = 0) { return utc(y, mo, d, h - 2, mi); };
  const Date tuesday22 = cet(2024, 3, 5, 22);  // Tuesday, 5 March 2024, 22:00
  struct Row {
    const char* name;
    Cadence cadence;
    std::optional<Date> next;
    Date now;
    const TextLocale& locale;
    const char* expected;
  };
  // Manual ignores the next run, and without a next run hourly and daily give their cadence text.
  // The German row expects only the weekday localized, with the time still in 12-hour form.
  const Row rows[] = {
      {"manual", Cadence::manual, cet(2024, 3, 6, 2), tuesday22, en, "Syncs when you ask"},
      {"hourly without a next run", Cadence::hourly, std::nullopt, tuesday22, en, "Syncs every hour"},
      {"daily without a next run", Cadence::daily, std::nullopt, tuesday22, en, "Syncs nightly"},
      {"early next morning is tonight", Cadence::daily, cet(2024, 3, 6, 2), tuesday22, en,
       "Next sync tonight, 2:00 AM"},
      {"this evening is tonight", Cadence::daily, cet(2024, 3, 5, 18), cet(2024, 3, 5, 9), en,
       "Next sync tonight, 6:00 PM"},
      {"17:00 the same day is tonight", Cadence::hourly, cet(2024, 3, 5, 17), cet(2024, 3, 5, 16, 30), en,
       "Next sync tonight, 5:00 PM"},
      {"16:59 the same day is today", Cadence::hourly, cet(2024, 3, 5, 16, 59), cet(2024, 3, 5, 9), en,
       "Next sync today, 4:59 PM"},
      {"this morning is today", Cadence::daily, cet(2024, 3, 5, 10), cet(2024, 3, 5, 1), en,
       "Next sync today, 10:00 AM"},
      {"next day at 10 is tomorrow", Cadence::daily, cet(2024, 3, 6, 10), tuesday22, en,
       "Next sync tomorrow, 10:00 AM"},
      {"next day at 6 is tomorrow", Cadence::daily, cet(2024, 3, 6, 6), tuesday22, en, "Next sync tomorrow, 6:00 AM"},
      {"three days later the weekday", Cadence::daily, cet(2024, 3, 8, 2), tuesday22, en, "Next sync Friday, 2:00 AM"},
      {"the weekday in German", Cadence::daily, cet(2024, 3, 8, 2), tuesday22, de, "Next sync Freitag, 2:00 AM"},
      {"a next run in the past is named by its weekday", Cadence::daily, cet(2024, 3, 4, 2), tuesday22, en,
       "Next sync Monday, 2:00 AM"},
      {"the day and hour are the calendar's, not UTC's", Cadence::daily, utc(2024, 3, 6, 5, 30), cet(2024, 3, 5, 20),
       en, "Next sync tomorrow, 6:30 AM"},
      // Spring forward on 31 March 2024: that day has 23 hours.
      {"DST: the skipped hour's slot the next night", Cadence::daily, cest(2024, 3, 31, 3), cet(2024, 3, 30, 22), en,
       "Next sync tonight, 3:00 AM"},
      {"DST: tomorrow across a 23-hour day", Cadence::daily, cest(2024, 3, 31, 22), cet(2024, 3, 30, 23, 30), en,
       "Next sync tomorrow, 10:00 PM"},
      // Fall back on 27 October 2024: that day has 25 hours.
      {"DST: the repeated 02:00", Cadence::daily, utc(2024, 10, 27, 1), cest(2024, 10, 26, 22), en,
       "Next sync tonight, 2:00 AM"},
      {"DST: the day after a 25-hour day", Cadence::daily, cet(2024, 10, 28, 10), cest(2024, 10, 27, 0, 30), en,
       "Next sync tomorrow, 10:00 AM"},
  };
  // The DST rows show that days are counted on the calendar, not as 24-hour spans. Across the
  // 23-hour spring day, 21.5 hours ahead is tomorrow. 01:00 UTC on the fall-back day is the second
  // 02:00 and still tonight. 34.5 hours after 00:30 on that 25-hour day is tomorrow.
  for (const auto& r : rows) {
    EXPECT_EQ(scheduleText(r.cadence, r.next, r.now, berlin, r.locale), r.expected) << r.name;
  }
}

// The retry line replaces the schedule only while waiting on an unreachable NAS or unavailable
// configuration with a timed retry. A wait until awaitingUserDate, a full share even with a timed
// retry, idle and running all show the next sync.
TEST(ScheduleLine, RetryOnlyWhileWaitingOnATimedAutomaticRetry) {
  const TextCalendar berlin{"Europe/Berlin"};
  const Date now = utc(2024, 3, 5, 21);  // 22:00 in Berlin
  const Date next = utc(2024, 3, 6, 1);  // 02:00 in Berlin
  struct Row {
    const char* name;
    CoordinatorState state;
    const char* expected;
  };
  const Row rows[] = {
      {"NAS unreachable retries on its own", S::waiting(Situation::nasUnreachable, now + seconds(30)),
       "Trying again in 30 s"},
      {"configuration retries on its own", S::waiting(Situation::configUnavailable, now + seconds(300)),
       "Trying again in 5 min"},
      {"an automatic situation waiting for the user", S::waiting(Situation::icloudDownloadFailing, awaitingUserDate),
       "Next sync tonight, 2:00 AM"},
      {"a situation only the user resolves", S::waiting(Situation::shareFull, now + seconds(30)),
       "Next sync tonight, 2:00 AM"},
      {"idle", S::idle(next), "Next sync tonight, 2:00 AM"},
      {"running", S::running(RunTrigger::manual), "Next sync tonight, 2:00 AM"},
  };
  for (const auto& r : rows) {
    // Cadence and next run are fixed, so every row without a retry reads the same schedule text.
    EXPECT_EQ(scheduleLine(r.state, Cadence::daily, next, now, berlin, en), r.expected) << r.name;
  }
}

}  // namespace
}  // namespace kv
