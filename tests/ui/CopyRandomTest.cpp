// Every text function fed extreme and random values (negative and huge
// counts, NaN and infinite rates and estimates, dates at the ends of the
// range, odd locales and time zones, names with arbitrary bytes): none
// throws or crashes (the sanitizer build checks for undefined behaviour),
// figures stay in range, and the texts stay valid UTF-8.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "archive/ZovarIviduvaError.h"
#include "ui/DetailsCopy.h"
#include "ui/StatusCopy.h"
#include "ui/TextFormat.h"

namespace kv {
namespace {

// Accepts the string only if every lead byte starts a sequence of one to four bytes followed by
// the right number of continuation bytes.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the count: 0xxxxxxx needs no continuation byte, 110xxxxx needs one,
    // 1110xxxx two and 11110xxx three; anything else, such as a stray continuation byte or 0xF8,
    // gives -1. For example 0xE2 & 0xF0 is 0xE0, so two bytes must follow.
    const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0) return false;
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut off by the end of the string fails here, as does any following byte that is
      // not of the form 10xxxxxx.
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Draws test inputs from a seeded 64-bit Mersenne Twister, so every run is repeatable. Most
// generators return a value from an edge-case table half the time and a spread random value
// otherwise.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  std::int64_t count() {
    constexpr std::int64_t kEdges[] = {std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::min() + 1,
                                       -1'000'000'000'001,
                                       -1,
                                       0,
                                       1,
                                       2,
                                       999,
                                       1000,
                                       999'999,
                                       1'000'000'001,
                                       std::numeric_limits<std::int64_t>::max() - 1,
                                       std::numeric_limits<std::int64_t>::max()};
    if (coin()) return kEdges[below(std::size(kEdges))];
    // An arithmetic right shift of a random 64-bit value by 0 to 62 bits keeps its sign and
    // spreads the magnitudes; a shift of 62 leaves only -2 to 1.
    return static_cast<std::int64_t>(engine_()) >> below(63);
  }

  double real() {
    const double kEdges[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(),
                             -0.0,
                             0.0,
                             0.5,
                             89.5,
                             1e19,
                             -1e19};
    if (coin()) return kEdges[below(std::size(kEdges))];
    // A uniform fraction is scaled by 2 to a power from -1050 to 1049, so the results reach
    // subnormals at the low end and can overflow to infinity at the high end.
    const double magnitude = std::ldexp(std::uniform_real_distribution<double>(0, 1)(engine_),
                                        static_cast<int>(below(2100)) - 1050);
    return coin() ? magnitude : -magnitude;
  }

  Date date() {
    const Date kEdges[] = {Date::min(), Date::max(), Date{}, fromUnixSeconds(1'711'846'800)};
    if (coin()) return kEdges[below(std::size(kEdges))];
    // Any 64-bit nanosecond count, negative ones included.
    return Date(std::chrono::nanoseconds(static_cast<std::int64_t>(engine_())));
  }

  std::optional<Date> maybeDate() { return coin() ? std::optional<Date>(date()) : std::nullopt; }

  // Up to 11 characters, each a space or any byte value (including NUL and bytes that are invalid
  // in UTF-8), sometimes followed by a fixed word.
  std::string text() {
    std::string s;
    const auto n = below(12);
    for (std::size_t i = 0; i < n; ++i) {
      s += coin() ? ' ' : static_cast<char>(below(256));
    }
    if (coin()) s += "Synology";
    return s;
  }

  TextLocale locale() {
    // Mixes real locales with an empty, an unknown and a malformed name, plus names carrying
    // calendar and numbering keywords.
    static const char* kNames[] = {"en_US", "de_DE", "", "ar_EG", "hi_IN", "ja_JP@calendar=japanese",
                                   "th_TH@numbers=thai", "zz_ZZ", "not a locale!"};
    return TextLocale(kNames[below(std::size(kNames))]);
  }

  TextCalendar calendar() {
    // Includes an empty zone name and one that does not exist.
    static const char* kZones[] = {"UTC", "Europe/Berlin", "Pacific/Kiritimati", "America/St_Johns", "", "Not/AZone"};
    return TextCalendar{kZones[below(std::size(kZones))]};
  }

  template <class E>
  E pick() {
    const auto cases = allCases<E>();
    return cases[below(cases.size())];
  }

  CoordinatorState state() {
    switch (below(4)) {
      case 0: return CoordinatorState::idle(maybeDate());
      case 1: return CoordinatorState::running(pick<RunTrigger>());
      case 2: return CoordinatorState::paused(pick<PauseReason>());
      // The waiting state gets either the awaitingUserDate marker or a random date.
      default: return CoordinatorState::waiting(pick<Situation>(), coin() ? awaitingUserDate : date());
    }
  }

  RunSummary run() {
    RunSummary r;
    r.trigger = pick<RunTrigger>();
    r.startedAt = date();
    r.endedAt = date();
    r.assetsSeen = count();
    r.resourcesVerified = count();
    r.resourcesFailed = count();
    r.bytesCopied = count();
    r.outcome = pick<RunOutcome>();
    return r;
  }

  ArchiveTotals totals() {
    ArchiveTotals t;
    t.assets = count();
    // Half the time the fully verified count equals the asset count; otherwise it is an unrelated
    // count and may exceed it.
    t.assetsFullyVerified = coin() ? t.assets : count();
    t.resourcesPending = coin() ? 0 : count();
    t.resourcesFailed = coin() ? 0 : count();
    t.bytesVerified = count();
    for (auto kind : allCases<AssetKind>()) {
      if (coin()) t.verifiedByKind[kind] = count();
    }
    if (coin()) t.lastSyncRun = run();
    if (coin()) t.lastVerifyRun = run();
    return t;
  }

  TransferRates rates() {
    TransferRates r;
    r.downloadBytesPerSecond = real();
    r.downloadAverageBytesPerSecond = real();
    r.uploadBytesPerSecond = real();
    r.uploadAverageBytesPerSecond = real();
    r.readbackBytesPerSecond = real();
    r.readbackAverageBytesPerSecond = real();
    r.waiting = {real(), real(), real()};
    return r;
  }

  std::optional<ArchiveProgress> progress() {
    if (coin()) return std::nullopt;
    ArchiveProgress p;
    p.phase = pick<ArchivePhase>();
    p.totals = totals();
    if (coin()) p.etaSeconds = real();
    if (coin()) {
      ArchiveProgress::Enumeration e;
      e.found = count();
      if (coin()) e.checked = count();
      if (coin()) e.toCheck = count();
      p.enumeration = e;
    }
    if (coin()) p.transfer = rates();
    return p;
  }

  bool coin() { return engine_() & 1; }
  // Reduces by modulo, so n must be nonzero; every caller passes a table size, a case-list size, a
  // positive constant or log.size() + 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }

 private:
  std::mt19937_64 engine_;
};

// The fixed seed makes all 1500 iterations replay exactly, and SCOPED_TRACE tags each failure with
// its iteration.
TEST(CopyRandom, ExtremeValuesNeverThrowAndStayInRange) {
  Random random(0x6b656c76616e65);
  // Has 250 lines, more than the 200-line limit that the details test checks, so truncation
  // happens whenever a long prefix is drawn.
  std::vector<std::string> log(250, "a log line");
  for (int iteration = 0; iteration < 1500; ++iteration) {
    SCOPED_TRACE(iteration);
    const TextLocale locale = random.locale();
    const TextCalendar calendar = random.calendar();
    const Date now = random.date();

    StatusInputs in;
    in.state = random.state();
    in.progress = random.progress();
    in.totals = random.totals();
    in.authorization = random.pick<PhotoAuthorization>();
    if (random.coin()) in.quantity = random.count();
    in.nasLabel = random.coin() ? std::string("Synology") : random.text();
    in.locale = locale;

    std::vector<std::string> texts;
    // Collects every text it produces for the UTF-8 and non-empty checks after the call; an ASSERT
    // inside returns only from this lambda.
    const auto exercise = [&] {
      const CardCopy card = makeCard(in);
      EXPECT_GE(card.fraction, 0.0);
      EXPECT_LE(card.fraction, 1.0);
      texts.push_back(card.headline);
      texts.push_back(card.subline);

      const MenuStatus menu = makeMenuStatus(in);
      EXPECT_GE(menu.fraction, 0.0);
      EXPECT_LE(menu.fraction, 1.0);
      if (menu.percentText) {
        // stoi skips leading spaces and leading zeros, so the equality check below rejects forms
        // such as "042%" or " 42%".
        const int percent = std::stoi(*menu.percentText);
        EXPECT_GE(percent, 0);
        EXPECT_LE(percent, 100);
        EXPECT_EQ(*menu.percentText, std::to_string(percent) + "%");
      }
      texts.push_back(menu.title);
      texts.push_back(menu.detail);

      const auto situation = random.pick<Situation>();
      texts.push_back(situationMessage(situation, in.quantity, locale));
      // The same message with the label substituted, so the label's bytes can reach the text here.
      texts.push_back(replacingNASLabel(situationMessage(situation, in.quantity, locale), in.nasLabel));
      (void)userAction(situation);
      (void)attentionSituation(in.authorization, in.state);
      texts.push_back(runningSubline(in.progress, in.nasLabel, locale));
      if (auto left = timeLeftText(random.real())) texts.push_back(*left);

      // The phase is passed only when progress exists.
      const auto pill = deriveConnection(in.state, in.progress ? std::optional(in.progress->phase) : std::nullopt,
                                         in.totals.lastSyncRun);
      texts.push_back(pillLabel(in.nasLabel, pill));
      texts.push_back(pillTitle(in.nasLabel, pill));
      texts.push_back(retryText(random.date(), now));
      texts.push_back(scheduleText(random.pick<Cadence>(), random.maybeDate(), now, calendar, locale));

      // Either engine error, built with any count, must map through fromError to an error with
      // user text.
      const auto engineError = random.coin() ? ZovarIviduvaError::shareFull(random.count())
                                             : ZovarIviduvaError::verifyMismatch(random.count());
      const auto error = fromError(std::make_exception_ptr(engineError));
      ASSERT_TRUE(error);
      texts.push_back(error->userText());

      DetailsInputs details;
      details.totals = in.totals;
      details.state = in.state;
      if (random.coin()) {
        details.nasStatus.emplace();
        details.nasStatus->tunnelUp = random.coin();
        details.nasStatus->mounted = random.coin();
        details.nasStatus->healthy = random.coin();
      }
      if (random.coin()) details.destinationFolder = "/Photos";
      details.configFetchedAt = random.maybeDate();
      if (random.coin()) details.lastError = KelvaneError(situation, random.text(), in.quantity);
      // A prefix of 0 to 250 log lines.
      details.recentLog = std::span(log).first(random.below(log.size() + 1));
      details.now = now;
      details.locale = locale;
      details.calendar = calendar;
      if (random.coin()) details.transfer = random.rates();
      const DetailsSnapshot snapshot = makeDetails(details);
      EXPECT_LE(snapshot.recentLog.size(), kRecentLogLimit);
      // Collects the values of all four row groups; the labels are fixed and are not collected.
      for (const auto* rows : {&snapshot.library, &snapshot.destination, &snapshot.technical, &snapshot.network}) {
        for (const auto& row : *rows) {
          // The last problem's detail is the one row that carries arbitrary bytes.
          if (row.label != "Last problem") texts.push_back(row.value);
        }
      }

      FirstRunInputs firstRun;
      firstRun.authorization = in.authorization;
      if (random.coin()) firstRun.libraryCount = random.count();
      firstRun.isSignedIn = random.coin();
      if (random.coin()) firstRun.nasUsername = "anna";
      firstRun.hasStarted = random.coin();
      if (random.coin()) firstRun.photoFolder = "~/Pictures";
      firstRun.locale = locale;
      const auto steps = makeFirstRunSteps(firstRun);
      // Whatever the inputs, exactly three steps come back, in a fixed order.
      ASSERT_EQ(steps.size(), 3u);
      EXPECT_EQ(steps[0].id, FirstRunStepID::photos);
      EXPECT_EQ(steps[1].id, FirstRunStepID::signIn);
      EXPECT_EQ(steps[2].id, FirstRunStepID::start);
      for (const auto& step : steps) texts.push_back(step.subtitle);

      texts.push_back(rateText(random.real()));
      texts.push_back(roundedPercent(random.real()));
      if (auto byKind = verifiedByKindText(in.totals.verifiedByKind, locale)) texts.push_back(*byKind);
      (void)greetingText(random.text());
      texts.push_back(footerText(random.coin(), random.pick<Cadence>()));
      texts.push_back(formatFileSize(random.count(), locale));
      texts.push_back(formatRelative(random.date(), now, locale));
      texts.push_back(formatDateTimeAbbreviated(random.date(), calendar, locale));
      // The two integer arguments range over -10 to 29 and -40 to 39.
      texts.push_back(formatRounded(random.real(), static_cast<int>(random.below(40)) - 10,
                                    static_cast<int>(random.below(80)) - 40));
    };
    // If any call throws, this ends the whole test, not just the iteration.
    ASSERT_NO_THROW(exercise());
    for (const auto& text : texts) {
      // A random NAS label may carry arbitrary bytes into the texts it is part of.
      if (text.find(in.nasLabel) != std::string::npos && !validUtf8(in.nasLabel)) continue;
      EXPECT_TRUE(validUtf8(text)) << text;
      // Each collected text must also be non-empty.
      EXPECT_FALSE(text.empty());
    }
  }
}

}  // namespace
}  // namespace kv
