/*
 * Converts between TimePoint nanoseconds and calendar forms: local fields, ISO dates, RFC 3339
 * text and display stamps. Each conversion splits a time point into floored whole seconds and a
 * sub-second rest. The calendar work is done on "wall-clock seconds", a local date and time
 * counted as if it were UTC. LocalOffsetAt and UtcOfWallClock supply the step between wall-clock
 * and true seconds. FromSeconds saturates each result to the TimePoint range. LocalWallClock and
 * LocalStampFormatter keep per-hour facts about the zone, so repeated calls within one hour skip
 * most zone lookups.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "util/local_zone.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Split {
  int64_t secs;      // whole seconds since the epoch, rounded toward the past
  nanoseconds rest;  // 0 <= rest < 1 s
};

Split SplitSeconds(TimePoint t) {
  // Integer arithmetic: a seconds time point converted back to nanoseconds
  // would overflow at the ends of the span.
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  // C++ division truncates toward zero, so a negative remainder is moved into the previous second:
  // -1.5 s becomes secs -2 and rest 0.5 s.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {secs, nanoseconds{rest}};
}

TimePoint FromSeconds(int64_t secs, nanoseconds rest = nanoseconds{0}) {
  // The product of 128 bits cannot overflow. Results past the 64-bit nanosecond range, about 292
  // years either side of the epoch, saturate instead of wrapping.
  __int128 ns = static_cast<__int128>(secs) * 1'000'000'000 + rest.count();
  constexpr auto kMax = std::numeric_limits<TimePoint::rep>::max();
  constexpr auto kMin = std::numeric_limits<TimePoint::rep>::min();
  if (ns > kMax) return TimePoint::max();
  if (ns < kMin) return TimePoint::min();
  return TimePoint{TimePoint::duration{static_cast<TimePoint::rep>(ns)}};
}

// Rounds toward minus infinity: FloorDiv(-1, 86400) is -1, so one second before the epoch falls on
// the previous day, where plain division would give day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The fields of wall-clock seconds (a local date and time counted as if UTC).
LocalFields FieldsOfWall(int64_t wall) {
  int64_t day = FloorDiv(wall, 86400);
  // Floored division keeps this remainder in 0..86399 even for wall times before the epoch.
  int64_t in_day = wall - day * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(in_day / 3600),
          static_cast<int>(in_day / 60 % 60),
          static_cast<int>(in_day % 60)};
}

// Wall-clock seconds of `f`, fields out of their range carried over as
// mktime(3) does: month 13 is January of the next year, 31 February is 3
// March (2 March in a leap year), hour 24 is the next day.
int64_t WallOfFields(const LocalFields& f) {
  int64_t months = int64_t{f.year} * 12 + (f.month - 1);
  int64_t year = FloorDiv(months, 12);
  // The month is carried into the year through a total month count: year 2024, month 13 gives
  // months 24300, which is year 2025, month 1, and month 0 likewise becomes December of the year
  // before.
  unsigned month = static_cast<unsigned>(months - year * 12 + 1);
  auto first = std::chrono::sys_days{std::chrono::year{static_cast<int>(year)} / std::chrono::month{month} /
                                     std::chrono::day{1}};
  // The day is added as a count to the first of the month, so an overflowing or zero day needs no
  // further normalising; day 0 is the last day of the previous month.
  int64_t day = first.time_since_epoch().count() + (f.day - 1);
  return day * 86400 + int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 + f.second;
}

// Fills in the weekday and day of the year itself, because strftime reads them for conversions
// such as %a and %j. The fields must name a real calendar day, as ToLocalFields gives them.
std::tm TmOfFields(const LocalFields& f) {
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  std::chrono::year_month_day ymd{std::chrono::year{f.year}, std::chrono::month{static_cast<unsigned>(f.month)},
                                  std::chrono::day{static_cast<unsigned>(f.day)}};
  std::chrono::sys_days day{ymd};
  // c_encoding counts Sunday as 0, the same numbering tm_wday uses.
  tm.tm_wday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - std::chrono::sys_days{ymd.year() / std::chrono::January / 1}).count());
  // The fields carry no daylight-saving flag, so it is left as unknown.
  tm.tm_isdst = -1;
  return tm;
}

// Reads exactly `width` decimal digits at `pos`.
bool Digits(std::string_view text, size_t pos, size_t width, int& value) {
  // Checks the bounds first, so a short text fails instead of being read past its end.
  if (pos + width > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of `text` as a real calendar day.
std::optional<std::chrono::year_month_day> ReadDate(std::string_view text) {
  int y, m, d;
  // Digits already ensures at least four bytes, and the size check comes before the indexes 4 and
  // 7 are read.
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, m) || text[7] != '-' ||
      !Digits(text, 8, 2, d)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses dates that are not real, for example 2023-02-29, month 00 or day 32.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

std::optional<std::chrono::year_month_day> ParseIsoDate(std::string_view text) {
  // ReadDate accepts trailing text, which ParseRFC3339 needs, so the exact length is checked here.
  if (text.size() != 10) return std::nullopt;
  return ReadDate(text);
}

std::chrono::seconds LocalOffset(TimePoint t) { return seconds{LocalOffsetAt(SplitSeconds(t).secs)}; }

LocalFields ToLocalFields(TimePoint t) {
  int64_t secs = SplitSeconds(t).secs;
  // The sub-second rest is dropped, so 23:59:59.9 local still yields 23:59:59.
  return FieldsOfWall(secs + LocalOffsetAt(secs));
}

std::optional<TimePoint> FromLocalFields(const LocalFields& fields) {
  // nullopt when UtcOfWallClock gives no moment for those wall-clock seconds.
  auto secs = UtcOfWallClock(WallOfFields(fields));
  if (!secs) return std::nullopt;
  return FromSeconds(*secs);
}

std::optional<TimePoint> LocalWallClock::FromLocalFields(const LocalFields& fields) {
  int64_t wall = WallOfFields(fields);
  // Floors to the hour with a remainder made non-negative: wall -1 gives -1 + 3600 = 3599, so the
  // hour is -3600.
  int64_t hour = wall - ((wall % 3600) + 3600) % 3600;
  if (hour != hour_) {
    hour_ = hour;
    shift_.reset();
    auto first = UtcOfWallClock(hour), last = UtcOfWallClock(hour + 3599);
    // An offset that holds from three hours before the hour to three hours
    // after it (checked hourly: zones change theirs months apart) gives each
    // of its wall-clock times exactly one moment, the one mktime(3) finds; only
    // a change of more than three hours could repeat one.
    if (first && last && *last - *first == 3599) {
      // The offset is wall time minus UTC, so the shift is its negation. In a zone at +3600, wall
      // 12:00 maps to 11:00 UTC with a shift of -3600.
      int64_t offset = hour - *first;
      bool steady = true;
      for (int64_t h = 0; h <= 3 && steady; ++h) {
        steady = LocalOffsetAt(*first - h * 3600) == offset && LocalOffsetAt(*last + h * 3600) == offset;
      }
      if (steady) shift_ = -offset;
    }
  }
  // The leading :: calls the free FromLocalFields, not this member. It is the path taken for hours
  // around an offset change.
  if (!shift_) return ::FromLocalFields(fields);
  return FromSeconds(wall + *shift_);
}

std::string FormatRFC3339Local(TimePoint t) {
  int64_t secs = SplitSeconds(t).secs;
  int64_t offset = LocalOffsetAt(secs);
  LocalFields f = FieldsOfWall(secs + offset);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
  // The offset is written in whole minutes, and any seconds of it are dropped. A zero offset is
  // written as "Z", and -5400 s becomes "-01:30". The sub-second rest of `t` is never written.
  int64_t offset_min = offset / 60;
  if (offset_min == 0) {
    out += 'Z';
  } else {
    char sign = offset_min < 0 ? '-' : '+';
    if (offset_min < 0) offset_min = -offset_min;
    out += fmt::format("{}{:02}:{:02}", sign, offset_min / 60, offset_min % 60);
  }
  return out;
}

std::string FormatUtcStamp(TimePoint t) {
  // The sub-second rest is dropped, not rounded.
  return FormatUtcStamp(std::chrono::sys_seconds{seconds{SplitSeconds(t).secs}});
}

std::string FormatUtcStamp(std::chrono::sys_seconds t) {
  // Flooring to days puts times before the epoch on the previous day, so the time of day is always
  // non-negative for hh_mm_ss.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss clock{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// Written by hand: strptime(3) neither checks the day against the month nor
// reads a fraction or a "+hh:mm" offset.
std::optional<TimePoint> ParseRFC3339(std::string_view text) {
  auto date = ReadDate(text);
  int h, mi, s;
  // A valid date already guarantees ten bytes, and the size check comes before text[10] is read.
  // Seconds stop at 59, so a leap second is refused.
  if (!date || text.size() < 19 || text[10] != 'T' || !Digits(text, 11, 2, h) || text[13] != ':' ||
      !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s) || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t fraction_ns = 0;
  // A fraction is read only when a digit follows its point or comma. After nine digits the scale
  // falls to 0, so further digits add nothing. Example: ".5" gives 500000000 ns.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && text[pos + 1] >= '0' && text[pos + 1] <= '9') {
    ++pos;
    int64_t scale = 100'000'000;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      fraction_ns += (text[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
    }
  }
  int64_t offset_s = 0;
  std::string_view zone = text.substr(pos);
  // The rest must be exactly "Z" or a six-byte "+hh:mm" offset, so a lowercase "z", trailing text
  // or a missing zone all fail.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !Digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_s = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset_s = -offset_s;
  }
  int64_t day = std::chrono::sys_days{*date}.time_since_epoch().count();
  // Subtracting the offset gives UTC: "12:00:00+02:00" is 10:00:00 UTC, and "+05:30" subtracts
  // 19800 s.
  int64_t secs = day * 86400 + h * 3600 + mi * 60 + s - offset_s;
  return FromSeconds(secs, nanoseconds{fraction_ns});
}

std::optional<TimePoint> ParseLocalDate(std::string_view text) {
  auto date = ParseIsoDate(text);
  if (!date) return std::nullopt;
  // Midnight at the start of that day in the local zone.
  return FromLocalFields({static_cast<int>(date->year()), static_cast<int>(static_cast<unsigned>(date->month())),
                          static_cast<int>(static_cast<unsigned>(date->day())), 0, 0, 0});
}

TimePoint AddLocalDate(TimePoint t, int years, int months, int days) {
  Split split = SplitSeconds(t);
  // Works on local fields, so the time of day is kept and the sub-second rest is added back at the
  // end. Jan 31 plus one month is Feb 31, which WallOfFields carries to Mar 3 (Mar 2 in a leap
  // year).
  LocalFields f = FieldsOfWall(split.secs + LocalOffsetAt(split.secs));
  f.year += years;
  f.month += months;
  f.day += days;
  auto secs = UtcOfWallClock(WallOfFields(f));
  if (!secs) {
    // Without a result, the direction picks the end to saturate to. A year weighs as 12 months of
    // 31 days, so with mixed signs the larger part wins: +1 year and -300 days give 72, so
    // forward.
    bool forward = years * 372LL + months * 31LL + days > 0;
    return forward ? TimePoint::max() : TimePoint::min();
  }
  return FromSeconds(*secs, split.rest);
}

std::optional<TimePoint> ParseLocalMonth(std::string_view text) {
  if (text.size() != 7) return std::nullopt;
  // The length check leaves ParseIsoDate to check the "YYYY-MM" form once "-01" is appended, so
  // the result is local midnight on the first of the month.
  return ParseLocalDate(std::string(text) + "-01");
}

TimePoint StartOfLocalMonth(TimePoint t) {
  LocalFields f = ToLocalFields(t);
  f.day = 1;
  f.hour = f.minute = f.second = 0;
  // When the start of the month has no moment, `t` is returned unchanged.
  return FromLocalFields(f).value_or(t);
}

std::string FormatLocal(TimePoint t, const char* format) {
  std::tm tm = TmOfFields(ToLocalFields(t));
  char buf[256];
  // strftime returns 0 when the result does not fit the 256 bytes, and the string is then empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string_view LocalStampFormatter::Format(TimePoint t) {
  int64_t secs = SplitSeconds(t).secs;
  // The cache is keyed by the UTC hour, floored the same way as in LocalWallClock.
  int64_t hour = secs - ((secs % 3600) + 3600) % 3600;
  if (hour != hour_) {
    hour_ = hour;
    offset_ = LocalOffsetAt(hour);
    // A zone changes its offset at most once within an hour, so equal offsets
    // at both ends hold for the whole hour.
    steady_ = offset_ == LocalOffsetAt(hour + 3599);
  }
  // In an hour with an offset change, FormatLocal resolves the time through the zone. Its text is
  // copied into the member buffer in the same layout, so the view stays valid only until the next
  // call.
  if (!steady_) {
    std::string text = FormatLocal(t, "%d.%m.%Y %H:%M:%S");
    size_t n = text.copy(text_, sizeof text_);
    return {text_, n};
  }
  // In a steady hour one addition gives the wall time, for example "05.03.2024 14:07:09", with no
  // zone lookup.
  std::chrono::sys_seconds wall{seconds{secs + offset_}};
  auto day = std::chrono::floor<std::chrono::days>(wall);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{wall - day};
  auto end =
      fmt::format_to_n(text_, sizeof text_, "{:02}.{:02}.{:04} {:02}:{:02}:{:02}", static_cast<unsigned>(ymd.day()),
                       static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
  return {text_, end.size};
}
