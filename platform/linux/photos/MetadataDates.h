#pragma once
// Capture dates as the files write them, turned into seconds since
// 1970-01-01 UTC. A date without a time-zone offset is local time of this
// machine's time zone (as photo applications show it). Invalid or blank
// dates ("0000:00:00 00:00:00") give no value.
#include <optional>
#include <string_view>

namespace kv {

// EXIF: "YYYY:MM:DD HH:MM:SS", with the sub-second digits ("123") and the
// offset ("+02:00") of the companion tags when present.
std::optional<double> exifDateSeconds(std::string_view dateTime, std::string_view subSeconds = {},
                                      std::string_view offset = {});

// ISO 8601 as QuickTime and XMP write it: "2024-05-01T12:34:56+0200",
// "...+02:00", "...Z", with optional fractional seconds; date and time may
// also be separated by a space, and the time or seconds may be missing.
std::optional<double> isoDateSeconds(std::string_view text);

// A time-zone offset "+HH:MM", "+HHMM", "+HH" or "Z" in seconds east of UTC.
std::optional<int> offsetSeconds(std::string_view text);

}  // namespace kv
