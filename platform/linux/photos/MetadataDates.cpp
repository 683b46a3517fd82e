/*
 * Parses EXIF and ISO 8601 date strings and time-zone offsets into seconds since the epoch. Both
 * date parsers read digit fields at fixed positions into a Civil value and collect an optional
 * fraction and offset. They pass these to toSeconds, which checks plausibility and converts with
 * timegm when an offset is known, or with mktime in the machine's zone when none is. A malformed
 * field gives no value rather than a partial one.
 */
#include "platform/linux/photos/MetadataDates.h"

#include <cmath>
#include <ctime>
#include <string>

namespace kv {

namespace {

// Reads exactly n decimal digits starting at `at`. It fails and leaves `out` untouched when the
// text is too short or any character is not a digit. For example, digits("2024:05", 0, 4, y) sets
// y to 2024.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Strips spaces and NUL bytes from both ends, so padding around a field does not break the fixed
// positions below.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Rejects the blank date "0000:00:00 00:00:00" because its year and month are 0. Day 31 passes for
// any month, and hour 24 and second 60 pass too; timegm and mktime normalize such values into the
// next month, day or minute.
bool plausible(const Civil& c) {
  return c.year >= 1800 && c.year <= 9999 && c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 &&
         c.hour <= 24 && c.minute <= 59 && c.second <= 60;
}

// Seconds since the epoch of a civil time in UTC, or in local time without an
// offset.
std::optional<double> toSeconds(const Civil& c, double fraction, std::optional<int> offset) {
  if (!plausible(c)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  std::time_t t;
  // timegm reads the fields as UTC, and subtracting the offset (seconds east) gives the real
  // instant. For example, 12:00 at +02:00 loses 7200 s and becomes 10:00 UTC.
  if (offset) {
    t = timegm(&tm);
    t -= *offset;
  } else {
    // -1 lets mktime decide whether daylight saving applied at that local time.
    tm.tm_isdst = -1;
    t = mktime(&tm);
  }
  return static_cast<double>(t) + fraction;
}

// Reads the digits as a decimal fraction: "123" gives 0.1 + 0.02 + 0.003 = 0.123. It stops at the
// first non-digit, and empty text gives 0.
double fractionOf(std::string_view digitsText) {
  double f = 0, scale = 0.1;
  for (char ch : digitsText) {
    if (ch < '0' || ch > '9') break;
    f += (ch - '0') * scale;
    scale /= 10;
  }
  return f;
}

}  // namespace

// For example, "-05:30" gives -(5·3600 + 30·60) = -19800, and "+05" gives 18000.
std::optional<int> offsetSeconds(std::string_view text) {
  text = trim(text);
  if (text == "Z" || text == "z") return 0;
  if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  int hours = 0, minutes = 0;
  if (!digits(text, 1, 2, hours)) return std::nullopt;
  std::size_t at = 3;
  // The colon between hours and minutes is optional, so "+0530" and "+05:30" both parse.
  if (at < text.size() && text[at] == ':') ++at;
  if (at < text.size()) {
    // Minutes must be exactly two digits that end the text, so "+05:3" or "+0530x" fail.
    if (!digits(text, at, 2, minutes) || at + 2 != text.size()) return std::nullopt;
  }
  // Hours up to 18 are accepted, matching the widest offset range in use.
  if (hours > 18 || minutes > 59) return std::nullopt;
  const int seconds = hours * 3600 + minutes * 60;
  return text[0] == '-' ? -seconds : seconds;
}

std::optional<double> exifDateSeconds(std::string_view dateTime, std::string_view subSeconds, std::string_view offset) {
  dateTime = trim(dateTime);
  Civil c;
  // "YYYY:MM:DD HH:MM:SS"; some writers use "-" in the date.
  if (dateTime.size() < 19 || !digits(dateTime, 0, 4, c.year) || !digits(dateTime, 5, 2, c.month) ||
      !digits(dateTime, 8, 2, c.day) || !digits(dateTime, 11, 2, c.hour) || !digits(dateTime, 14, 2, c.minute) ||
      !digits(dateTime, 17, 2, c.second)) {
    return std::nullopt;
  }
  std::optional<int> zone;
  // A blank offset means local time. A malformed offset also leaves `zone` empty, so the date is
  // still read as local time rather than rejected.
  if (!trim(offset).empty()) zone = offsetSeconds(offset);
  return toSeconds(c, fractionOf(trim(subSeconds)), zone);
}

std::optional<double> isoDateSeconds(std::string_view text) {
  text = trim(text);
  Civil c;
  if (!digits(text, 0, 4, c.year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, c.month) ||
      text[7] != '-' || !digits(text, 8, 2, c.day)) {
    return std::nullopt;
  }
  std::size_t at = 10;
  double fraction = 0;
  // The time is optional; "2024-05-01" alone gives local midnight.
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    // The `at + 2 >= size` test makes sure text[at + 2] exists before the colon is compared.
    if (!digits(text, at, 2, c.hour) || at + 2 >= text.size() || text[at + 2] != ':' ||
        !digits(text, at + 3, 2, c.minute)) {
      return std::nullopt;
    }
    at += 5;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2, c.second)) return std::nullopt;
      at += 3;
      // Both '.' and ',' introduce the fraction, and all the digits that follow are taken.
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        fraction = fractionOf(text.substr(start, at - start));
      }
    }
  }
  std::optional<int> zone;
  // Anything left must be a valid offset, otherwise the whole date is rejected. For example,
  // "+0200" leaves 7200.
  if (at < text.size()) {
    zone = offsetSeconds(text.substr(at));
    if (!zone) return std::nullopt;
  }
  return toSeconds(c, fraction, zone);
}

}  // namespace kv
