/*
 * Checks the time helpers: RFC 3339 parsing and formatting in UTC and in the local zone, local
 * calendar dates and arithmetic, conversion between instants and local wall-clock fields across
 * daylight-saving changes, and two cached converters against the uncached ones. Each test that
 * reads local time sets the zone with ScopedTimeZone, which sets TZ and reloads it for its scope,
 * so results do not depend on the machine's zone.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <array>

#include "test_support.h"

namespace {

using std::chrono::milliseconds;

// value() throws when the text does not parse, so a mistyped instant in a table fails the test
// instead of being compared as an empty value.
TimePoint At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

TEST(Time, FormatsLocalOffsetWithWholeSeconds) {
  struct {
    const char* zone;
    const char* instant;
    const char* want;
  } cases[] = {
      {"UTC", "2025-03-14T09:05:00Z", "2025-03-14T09:05:00Z"},
      {"Europe/London", "2025-01-14T09:05:00Z", "2025-01-14T09:05:00Z"},
      {"Europe/London", "2025-07-14T09:05:00Z", "2025-07-14T10:05:00+01:00"},
      {"Europe/Bratislava", "2025-03-14T08:05:00.999Z", "2025-03-14T09:05:00+01:00"},
      {"Europe/Bratislava", "2025-08-14T07:05:07Z", "2025-08-14T09:05:07+02:00"},
      {"America/New_York", "2025-03-14T09:05:00Z", "2025-03-14T05:05:00-04:00"},
      {"Asia/Kolkata", "2025-03-14T23:59:59Z", "2025-03-15T05:29:59+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
    // Each case sets its own zone, restored at the end of the iteration.
    ScopedTimeZone tz(c.zone);
    // The fraction is dropped, not rounded (08:05:00.999Z gives 09:05:00+01:00), a zero offset is
    // written "Z" rather than "+00:00", and Kolkata's +05:30 moves 23:59:59Z into the next local
    // day.
    EXPECT_EQ(FormatRFC3339Local(At(c.instant)), c.want);
  }
}

TEST(Time, UtcStampIsTwentyCharactersWithFractionDropped) {
  ScopedTimeZone tz("Europe/Bratislava");  // the stamp must not depend on it
  // The fraction goes toward the earlier second even before 1970: 500 ms before the epoch gives
  // 23:59:59 of the previous day, not midnight. TimePoint::min() and max() give the ends of the
  // span in 1677 and 2262.
  struct {
    TimePoint t;
    const char* want;
  } cases[] = {
      {At("2025-03-14T00:30:00.987+01:00"), "2025-03-13T23:30:00Z"},
      {At("2025-12-31T23:59:59.999999999Z"), "2025-12-31T23:59:59Z"},
      {TimePoint{} - milliseconds(500), "1969-12-31T23:59:59Z"},
      {TimePoint{}, "1970-01-01T00:00:00Z"},
      {TimePoint::min(), "1677-09-21T00:12:43Z"},
      {TimePoint::max(), "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatUtcStamp(c.t), c.want);
  }  // Instants beyond a TimePoint's span, in whole seconds.
  using namespace std::chrono;
  EXPECT_EQ(FormatUtcStamp(sys_seconds{sys_days{year{2300} / 2 / 28}} + hours(23) + seconds(59)),
            "2300-02-28T23:00:59Z");
  EXPECT_EQ(FormatUtcStamp(sys_seconds{sys_days{year{1600} / 1 / 1}}), "1600-01-01T00:00:00Z");
}

TEST(Time, ParsesRfc3339) {
  TimePoint base = At("2025-03-14T09:05:00Z");
  struct {
    const char* text;
    TimePoint want;
  } good[] = {
      {"2025-03-14T10:05:00+01:00", base},
      {"2025-03-14T04:35:00-04:30", base},
      {"2025-03-14T09:05:00.25Z", base + milliseconds(250)},
      {"2025-03-14T09:05:00,25Z", base + milliseconds(250)},
      {"2024-02-29T00:00:00Z", At("2024-02-28T23:00:00-01:00")},
      {"1000-01-01T00:00:00Z", TimePoint::min()},
  };
  // The offset is subtracted to reach UTC, so 10:05+01:00 and 04:35-04:30 are both 09:05Z; a comma
  // works as the decimal mark like a dot, and a year before the span clamps to TimePoint::min()
  // instead of failing.
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRFC3339(c.text), c.want);
  }
  // The grammar is strict: upper-case "T" and "Z", an offset that is present and has a colon,
  // hours up to 23, offsets below 24:00, seconds up to 59 with no leap second, a date that exists,
  // a four-digit year and nothing after the offset.
  const char* bad[] = {
      "",
      "2025-03-14",
      "2025-03-14 09:05:00Z",
      "2025-03-14t09:05:00Z",
      "2025-03-14T09:05:00",
      "2025-03-14T09:05:00z",
      "2025-03-14T09:05:00+0100",
      "2025-03-14T09:05:00+24:00",
      "2025-03-14T09:05:00Zjunk",
      "2025-03-14T09:05:00.Z",
      "2025-02-29T09:05:00Z",
      "2025-13-01T09:05:00Z",
      "2025-03-14T24:00:00Z",
      "2025-03-14T09:60:00Z",
      "2025-03-14T09:05:60Z",
      "25-03-14T09:05:00Z",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseRFC3339(text), std::nullopt);
  }
}

TEST(Time, LocalDatesAndCalendarArithmetic) {
  ScopedTimeZone tz("Europe/Bratislava");
  // A date means local midnight with that date's own offset: +01:00 on the day of the spring
  // change, +02:00 in August. 9999-12-31 lies beyond the span and clamps to TimePoint::max().
  EXPECT_EQ(ParseLocalDate("2025-03-30"), At("2025-03-30T00:00:00+01:00"));
  EXPECT_EQ(ParseLocalDate("2025-08-14"), At("2025-08-14T00:00:00+02:00"));
  EXPECT_EQ(ParseLocalDate("9999-12-31"), TimePoint::max());
  for (const char* bad : {"", "2026-02-30", "14.08.2026", "2026-1-05", "2026-01-05x", "2026-01-05T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseLocalDate(bad), std::nullopt);
  }

  struct {
    const char* from;
    int years, months, days;
    const char* want;
  } moves[] = {
      {"2025-05-31T10:00:00+02:00", 0, -3, 0, "2025-03-03T10:00:00+01:00"},
      {"2024-05-31T10:00:00+02:00", 0, -3, 0, "2024-03-02T10:00:00+01:00"},
      {"2025-03-29T12:00:00+01:00", 0, 0, 1, "2025-03-30T12:00:00+02:00"},  // 23 hours
      {"2025-10-25T12:00:00+02:00", 0, 0, 1, "2025-10-26T12:00:00+01:00"},  // 25 hours
      {"2025-12-31T23:30:00+01:00", 0, 0, 1, "2026-01-01T23:30:00+01:00"},
      {"2024-02-29T08:00:00+01:00", 1, 0, 0, "2025-03-01T08:00:00+01:00"},
  };
  // Years and months go onto the local date first and an overflowing day carries on: 31 May minus
  // three months is 31 February, which becomes 3 March in 2025 (28 days) and 2 March in 2024 (29).
  // The wall-clock time stays, so a day across a clock change lasts 23 or 25 hours.
  for (const auto& m : moves) {
    SCOPED_TRACE(m.from);
    EXPECT_EQ(FormatRFC3339Local(AddLocalDate(At(m.from), m.years, m.months, m.days)), m.want);
  }
  // Sub-second parts survive the move, and TimePoint::max() stays at max instead of overflowing.
  EXPECT_EQ(AddLocalDate(At("2025-03-14T09:05:00.250Z"), 0, 0, 1), At("2025-03-15T09:05:00.250Z"));
  EXPECT_EQ(AddLocalDate(TimePoint::max(), 0, 0, 1), TimePoint::max());

  // The month is found in local time: 22:30Z on 31 July is already 00:30 on 1 August in
  // Bratislava, so the start is 1 August.
  EXPECT_EQ(StartOfLocalMonth(At("2025-08-01T00:30:00+02:00")), At("2025-08-01T00:00:00+02:00"));
  EXPECT_EQ(StartOfLocalMonth(At("2025-07-31T22:30:00Z")), At("2025-08-01T00:00:00+02:00"));
  // The pattern is strftime-style and the fraction is dropped, so 07.9 seconds prints as 07.
  EXPECT_EQ(FormatLocal(At("2026-08-14T07:05:07.9Z"), "%d.%m.%Y %H:%M:%S"), "14.08.2026 09:05:07");
  EXPECT_EQ(FormatLocal(At("2026-08-13T22:30:00Z"), "%Y%m%d"), "20260814");
}

TEST(Time, LocalFieldsCarryOverAndTheChangesOfTheClock) {
  ScopedTimeZone tz("Europe/Bratislava");
  // Out-of-range fields carry as mktime(3) carries them: 31 February 2025 is three days past 28
  // February, month 13 is January of the next year, and day 0 hour 24 is 31 December plus 24
  // hours.
  EXPECT_EQ(FromLocalFields({2025, 2, 31, 10, 0, 0}), At("2025-03-03T10:00:00+01:00"));
  EXPECT_EQ(FromLocalFields({2024, 2, 31, 10, 0, 0}), At("2024-03-02T10:00:00+01:00"));
  EXPECT_EQ(FromLocalFields({2025, 13, 1, 0, 0, 0}), At("2026-01-01T00:00:00+01:00"));
  EXPECT_EQ(FromLocalFields({2025, 1, 0, 24, 0, 0}), At("2025-01-01T00:00:00+01:00"));
  // Through the autumn change in ascending order, as the PBX's rows come: the
  // repeated hour is read on its first pass.
  EXPECT_EQ(FromLocalFields({2025, 10, 26, 1, 59, 0}), At("2025-10-26T01:59:00+02:00"));
  EXPECT_EQ(FromLocalFields({2025, 10, 26, 2, 30, 0}), At("2025-10-26T02:30:00+02:00"));
  // Once the repeated hour is over, 03:00 can only be read at +01:00.
  EXPECT_EQ(FromLocalFields({2025, 10, 26, 3, 0, 0}), At("2025-10-26T03:00:00+01:00"));
  // The hour skipped in spring: read with the offset before the change.
  EXPECT_EQ(FromLocalFields({2025, 3, 30, 2, 30, 0}), At("2025-03-30T03:30:00+02:00"));

  // The second pass of the repeated hour (02:30:59.9 at +01:00) still yields 02:30:59 with the
  // fraction dropped, so fields alone cannot tell the two passes apart.
  LocalFields second_pass = ToLocalFields(At("2025-10-26T02:30:59.9+01:00"));
  EXPECT_EQ((std::array{second_pass.year, second_pass.month, second_pass.day, second_pass.hour, second_pass.minute,
                        second_pass.second}),
            (std::array{2025, 10, 26, 2, 30, 59}));
  // The offset switches exactly at 01:00:00Z on the day of the autumn change.
  EXPECT_EQ(LocalOffset(At("2025-10-26T00:59:59Z")), std::chrono::hours(2));
  EXPECT_EQ(LocalOffset(At("2025-10-26T01:00:00Z")), std::chrono::hours(1));

  // The calendar is checked: 29 February exists only in a leap year, and month 0 is refused.
  EXPECT_TRUE(ParseIsoDate("2024-02-29"));
  for (const char* bad : {"2025-02-29", "2025-02-28x", "2025-2-28", "", "2025-00-10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseIsoDate(bad), std::nullopt);
  }
}

}  // namespace

TEST(Time, CachedLocalTimesAgreeWithTheCLibraryAcrossOffsetChanges) {
  // Zones with daylight-saving changes of an hour, of half an hour (Lord
  // Howe) and an offset in quarter hours (Kathmandu).
  for (const char* zone : {"Europe/Bratislava", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu", "UTC"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    LocalStampFormatter stamps;
    LocalWallClock wall_clock;
    // Every 7 minutes and 13 seconds through 2026, ascending as an export of
    // one period in reverse would meet them, then a few jumps back and forth;
    // read both as moments and as wall-clock times (those in the hours
    // skipped and repeated too).
    std::vector<int64_t> seconds;
    // Steps of 433 seconds, that is 7 minutes 13 seconds, from a day before to a day after the
    // year, so the samples fall at many different minutes and seconds of each hour.
    for (int64_t s = 1767225600 - 86400; s < 1798761600 + 86400; s += 433) seconds.push_back(s);
    // The listed instants come out of order, with 0, -1 and a repeat of the first, so the
    // converters are also met after moving back in time.
    for (int64_t s : {1774746000, 1774745999, 1792890000, 1792893599, 1792893600, 0, -1, 1774746000}) {
      seconds.push_back(s);
    }
    int mismatches = 0;
    for (int64_t s : seconds) {
      TimePoint t{std::chrono::seconds{s}};
      // Each mismatch is counted, but only the first four are reported, which keeps the output
      // short while the final check still fails on any.
      if (stamps.Format(t) != FormatLocal(t, "%d.%m.%Y %H:%M:%S") && ++mismatches < 5) {
        ADD_FAILURE() << s << ": " << stamps.Format(t) << " vs " << FormatLocal(t, "%d.%m.%Y %H:%M:%S");
      }
      // The sample's UTC calendar fields are reused as local wall-clock fields, so some of them
      // fall in the hour the zone skips or repeats.
      auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{s}});
      std::chrono::year_month_day ymd{day};
      std::chrono::hh_mm_ss hms{std::chrono::sys_seconds{std::chrono::seconds{s}} - day};
      LocalFields fields{static_cast<int>(ymd.year()),
                         static_cast<int>(static_cast<unsigned>(ymd.month())),
                         static_cast<int>(static_cast<unsigned>(ymd.day())),
                         static_cast<int>(hms.hours().count()),
                         static_cast<int>(hms.minutes().count()),
                         static_cast<int>(hms.seconds().count())};
      if (wall_clock.FromLocalFields(fields) != FromLocalFields(fields) && ++mismatches < 5) {
        ADD_FAILURE() << "wall clock " << s;
      }
    }
    // Fields that carry over, as mktime(3) carries them.
    for (LocalFields fields :
         {LocalFields{2026, 2, 31, 12, 0, 0}, LocalFields{2026, 13, 1, 0, 0, 0}, LocalFields{2026, 3, 29, 25, 61, 0}}) {
      // Day 31 of February, month 13 and hour 25 minute 61 on a spring-change day must carry the
      // same way in the cached converter as in the uncached one.
      EXPECT_EQ(wall_clock.FromLocalFields(fields), FromLocalFields(fields)) << fields.month << "/" << fields.day;
    }
    EXPECT_EQ(mismatches, 0);
  }
}
