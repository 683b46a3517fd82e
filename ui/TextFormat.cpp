/*
 * Turns numbers, byte counts and dates into display text through ICU, with a plain fallback
 * whenever ICU reports an error or yields nothing. Formatters are cached in two maps that live for
 * the whole process: one holds the root-locale plain formatter for each rounding setting, the
 * other holds the count, size, relative and date formatters for each locale name. Each map is
 * created on first use under its own mutex. Date functions build a fresh Gregorian calendar in the
 * requested zone on every call and hand it to a locked date format, so the calendar's zone decides
 * the wall-clock fields.
 */
#include "ui/TextFormat.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/measunit.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kv {
namespace {

namespace num = icu::number;

// Converts ICU's UTF-16 text to the UTF-8 std::string that every public function returns.
std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU counts whole milliseconds; round down so that the local fields are
// those of the moment itself, never of a later one.
UDate toUDate(Date d) {
  // Floor differs from a plain cast only before 1970: −1.5 ms floors to −2 ms, while truncation
  // would give −1 ms.
  return static_cast<UDate>(std::chrono::floor<std::chrono::milliseconds>(d).time_since_epoch().count());
}

// ---------------------------------------------------------------------------
// Plain numbers: the root locale (ASCII digits, "." separator) with no
// grouping. One formatter per (fraction digits, power of ten), made once.

num::LocalizedNumberFormatter makePlain(int fractionDigits, int powerOfTen) {
  // ICU's UNUM_ROUND_HALFUP rounds halves away from zero, and the scale applies to the decimal
  // before rounding: with one fraction digit and power −6, 1,250,000 becomes 1.25, then 1.3.
  return num::NumberFormatter::withLocale(icu::Locale::getRoot())
      .grouping(UNUM_GROUPING_OFF)
      .sign(UNUM_SIGN_NEGATIVE)  // no "-0" after rounding
      .roundingMode(UNUM_ROUND_HALFUP)
      .precision(num::Precision::fixedFraction(fractionDigits))
      .scale(num::Scale::powerOfTen(powerOfTen));
}

const num::LocalizedNumberFormatter& plainFormatter(int fractionDigits, int powerOfTen) {
  static std::mutex lock;
  // Allocated and never deleted, so formatters outlive static destruction. Each formatter sits
  // behind its own unique_ptr, so the returned reference survives later insertions and is used
  // after the lock is released.
  static auto* formatters = new std::map<std::pair<int, int>, std::unique_ptr<num::LocalizedNumberFormatter>>();
  std::lock_guard guard(lock);
  // operator[] inserts an empty slot on the first use of a key; formatRounded clamps its arguments
  // first, so the map holds at most 16 × 61 entries.
  auto& slot = (*formatters)[{fractionDigits, powerOfTen}];
  if (!slot) slot = std::make_unique<num::LocalizedNumberFormatter>(makePlain(fractionDigits, powerOfTen));
  return *slot;
}

// ---------------------------------------------------------------------------
// The formatters of one locale.

constexpr int kSizeUnits = 6;  // bytes, kB, MB, GB, TB, PB
// Indexed by the power of 1000. formatFileSize's unit choice reads this same table, so the
// rounding used to pick a unit matches the precision used to print it.
constexpr std::array<int, kSizeUnits> kSizeFractionDigits{0, 0, 1, 2, 2, 2};

icu::MeasureUnit sizeUnit(int index) {
  switch (index) {
    case 0: return icu::MeasureUnit::getByte();
    case 1: return icu::MeasureUnit::getKilobyte();
    case 2: return icu::MeasureUnit::getMegabyte();
    case 3: return icu::MeasureUnit::getGigabyte();
    case 4: return icu::MeasureUnit::getTerabyte();
    default: return icu::MeasureUnit::getPetabyte();
  }
}

// A date format is not safe to use from two threads at once, even through its
// const operations; each carries its own lock.
struct LockedDateFormat {
  std::mutex lock;
  std::unique_ptr<icu::DateFormat> format;
};

struct LocaleFormatters {
  // A relative or date formatter that ICU fails to create stays null, and the functions using it
  // then return their plain fallback text instead of failing.
  explicit LocaleFormatters(const icu::Locale& locale) {
    count = num::NumberFormatter::withLocale(locale)
                .roundingMode(UNUM_ROUND_HALFUP)
                .precision(num::Precision::integer());
    for (int i = 0; i < kSizeUnits; ++i) {
      // Each size formatter scales bytes by 10^(−3·i) and drops trailing zeros through
      // maxFraction: in the MB slot, 1,200,000 bytes prints as 1.2 MB and 2,000,000 as 2 MB.
      sizes[i] = num::NumberFormatter::withLocale(locale)
                     .unit(sizeUnit(i))
                     // "999 bytes" is the long form; "kB", "MB" … the short one.
                     .unitWidth(i == 0 ? UNUM_UNIT_WIDTH_FULL_NAME : UNUM_UNIT_WIDTH_SHORT)
                     .roundingMode(UNUM_ROUND_HALFUP)
                     .precision(num::Precision::maxFraction(kSizeFractionDigits[i]))
                     .scale(num::Scale::powerOfTen(-3 * i));
    }
    UErrorCode status = U_ZERO_ERROR;
    auto rel = std::make_unique<icu::RelativeDateTimeFormatter>(locale, nullptr, UDAT_STYLE_LONG,
                                                                UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_SUCCESS(status)) relative = std::move(rel);

    status = U_ZERO_ERROR;
    auto hm = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"h:mm a"), locale, status);
    if (U_SUCCESS(status)) timeOfDay.format = std::move(hm);
    status = U_ZERO_ERROR;
    auto wd = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"EEEE"), locale, status);
    if (U_SUCCESS(status)) weekday.format = std::move(wd);
    // createDateTimeInstance returns an owned pointer or null; null leaves this format empty, so
    // formatDateTimeAbbreviated falls back.
    abbreviated.format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium,
                                                                     icu::DateFormat::kShort, locale));
  }

  num::LocalizedNumberFormatter count;
  std::array<num::LocalizedNumberFormatter, kSizeUnits> sizes;
  std::unique_ptr<icu::RelativeDateTimeFormatter> relative;
  LockedDateFormat timeOfDay;
  LockedDateFormat weekday;
  LockedDateFormat abbreviated;
};

