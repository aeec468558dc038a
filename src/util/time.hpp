#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenza {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with the offset "+00:00" and a fraction of a second only
// when it is not zero, with 3, 6 or 9 digits (the fewest that are exact):
// "2026-03-01T09:05:07+00:00", "2026-03-01T09:05:07.120+00:00".
std::string rfc3339(std::int64_t unix_seconds, std::uint32_t nanos);
std::string rfc3339(SysTime t);
std::string rfc3339_now();
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" in
// either case); nullopt for anything else or an impossible date. A leap
// second reads as the second before it.
std::optional<SysTime> parse_rfc3339(std::string_view text);
// Milliseconds since 1970-01-01 UTC; 0 for a clock set before it.
std::int64_t unix_ms_now();

// Whole seconds with "Z": "2026-03-01T09:05:07Z".
std::string rfc3339_seconds_z(SysTime t);
// Milliseconds with "Z", as a browser writes times: "2026-03-01T09:05:07.120Z".
std::string rfc3339_millis_z(SysTime t);

// The current time: the system clock, unless a test has fixed it.
SysTime now();

// The calendar date of `t` in the computer's local time zone, "%Y-%m-%d".
std::string local_date(SysTime t);

}  // namespace quenza
