#pragma once
// The calendar in which the interface reads dates: the Gregorian calendar in
// one time zone. Decides what "today" and "tomorrow" are and which wall-clock
// time a date shows.
#include <string>

namespace kv {

struct TextCalendar {
  // An IANA time zone id ("Europe/Berlin"). Empty: the system's current zone
  // (TZ, else /etc/localtime). An unknown id counts as UTC.
  std::string timeZone;

  static TextCalendar current() { return TextCalendar{}; }

  bool operator==(const TextCalendar&) const = default;
};

}  // namespace kv
