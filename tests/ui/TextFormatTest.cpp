// The formatting every interface text shares: grouping in an English and a
// German locale, file sizes, the one rounding rule, dates in a time zone,
// relative dates, and formatting from several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "ui/TextFormat.h"

namespace kv {
namespace {

using namespace std::chrono;

// Both locales live at namespace scope because each Row table holds a reference to one of them, so
// they must outlive every table and every thread below.
const TextLocale en("en_US");
const TextLocale de("de_DE");

// Builds an instant from a UTC calendar date and wall time. For example, utc(2024, 3, 5, 15) is
// 15:00 UTC on 5 March 2024, and minutes default to 0.
Date utc(int y, unsigned mo, unsigned d, int h, int mi = 0) {
  return Date(sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi));
}

TEST(TextFormat, CountsUseTheLocalesGrouping) {
  struct Row {
    const char* name;
    const TextLocale& locale;
    std::int64_t value;
    const char* expected;
  };
  const Row rows[] = {
      {"English groups thousands with commas", en, 12345, "12,345"},
      {"German groups thousands with dots", de, 12345, "12.345"},
      {"English millions", en, 1234567, "1,234,567"},
      {"German millions", de, 1234567, "1.234.567"},
      {"below a thousand no separator", en, 999, "999"},
      {"zero", de, 0, "0"},
      {"negative counts keep their sign", en, -1234, "-1,234"},
      {"the largest count", en, std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
      {"the smallest count", de, std::numeric_limits<std::int64_t>::min(), "-9.223.372.036.854.775.808"},
  };
  // Streaming the row's name into the expectation makes a failure say which case broke.
  for (const auto& r : rows) EXPECT_EQ(formatCount(r.value, r.locale), r.expected) << r.name;
  // formatPlain takes no locale and writes the digits with no separator.
  EXPECT_EQ(formatPlain(1234567), "1234567");
}

TEST(TextFormat, FileSizesInDecimalUnits) {
  struct Row {
    const char* name;
    const TextLocale& locale;
    std::int64_t bytes;
    const char* expected;
  };
  const Row rows[] = {
      {"nothing", en, 0, "0 bytes"},
      {"one byte is singular", en, 1, "1 byte"},
      {"bytes below a kilobyte", en, 999, "999 bytes"},
      {"1000 bytes are one kilobyte", en, 1000, "1 kB"},
      {"kilobytes are whole, halves up", en, 1500, "2 kB"},
      {"just below half a kilobyte more", en, 999'499, "999 kB"},
      {"a value rounding to 1000 kB moves to the next unit", en, 999'500, "1 MB"},
      {"megabytes with one digit", en, 1'234'567, "1.2 MB"},
      {"an exact half of a tenth rounds away from zero", en, 1'250'000, "1.3 MB"},
      {"gigabytes with two digits", en, 1'234'567'890, "1.23 GB"},
      {"trailing zeros dropped", en, 1'200'000'000, "1.2 GB"},
      {"German decimal comma and no-break space", de, 1'234'567'890, "1,23\u00A0GB"},
      {"German bytes", de, 999, "999 Byte"},
      {"the largest count in petabytes", en, std::numeric_limits<std::int64_t>::max(), "9,223.37 PB"},
      {"a negative size keeps its sign", en, -1500, "-2 kB"},
      {"the smallest count", en, std::numeric_limits<std::int64_t>::min(), "-9,223.37 PB"},
  };
  // The rows fix decimal units with half-away rounding. 999,500 bytes are 999.5 kB, which rounds
  // to 1000 kB and so is shown as 1 MB. The int64 maximum is about 9223.37 PB, and the en locale
  // also groups that whole part.
  for (const auto& r : rows) EXPECT_EQ(formatFileSize(r.bytes, r.locale), r.expected) << r.name;
}

TEST(TextFormat, OneRoundingRuleHalvesAwayFromZero) {
  struct Row {
    const char* name;
    double value;
    int digits;
    int powerOfTen;
    const char* expected;
  };
  // Non-finite inputs are expected to print as zero with the requested number of digits.
  const double inf = std::numeric_limits<double>::infinity();
  // powerOfTen scales the value by that power of ten before it is rounded to `digits` decimals.
  // For example, 1,250,000 at -6 is 1.25, which becomes 1.3 at one digit. 0.145 at 2 must give 15,
  // although 0.145 * 100 in binary is just below 14.5.
  const Row rows[] = {
      {"0.5 up", 0.5, 0, 0, "1"},
      {"2.5 up, not to even", 2.5, 0, 0, "3"},
      {"-2.5 away from zero", -2.5, 0, 0, "-3"},
      {"below a half down", 2.4999, 0, 0, "2"},
      {"a result of zero has no minus sign", -0.4, 0, 0, "0"},
      {"1,250,000 B/s in MB to one digit is 1.3, not printf's 1.2", 1'250'000, 1, -6, "1.3"},
      {"1,150,000 B/s in MB: the decimal half, not binary 1.1499…", 1'150'000, 1, -6, "1.2"},
      {"0.145 as a percent is 15, not binary 14.4999…", 0.145, 0, 2, "15"},
      {"0.125 as a percent is 13", 0.125, 0, 2, "13"},
      {"fixed digits are kept", 1'000'000, 1, -6, "1.0"},
      {"999,499 B/s in KB", 999'499, 0, -3, "999"},
      {"999,500 B/s in KB", 999'500, 0, -3, "1000"},
      {"no grouping", 1234567, 0, 0, "1234567"},
      {"NaN counts as 0", std::nan(""), 0, 0, "0"},
      {"infinity counts as 0", inf, 1, -6, "0.0"},
      {"negative infinity counts as 0", -inf, 0, 0, "0"},
  };
  for (const auto& r : rows) EXPECT_EQ(formatRounded(r.value, r.digits, r.powerOfTen), r.expected) << r.name;

  // Far beyond 64 bits the whole number is still written out.
  const std::string huge = formatRounded(1e300);
  // Only the length and the leading digits are checked. The double nearest 1e300 is not exactly
  // 10^300, but it still has 301 digits and starts with "10".
  EXPECT_EQ(huge.size(), 301u);
  EXPECT_EQ(huge.substr(0, 2), "10");

  EXPECT_EQ(roundHalfAwayFromZero(2.5), 3);
  EXPECT_EQ(roundHalfAwayFromZero(-2.5), -3);
  // This is the largest double below 1.5. Adding 0.5 to it rounds up to exactly 2.0 in double
  // arithmetic, so floor(x + 0.5) would give 2 where 1 is expected.
  EXPECT_EQ(roundHalfAwayFromZero(1.4999999999999998), 1);
}

TEST(TextFormat, DatesInTheCalendarsTimeZone) {
  // On this day Berlin is UTC+1 and New York is UTC-5, which gives 16:00 and 10:00 local time.
  const Date t = utc(2024, 3, 5, 15);  // a Tuesday
  const TextCalendar berlin{"Europe/Berlin"};
  const TextCalendar newYork{"America/New_York"};
  EXPECT_EQ(formatTimeOfDay(t, berlin, en), "4:00 PM");
  EXPECT_EQ(formatTimeOfDay(t, newYork, en), "10:00 AM");
  // 00:05 on the 12-hour clock is written with hour 12.
  EXPECT_EQ(formatTimeOfDay(utc(2024, 3, 5, 0, 5), TextCalendar{"UTC"}, en), "12:05 AM");
  EXPECT_EQ(formatWeekday(t, berlin, en), "Tuesday");
  EXPECT_EQ(formatWeekday(t, berlin, de), "Dienstag");
  // 23:30 UTC on Tuesday is already Wednesday in Berlin.
  EXPECT_EQ(formatWeekday(utc(2024, 3, 5, 23, 30), berlin, en), "Wednesday");
  // English puts a narrow no-break space (U+202F) before PM. German uses the 24-hour clock and
  // pads the day and month to two digits.
  EXPECT_EQ(formatDateTimeAbbreviated(t, berlin, en), "Mar 5, 2024, 4:00\u202FPM");
  EXPECT_EQ(formatDateTimeAbbreviated(t, berlin, de), "05.03.2024, 16:00");
}

TEST(TextFormat, LocalDaysAndHoursAcrossMonthEndsAndDaylightSaving) {
  const TextCalendar berlin{"Europe/Berlin"};
  // 23:30 UTC is 00:30 in Berlin, so the local day moves into the next year.
  EXPECT_EQ(localDay(utc(2024, 12, 31, 23, 30), berlin), (LocalDay{2025, 1, 1}));
  // 2024 is a leap year, so 28 February is followed by the 29th.
  EXPECT_EQ((LocalDay{2024, 2, 28}.next()), (LocalDay{2024, 2, 29}));
  EXPECT_EQ((LocalDay{2023, 12, 31}.next()), (LocalDay{2024, 1, 1}));
  // Spring forward: 01:00 UTC is 03:00 CEST.
  EXPECT_EQ(localHour(utc(2024, 3, 31, 0, 59), berlin), 1);
  EXPECT_EQ(localHour(utc(2024, 3, 31, 1), berlin), 3);
  // Fall back: 02:00 happens twice.
  EXPECT_EQ(localHour(utc(2024, 10, 27, 0), berlin), 2);
  EXPECT_EQ(localHour(utc(2024, 10, 27, 1), berlin), 2);
}

TEST(TextFormat, RelativeDatesInTheFullStyle) {
  const Date now = utc(2024, 3, 5, 15);
  struct Row {
    const char* name;
    const TextLocale& locale;
    Seconds offset;
    const char* expected;
  };
  // The rows show that each unit is truncated, not rounded. 119 s give 1 minute, 10 days give 1
  // week, 40 days give 1 month and 800 days give 2 years.
  const Row rows[] = {
      {"seconds ago", en, Seconds(-30), "30 seconds ago"},
      {"whole minutes, truncated", en, Seconds(-119), "1 minute ago"},
      {"two hours ago", en, Seconds(-7200), "2 hours ago"},
      {"in the future", en, Seconds(7200), "in 2 hours"},
      {"days", en, Seconds(-3 * 86400), "3 days ago"},
      {"weeks", en, Seconds(-10 * 86400), "1 week ago"},
      {"months", en, Seconds(-40 * 86400), "1 month ago"},
      {"years", en, Seconds(-800 * 86400), "2 years ago"},
      {"German", de, Seconds(-7200), "vor 2 Stunden"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(formatRelative(addSeconds(now, r.offset), now, r.locale), r.expected) << r.name;
  }
  // The ends of the date range do not overflow.
  EXPECT_EQ(formatRelative(Date::max(), Date::min(), en), "in 584 years");
  // 1.8e10 seconds are roughly 570 years. Comparing against true means a failure prints only the
  // boolean.
  EXPECT_EQ(secondsBetweenDates(Date::min(), Date::max()) > 1.8e10, true);
}

TEST(TextFormat, SameResultsFromSeveralThreadsAtOnce) {
  const Date t = utc(2024, 3, 5, 15);
  const TextCalendar berlin{"Europe/Berlin"};
  // The expected texts are built once on the main thread before any worker starts. Each worker
  // then rebuilds the same concatenation 500 times.
  const std::string expectedEn = formatDateTimeAbbreviated(t, berlin, en) + formatWeekday(t, berlin, en) +
                                 formatCount(1234567, en) + formatRelative(t, t + hours(2), en);
  const std::string expectedDe = formatDateTimeAbbreviated(t, berlin, de) + formatWeekday(t, berlin, de) +
                                 formatCount(1234567, de) + formatRelative(t, t + hours(2), de);
  // There is one counter per thread. Each thread writes only its own element, so the counters need
  // no lock.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      // Even k use en and odd k use de, so two threads per locale format at the same time.
      const TextLocale& locale = k % 2 ? de : en;
      const std::string& expected = k % 2 ? expectedDe : expectedEn;
      for (int i = 0; i < 500; ++i) {
        const std::string got = formatDateTimeAbbreviated(t, berlin, locale) + formatWeekday(t, berlin, locale) +
                                formatCount(1234567, locale) + formatRelative(t, t + hours(2), locale);
        if (got != expected) ++mismatches[k];
      }
    });
  }
  // Joining every thread before the comparison makes the counters final and their writes visible
  // to this thread.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kv