// Made on first use and kept for the life of the process (never destroyed,
// so that formatting during static destruction stays safe).
LocaleFormatters& formattersFor(const TextLocale& locale) {
  static std::mutex lock;
  static auto* byName = new std::unordered_map<std::string, std::unique_ptr<LocaleFormatters>>();
  std::lock_guard guard(lock);
  // Keyed by the canonical name, so equal TextLocale values share one set. Construction happens
  // under the lock, so the first call for a new locale briefly holds up every other caller.
  auto& slot = (*byName)[locale.name()];
  if (!slot) slot = std::make_unique<LocaleFormatters>(icu::Locale(locale.name().c_str()));
  return *slot;
}

std::unique_ptr<icu::Calendar> calendarAt(Date date, const TextCalendar& calendar) {
  // An empty id asks for ICU's default zone. The returned zone is handed to the GregorianCalendar
  // constructor below, which adopts it.
  icu::TimeZone* zone = calendar.timeZone.empty()
                            ? icu::TimeZone::createDefault()
                            : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar.timeZone));
  // Null here, or any failure below, returns null, which every caller treats as the cue for its
  // own fallback.
  if (!zone) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  auto result = std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) return nullptr;
  result->setTime(toUDate(date), status);
  if (U_FAILURE(status)) return nullptr;
  return result;
}

