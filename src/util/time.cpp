/*
 * Converts between system clock times and RFC 3339 text, and reads the current time. Formatting
 * breaks a time into whole seconds and a non-negative nanosecond part, then turns the seconds into
 * calendar fields with integer arithmetic. Parsing goes the other way through the calendar types
 * of std::chrono and subtracts the offset. The one piece of shared state is an atomic clock
 * override that now() consults; rfc3339_now and unix_ms_now read the system clock directly.
 */
#include "util/time.hpp"

#include <atomic>
#include <algorithm>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "util/test_seams.hpp"

namespace quenza {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian calendar from days since 1970-01-01 (H. Hinnant's
// civil_from_days), valid far beyond any time we write.
Civil civil(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // Integer division truncates toward zero, so a time before 1970 can leave a negative remainder;
  // borrowing a day brings it into 0..86399. For -1, day 0 and second -1 become day -1 and second
  // 86399, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counting from 0000-03-01 makes years start in March, so a leap day is the last day of its year
  // and shifts no later month.
  std::int64_t z = days + 719468;
  // A cycle of 400 years has 146097 days. The shift by 146096 rounds the division down for
  // negative z, which keeps doe in 0..146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March = 0 to February = 11. 1970-01-01 has doy 306, so mp is 10, d is
  // 1 and m is 1.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they need one more: 369 + 4 * 400 + 1 =
  // 1970.
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  auto secs = static_cast<unsigned>(rem);
  return {y, m, d, secs / 3600, secs / 60 % 60, secs % 60};
}

std::string date_time(std::int64_t unix_seconds) {
  Civil c = civil(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::pair<std::int64_t, std::uint32_t> split(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Same borrow as in civil(): one nanosecond before the epoch becomes second -1 with 999999999
  // ns, so the fraction always counts forward.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(frac)};
}

}  // namespace

std::string rfc3339(std::int64_t unix_seconds, std::uint32_t nanos) {
  std::string out = date_time(unix_seconds);
  // The coarsest exact unit wins: 120000000 gives ".120", 1500000 gives ".001500" and 1500 gives
  // ".000001500".
  if (nanos == 0) {
  } else if (nanos % 1000000 == 0) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::string rfc3339(SysTime t) {
  auto [secs, nanos] = split(t);
  return rfc3339(secs, nanos);
}

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

namespace {

// `n` ASCII digits at `pos` as a number, advancing `pos`; nullopt otherwise.
std::optional<unsigned> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // A failure at any point leaves `pos` untouched, since it moves only after the last digit has
  // been accepted.
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

bool take_char(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !take_char(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !take_char(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  if (!day || pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  auto hour = digits(s, pos, 2);
  if (!hour || !take_char(s, pos, ':')) return std::nullopt;
  auto minute = digits(s, pos, 2);
  if (!minute || !take_char(s, pos, ':')) return std::nullopt;
  auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100 ms, so ".12" gives 120000000. After nine digits scale is 0:
      // further digits are consumed but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(s, pos, 2);
    if (!oh || !take_char(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes together, so "-01:30" is -90.
    offset_minutes = sign * static_cast<std::int64_t>(*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                   std::chrono::day(*day)};
  // date.ok() rejects days such as 02-30. Second 60 is accepted at any minute and clamped to 59
  // below, with its fraction kept.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Local time minus offset is UTC: 09:05:07+02:00 becomes 07:05:07.
  std::int64_t secs = std::chrono::sys_days(date).time_since_epoch().count() * 86400 +
                      *hour * 3600 + *minute * 60 + std::min(*second, 59u) - offset_minutes * 60;
  auto ns = std::chrono::nanoseconds(secs * 1000000000 + nanos);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(ns));
}

namespace {
// Nanoseconds since the epoch of a fixed test clock; INT64_MIN when unset.
std::atomic<std::int64_t> g_now_override{INT64_MIN};
}  // namespace

SysTime now() {
  // Relaxed order is enough because the value stands alone and guards no other data.
  std::int64_t fixed = g_now_override.load(std::memory_order_relaxed);
  if (fixed == INT64_MIN) return std::chrono::system_clock::now();
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(fixed)));
}

std::string local_date(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // When the local conversion fails, the date falls back to UTC, cut from the front of the full
  // text.
  if (!localtime_r(&secs, &local)) return date_time(split(t).first).substr(0, 10);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

#ifdef QUENZA_TEST_HOOKS
namespace testing {
void set_now_override(std::optional<SysTime> t) {
  g_now_override.store(
      t ? std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count()
        : INT64_MIN,
      std::memory_order_relaxed);
}
}  // namespace testing
#endif

std::string rfc3339_seconds_z(SysTime t) { return date_time(split(t).first) + "Z"; }

std::string rfc3339_millis_z(SysTime t) {
  auto [secs, nanos] = split(t);
  // The division drops the rest instead of rounding, so 999999999 ns shows as .999 and never
  // spills into the next second.
  return fmt::format("{}.{:03}Z", date_time(secs), nanos / 1000000);
}

std::int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace quenza
