/*
 * Checks parseQueryInt and parseFilter: how integers in a query are read, how from and to become
 * whole local days with defaults taken from the given now, and that text parameters are decoded
 * but otherwise passed through unchanged.
 */
#include "web/filter.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/time.h"
#include "web_test_support.h"

namespace {

TimePoint At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Only an optional sign followed by decimal digits is a number, and anything else, blanks
// included, gives 0. Values beyond int64 clamp to its bounds instead of wrapping around.
TEST(WebFilter, IntegersReadWithSignAndClampAtTheBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"abc", 0},
      {"1.5", 0},
      {" 1", 0},
      {"1 ", 0},
      {"+", 0},
      {"-", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"--1", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseQueryInt(c.text), c.want);
  }
}

TEST(WebFilter, DatesAreWholeLocalDaysAndDefaultsComeFromOneClockReading) {
  ScopedTimeZone zone("Europe/Bratislava");
  // With no dates, from is midnight on the first of now's month and to is now's clock time on the
  // next day. A date that is invalid or wrongly shaped falls back to its own default, and when
  // from is repeated the first one counts.
  TimePoint now = At("2026-03-28T12:34:56+01:00");
  // A given to ends at the midnight after that day, so 2026-10-25, a 25-hour day in this zone,
  // ends at 2026-10-26 +01:00.
  struct {
    const char* query;
    const char* from;
    const char* to;
  } cases[] = {
      {"", "2026-03-01T00:00:00+01:00", "2026-03-29T12:34:56+02:00"},  // 23 hours on: clocks go forward
      {"from=2026-02-28&to=2026-02-28", "2026-02-28T00:00:00+01:00", "2026-03-01T00:00:00+01:00"},
      {"to=2026-03-29", "2026-03-01T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
      {"from=2026-02-30", "2026-03-01T00:00:00+01:00", "2026-03-29T12:34:56+02:00"},  // not a date
      {"from=14.08.2026&to=2026-13-01", "2026-03-01T00:00:00+01:00", "2026-03-29T12:34:56+02:00"},
      {"from=2026-2-01&to=2026-03-1", "2026-03-01T00:00:00+01:00", "2026-03-29T12:34:56+02:00"},
      {"from=2026-01-05x", "2026-03-01T00:00:00+01:00", "2026-03-29T12:34:56+02:00"},
      {"from=&to=", "2026-03-01T00:00:00+01:00", "2026-03-29T12:34:56+02:00"},
      {"from=2024-02-29&from=2026-01-01", "2024-02-29T00:00:00+01:00", "2026-03-29T12:34:56+02:00"},
      {"to=2026-10-24", "2026-03-01T00:00:00+01:00", "2026-10-25T00:00:00+02:00"},
      {"to=2026-10-25", "2026-03-01T00:00:00+01:00", "2026-10-26T00:00:00+01:00"},
      {"from=2026-12-31&to=2026-12-31", "2026-12-31T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    CallFilter f = parseFilter(c.query, now, Departments());
    EXPECT_EQ(FormatRFC3339Local(f.From), c.from);
    EXPECT_EQ(FormatRFC3339Local(f.To), c.to);
  }
}

TEST(WebFilter, TextsPassUnchangedAndPagingReadsIntegers) {
  // + decodes to a blank that is kept, dir keeps its letter case, %2F and %25 decode, the first q
  // wins, a negative limit stays as it is, and an unreadable offset becomes 0.
  CallFilter f = parseFilter("ext=+101+&dir=OUT&trunk=SIP%2Fa&q=50%25&q=x&limit=-5&offset=abc",
                             std::chrono::system_clock::now(), Departments());
  EXPECT_EQ(f.Ext, " 101 ");
  EXPECT_EQ(f.Direction, "OUT");
  EXPECT_EQ(f.Trunk, "SIP/a");
  EXPECT_EQ(f.Search, "50%");
  EXPECT_EQ(f.Limit, -5);
  EXPECT_EQ(f.Offset, 0);
  CallFilter empty = parseFilter("", std::chrono::system_clock::now(), Departments());
  EXPECT_EQ(empty.Ext, "");
  EXPECT_EQ(empty.Limit, 0);
}

}  // namespace
