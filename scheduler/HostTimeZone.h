#pragma once
// The system's current time zone, looked up afresh at every call.
//
// ICU's default zone is fixed when it is first asked for, so a change of the
// system's zone while the process runs (a new TZ, /etc/localtime relinked by
// the user or by timedated) would never reach the cadence slots. Here the
// zone's name is read again each time, which costs a getenv and a readlink;
// the ICU zone for a name is built once and copied while the name stays.
#include <unicode/timezone.h>

#include <memory>
#include <string>

namespace kv {

// The zone name that the TZ value (`tz`, null when TZ is unset) and the file
// at `localtime` (normally /etc/localtime, a link into a zoneinfo folder)
// give, read as glibc reads them: TZ when set ("Europe/Berlin",
// ":Europe/Berlin", a path into a zoneinfo folder; empty means UTC; anything
// else, such as a POSIX rule, as it stands), else the link's target below the
// zoneinfo folder. Empty when the file is no such link (a copied zone file).
std::string hostTimeZoneName(const char* tz, const std::string& localtime);

// The zone the system uses now (TZ, else /etc/localtime); when that names no
// zone ICU knows, ICU's own detection of the host zone. Thread-safe.
std::unique_ptr<icu::TimeZone> currentHostTimeZone();

}  // namespace kv
