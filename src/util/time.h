#pragma once
// Points in time and their texts. Local time is the zone of the process as the
// platform keeps it (on POSIX systems the C library's, so `TZ` is honoured; on
// Windows the system's time-zone rules). Any thread may call.
//
// A TimePoint counts nanoseconds, so it spans the years 1678 to 2261. The
// zero point of the system ("never", an unreadable time) is TimePoint{}, the
// Unix epoch. Results that would fall outside the span saturate at its ends.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

using TimePoint = std::chrono::system_clock::time_point;

// Local wall-clock date and time: month 1-12, day 1-31, hour 0-23.
struct LocalFields {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The local wall-clock fields of `t` (the fraction of a second dropped).
LocalFields ToLocalFields(TimePoint t);

// The moment at which the local wall clock shows `fields`. Fields out of
// their range carry over as in mktime(3) (31 February is 3 March in a common
// year). In the hour repeated when the clocks go back, and in the hour they
// skip going forward, the choice is that of UtcOfWallClock (util/local_zone.h).
// Nothing when the moment cannot be represented.
std::optional<TimePoint> FromLocalFields(const LocalFields& fields);

// FromLocalFields for long runs of times, such as the rows of a fetch: the
// same answers, with the zone's rules asked of the C library once per hour of
// wall-clock time instead of per call (mktime(3) looks at the zone's file each
// time). One object per thread.
class LocalWallClock {
 public:
  std::optional<TimePoint> FromLocalFields(const LocalFields& fields);

 private:
  int64_t hour_ = std::numeric_limits<int64_t>::min();  // start of the cached wall-clock hour
  std::optional<int64_t> shift_;                        // UTC minus wall clock for every second of it; none: not steady
};

// Local wall-clock time minus UTC at `t`.
std::chrono::seconds LocalOffset(TimePoint t);

// "YYYY-MM-DD" exactly, a real calendar day (no 30 February); nothing
// otherwise.
std::optional<std::chrono::year_month_day> ParseIsoDate(std::string_view text);

// RFC 3339 with the local offset and whole seconds (the fraction dropped):
// "2025-03-14T09:05:00+01:00"; "Z" instead of an offset of zero.
std::string FormatRFC3339Local(TimePoint t);

// The stored form of a time: UTC, whole seconds (the fraction dropped), zone
// designator Z: "YYYY-MM-DDThh:mm:ssZ", always 20 characters, so that texts
// compare in time order. The second form takes any instant, also one beyond
// a TimePoint's span.
std::string FormatUtcStamp(TimePoint t);
std::string FormatUtcStamp(std::chrono::sys_seconds t);

// Reads RFC 3339: "YYYY-MM-DDThh:mm:ss", an optional fraction of a second,
// then "Z" or "+hh:mm"/"-hh:mm". Fields are range-checked (no 30 February).
// Nothing when the text is not of that form.
std::optional<TimePoint> ParseRFC3339(std::string_view text);

// 00:00:00 local time of the day "YYYY-MM-DD" (exactly that layout, a real
// calendar day); nothing otherwise.
std::optional<TimePoint> ParseLocalDate(std::string_view text);

// `t` moved by whole calendar units in local time, keeping the clock time: a
// day the target month lacks rolls over into the month after it (31 May less
// three months is 3 March in a common year), and a day across a daylight-saving
// change is 23 or 25 hours.
TimePoint AddLocalDate(TimePoint t, int years, int months, int days);

// 00:00:00 local time of the first day of the month "YYYY-MM" (exactly that
// layout, month 01-12); nothing otherwise.
std::optional<TimePoint> ParseLocalMonth(std::string_view text);

// 00:00:00 local time of the first day of `t`'s local month.
TimePoint StartOfLocalMonth(TimePoint t);

// `t` in local time through strftime(3) `format`, e.g. "%d.%m.%Y %H:%M:%S" or
// "%Y%m%d". The fraction of a second is dropped.
std::string FormatLocal(TimePoint t, const char* format);

// `t` in local time as "DD.MM.YYYY HH:MM:SS" (the fraction dropped), as
// FormatLocal with that format gives it, for long runs of rows: the zone's
// offset is asked of the C library once per hour of time instead of per call.
// One object per thread.
class LocalStampFormatter {
 public:
  std::string_view Format(TimePoint t);

 private:
  int64_t hour_ = std::numeric_limits<int64_t>::min();  // start of the cached hour, UTC seconds
  int64_t offset_ = 0;                                  // local minus UTC within it
  bool steady_ = false;                                 // the offset is the same at both ends of the hour
  char text_[64];
};