std::string formatDate(LockedDateFormat& format, Date date, const TextCalendar& calendar) {
  auto cal = calendarAt(date, calendar);
  // Formatting from a Calendar takes that calendar's zone, which is how the requested zone reaches
  // the pattern.
  if (cal && format.format) {
    icu::UnicodeString text;
    icu::FieldPosition position;
    {
      std::lock_guard guard(format.lock);
      format.format->format(*cal, text, position);
    }
    // A bogus or empty result counts as failure and falls through to the seconds fallback.
    if (!text.isBogus() && !text.isEmpty()) return utf8(text);
  }
  // Without ICU's help: the moment as seconds since 1970.
  return formatRounded(toUnixSeconds(date));
}

// Exact while the difference fits in 64-bit nanoseconds, else from the two
// values as doubles.
double secondsFromTo(Date from, Date to) {
  std::int64_t ns = 0;
  // __builtin_sub_overflow returns true when to − from overflows, for example from the earliest
  // Date to the latest; the double path then gives a finite, approximate answer.
  if (!__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &ns)) {
    return static_cast<double>(ns) / 1e9;
  }
  return (static_cast<double>(to.time_since_epoch().count()) - static_cast<double>(from.time_since_epoch().count())) /
         1e9;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string formatCount(std::int64_t value, const TextLocale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  auto text = formattersFor(locale).count.formatInt(value, status).toString(status);
  // On failure the count is written with ungrouped digits instead.
  if (U_FAILURE(status)) return formatPlain(value);
  return utf8(text);
}

std::string formatPlain(std::int64_t value) { return std::to_string(value); }

std::string formatRounded(double value, int fractionDigits, int powerOfTen) {
  // Non-finite values become 0 before ICU sees them, and the clamps also bound the cache keys in
  // plainFormatter.
  if (!std::isfinite(value)) value = 0;
  fractionDigits = std::clamp(fractionDigits, 0, 15);
  powerOfTen = std::clamp(powerOfTen, -30, 30);
  UErrorCode status = U_ZERO_ERROR;
  auto text = plainFormatter(fractionDigits, powerOfTen).formatDouble(value, status).toString(status);
  if (U_FAILURE(status)) return "0";
  return utf8(text);
}

// std::round already rounds halves away from zero and passes NaN and infinities through unchanged.
double roundHalfAwayFromZero(double value) { return std::round(value); }

