#pragma once
// Numbers, file sizes and dates as the interface writes them, over ICU. Every
// text of the interface formats through here, so that one locale and one
// rounding rule apply everywhere.
//
// Rounding: every figure rounded for display is rounded to the nearest value,
// halves away from zero, applied to the decimal that the value is written as
// (a double counts as the shortest decimal that reads back as the same
// double). Scaling by powers of ten is done on that decimal, not in binary,
// so 0.145 × 100 gives 15 and 1,150,000 ÷ 1,000,000 to one digit gives 1.2.
//
// Nothing here fails: NaN and infinities, counts near the 64-bit limits and
// dates at the ends of `Date`'s range all give some text, never undefined
// behaviour; should ICU report an error, a plain fallback text is returned.
// Only memory exhaustion throws.
//
// Thread safety: every function may be called from any thread at once. The
// ICU formatters of a locale are made on its first use and kept for the life
// of the process; the number and relative-date formatters are immutable and
// shared without locking, each date format is used under its own lock.
#include <cstdint>
#include <string>

#include "core/Date.h"
#include "ui/TextCalendar.h"
#include "ui/TextLocale.h"

namespace kv {

// A whole number with the locale's digit grouping ("12,345" in English,
// "12.345" in German).
std::string formatCount(std::int64_t value, const TextLocale& locale);

// A whole number written plainly: ASCII digits, no grouping ("12345", "-3").
std::string formatPlain(std::int64_t value);

// `value` × 10^powerOfTen rounded to `fractionDigits` digits after the point
// (halves away from zero) and written plainly with exactly that many digits
// and "." as separator: formatRounded(1'250'000, 1, -6) is "1.3". A result
// that rounds to zero has no minus sign. NaN and infinities count as 0.
// fractionDigits is clamped to 0…15.
std::string formatRounded(double value, int fractionDigits = 0, int powerOfTen = 0);

// The nearest whole number, halves away from zero; NaN stays NaN, infinities
// stay infinite. For whole-number rounding this agrees with formatRounded.
double roundHalfAwayFromZero(double value);

// A file-style byte count in decimal units (1 kB = 1000 bytes): "0 bytes",
// "1 byte", "999 bytes", "12 kB", "3.4 MB", "1.23 GB", … up to PB. Whole
// numbers for bytes and kB, one fraction digit for MB, two for GB and above,
// trailing zeros dropped; a value that rounds up to 1000 of a unit is written
// in the next one ("1 MB", not "1000 kB"). Separators and unit names follow
// the locale.
std::string formatFileSize(std::int64_t bytes, const TextLocale& locale);

// The wall-clock time of `date` in the calendar's time zone with the pattern
// "h:mm a" ("2:00 AM").
std::string formatTimeOfDay(Date date, const TextCalendar& calendar, const TextLocale& locale);

// The weekday name of `date` in the calendar's time zone (pattern "EEEE",
// "Friday", "Freitag").
std::string formatWeekday(Date date, const TextCalendar& calendar, const TextLocale& locale);

// `date` with the locale's abbreviated date and shortened time style
// ("Mar 5, 2024, 2:00 PM") in the calendar's time zone.
std::string formatDateTimeAbbreviated(Date date, const TextCalendar& calendar, const TextLocale& locale);

// How far `date` lies from `now`, in the locale's full relative style
// ("2 hours ago", "in 3 days", "vor 2 Stunden"). The unit is the largest of
// second, minute, hour, day, week, month and year of which the distance holds
// at least one; the count is the whole number of that unit (truncated), with
// months of 30.436875 days and years of 365.2425 days.
std::string formatRelative(Date date, Date now, const TextLocale& locale);

// to − from in seconds, for any two dates (no overflow at the ends of the
// range).
double secondsBetweenDates(Date from, Date to);

// The civil (Gregorian) day and the hour of `date` in the calendar's time zone.
struct LocalDay {
  int year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31

  // The day after this one.
  LocalDay next() const;
  bool operator==(const LocalDay&) const = default;
};
LocalDay localDay(Date date, const TextCalendar& calendar);
// 0-23.
int localHour(Date date, const TextCalendar& calendar);

}  // namespace kv
