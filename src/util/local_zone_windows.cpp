// The local time zone from the Windows time-zone rules of each year (the
// zone chosen in the system's settings; `TZ` is not read). The rules are read
// once per year and kept: a change of the zone takes effect at the next start,
// as with the C library on POSIX systems.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "util/local_zone.h"

namespace {

// The rule of one year, in seconds; offsets are local minus UTC.
struct YearRule {
  bool has_daylight = false;
  int64_t standard_offset = 0;
  int64_t daylight_offset = 0;
  int64_t daylight_start = 0;  // UTC seconds
  int64_t daylight_end = 0;    // UTC seconds
};

constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30827;

int64_t DaysOf(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
      .time_since_epoch()
      .count();
}

// Wall-clock seconds of a change in `year` as the rules give it: either a
// fixed date (wYear set) or "the wDay-th wDayOfWeek of wMonth" (5: the last).
int64_t WallOfChange(const SYSTEMTIME& rule, int year) {
  int64_t day;
  if (rule.wYear != 0) {
    day = DaysOf(year, rule.wMonth, rule.wDay);
  } else {
    using namespace std::chrono;
    year_month ym{std::chrono::year{year}, month{rule.wMonth}};
    weekday wanted{rule.wDayOfWeek};
    sys_days first{ym / 1};
    sys_days hit = first + (wanted - weekday{first});
    hit += weeks{rule.wDay - 1};
    while (year_month_day{hit}.month() != ym.month()) hit -= weeks{1};
    day = hit.time_since_epoch().count();
  }
  return day * 86400 + rule.wHour * 3600 + rule.wMinute * 60 + rule.wSecond;
}

YearRule ReadRule(int year) {
  TIME_ZONE_INFORMATION info{};
  if (!::GetTimeZoneInformationForYear(static_cast<USHORT>(year), nullptr, &info) &&
      ::GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) {
    return {};
  }
  YearRule rule;
  rule.standard_offset = -int64_t{info.Bias + info.StandardBias} * 60;
  rule.daylight_offset = -int64_t{info.Bias + info.DaylightBias} * 60;
  rule.has_daylight =
      info.StandardDate.wMonth != 0 && info.DaylightDate.wMonth != 0 && rule.standard_offset != rule.daylight_offset;
  if (rule.has_daylight) {
    // Daylight time starts at a standard-time wall clock and ends at a
    // daylight-time one.
    rule.daylight_start = WallOfChange(info.DaylightDate, year) - rule.standard_offset;
    rule.daylight_end = WallOfChange(info.StandardDate, year) - rule.daylight_offset;
  }
  return rule;
}

YearRule RuleOf(int year) {
  static std::mutex mutex;
  static std::map<int, YearRule> rules;
  std::lock_guard lock(mutex);
  auto found = rules.find(year);
  if (found == rules.end()) found = rules.emplace(year, ReadRule(year)).first;
  return found->second;
}

int YearOf(int64_t utc) {
  std::chrono::sys_days day{std::chrono::days{utc / 86400 - (utc % 86400 < 0)}};
  return static_cast<int>(std::chrono::year_month_day{day}.year());
}

}  // namespace

int64_t LocalOffsetAt(int64_t utc) {
  int year = std::clamp(YearOf(utc), kFirstYear, kLastYear);
  YearRule rule = RuleOf(year);
  if (!rule.has_daylight) return rule.standard_offset;
  bool in_daylight = rule.daylight_start < rule.daylight_end
                         ? utc >= rule.daylight_start && utc < rule.daylight_end
                         : utc >= rule.daylight_start || utc < rule.daylight_end;  // southern hemisphere
  return in_daylight ? rule.daylight_offset : rule.standard_offset;
}

std::optional<int64_t> UtcOfWallClock(int64_t wall) {
  int year = YearOf(wall);
  if (year < kFirstYear || year > kLastYear) return std::nullopt;
  // Offsets never reach a day, so the offsets a day before and after are
  // those on either side of any change near `wall`.
  int64_t before = LocalOffsetAt(wall - 86400);
  int64_t after = LocalOffsetAt(wall + 86400);
  bool before_fits = LocalOffsetAt(wall - before) == before;
  bool after_fits = LocalOffsetAt(wall - after) == after;
  if (before_fits && after_fits) return std::min(wall - before, wall - after);
  if (after_fits) return wall - after;
  return wall - before;  // also a wall clock that the change skipped
}