std::string formatFileSize(std::int64_t bytes, const TextLocale& locale) {
  // Choose the unit by the rounded value, so that 999,999 bytes reads "1 MB".
  const std::uint64_t magnitude =
      bytes < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  // The magnitude uses unsigned negation so that INT64_MIN does not overflow. The loop ends at
  // index 4 at the latest, so PB is used once TB would round to 1000 or more.
  int unit = 0;
  for (; unit < kSizeUnits - 1; ++unit) {
    if (unit == 0) {
      if (magnitude < 1000) break;
      continue;
    }
    // Rounded to the unit's fraction digits, in units of 10^-digits.
    const int digits = kSizeFractionDigits[unit];
    std::uint64_t divisor = 1;
    // divisor = 10^(3·unit − digits). For 999,999 bytes in kB, the quotient is 999 and the
    // remainder rounds it up to 1000, so the loop moves on. In MB the divisor is 100,000: quotient
    // 9, remainder 99,999 ≥ 50,000, rounded 10, below the limit of 10,000, so MB is kept.
    for (int k = 0; k < 3 * unit - digits; ++k) divisor *= 10;
    const std::uint64_t quotient = magnitude / divisor;
    const std::uint64_t rounded = quotient + (magnitude % divisor >= divisor / 2 ? 1 : 0);  // halves up
    std::uint64_t limit = 1000;
    for (int k = 0; k < digits; ++k) limit *= 10;
    if (rounded < limit) break;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The magnitude only picks the unit; the signed value is formatted, so negative sizes keep their
  // sign.
  auto text = formattersFor(locale).sizes[unit].formatInt(bytes, status).toString(status);
  if (U_FAILURE(status)) return formatPlain(bytes) + " bytes";
  return utf8(text);
}

std::string formatTimeOfDay(Date date, const TextCalendar& calendar, const TextLocale& locale) {
  return formatDate(formattersFor(locale).timeOfDay, date, calendar);
}

std::string formatWeekday(Date date, const TextCalendar& calendar, const TextLocale& locale) {
  return formatDate(formattersFor(locale).weekday, date, calendar);
}

std::string formatDateTimeAbbreviated(Date date, const TextCalendar& calendar, const TextLocale& locale) {
  return formatDate(formattersFor(locale).abbreviated, date, calendar);
}

std::string formatRelative(Date date, Date now, const TextLocale& locale) {
  // Positive when date is after now, which gives "in …"; negative gives "… ago".
  const double seconds = secondsFromTo(now, date);
  const double distance = std::fabs(seconds);
  struct Unit {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  // Largest first.
  static constexpr Unit kUnits[] = {
      {365.2425 * 86400, UDAT_REL_UNIT_YEAR}, {30.436875 * 86400, UDAT_REL_UNIT_MONTH},
      {7 * 86400, UDAT_REL_UNIT_WEEK},        {86400, UDAT_REL_UNIT_DAY},
      {3600, UDAT_REL_UNIT_HOUR},             {60, UDAT_REL_UNIT_MINUTE},
  };
  Unit chosen{1, UDAT_REL_UNIT_SECOND};
  for (const auto& u : kUnits) {
    if (distance >= u.seconds) {
      chosen = u;
      break;
    }
  }
  // Truncates toward zero: 90 s ahead picks minute with count 1, "in 1 minute"; 7,200 s back picks
  // hour with count −2, "2 hours ago". Under a minute the seconds unit divides by 1.
  const double count = std::trunc(seconds / chosen.seconds);
  const auto& formatters = formattersFor(locale);
  if (formatters.relative) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text;
    formatters.relative->formatNumeric(count, chosen.unit, text, status);
    if (U_SUCCESS(status) && !text.isEmpty()) return utf8(text);
  }
  // Used without a relative formatter or on failure: the signed seconds, rounded whole, with " s".
  return formatRounded(seconds) + " s";
}

LocalDay LocalDay::next() const {
  using namespace std::chrono;
  // sys_days arithmetic carries across month and year ends: {2024, 2, 29} gives {2024, 3, 1}, and
  // {2023, 12, 31} gives {2024, 1, 1}.
  const year_month_day following{sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} +
                                 days{1}};
  return LocalDay{int(following.year()), unsigned(following.month()), unsigned(following.day())};
}

LocalDay localDay(Date date, const TextCalendar& calendar) {
  auto cal = calendarAt(date, calendar);
  UErrorCode status = U_ZERO_ERROR;
  if (cal) {
    // UCAL_EXTENDED_YEAR counts years without eras, and UCAL_MONTH is zero-based, hence the +1.
    // One status covers all three reads, so any failure discards the result.
    LocalDay result{cal->get(UCAL_EXTENDED_YEAR, status), unsigned(cal->get(UCAL_MONTH, status) + 1),
                    unsigned(cal->get(UCAL_DATE, status))};
    if (U_SUCCESS(status)) return result;
  }
  // Without ICU's help: the UTC day.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(date)};
  return LocalDay{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
}

int localHour(Date date, const TextCalendar& calendar) {
  auto cal = calendarAt(date, calendar);
  UErrorCode status = U_ZERO_ERROR;
  if (cal) {
    const int hour = cal->get(UCAL_HOUR_OF_DAY, status);
    if (U_SUCCESS(status)) return hour;
  }
  // Hours since UTC midnight, 0–23, using the same floor.
  const auto sinceMidnight = date - std::chrono::floor<std::chrono::days>(date);
  return int(std::chrono::duration_cast<std::chrono::hours>(sinceMidnight).count());
}

double secondsBetweenDates(Date from, Date to) { return secondsFromTo(from, to); }

}  // namespace kv
