#pragma once
// Internal to the store: the kept totals of the calls (table call_totals).
//
// Two families of rows, each keyed by period, direction, trunk (NULL kept as
// empty text) and status class (`answered`: the status is exactly
// "ANSWERED"), with the number of calls, their answered seconds and their
// prices summed in whole units of 0.0001 (`cost`), so that a sum equals the
// sum of the four-decimal prices exactly:
//   - per extension, per UTC day and month (`span` 1, 2);
//   - of all extensions (`ext` empty), per UTC hour, day and month (`span`
//     3, 4, 5).
// The conversations' totals (table conversation_totals, conversations.cpp)
// have the same layout, counting conversations in `calls`, `answered` from
// the conversation's own flag, and one more sum: `unreturned`, the missed
// conversations that nobody returned; they are written through the same pending
// sums, and only by the store's own connection.
// A period is the first 13, 10 or 7 characters of the stored start. Rows per
// hour and extension were measured too costly: at tens of thousands of calls
// a day they are nearly as many as the calls, and writing them made an import
// more than twice as slow; rows per hour of all extensions are few. The
// file's user_version records the layout; an older one is built again.
//
// Every change of the calls changes the totals in the same transaction: the
// store's inserts through the pending sums of Store::Impl, written before the
// transaction commits; updates and deletes by anyone through triggers on
// `calls`. A period reads its whole units from the totals and only the parts
// at its ends below the finest unit from the calls (through an index by
// start); the answers equal those of the same sums over the calls
// themselves, including the rounding of costs. Starts are assumed in the
// stored form of InsertCall; a start text edited by hand into another form
// may be counted under another period than its text compares to.

#include <string>
#include <string_view>
#include <vector>

#include "store/store_impl.h"

// The spans of the month rows per extension and of all extensions.
inline constexpr int kMonthsPerExtSpan = 2;
inline constexpr int kMonthsOfAllSpan = 5;

// The stored price `column` in units of 0.0001 in SQL, rounded as
// Money::FromPrice rounds it, so that sums in SQL and in C++ agree; a price
// that is not a number (NULL, or text that another program wrote, such as
// '0,5') is 0, as ReadCallRow reads it as NaN.
std::string CostUnitsOf(std::string_view column);

// The same over the column `cost` of calls.
inline const std::string kCostUnits = CostUnitsOf("cost");

// Makes the table and its triggers when the file lacks them, summing the calls
// already stored, in one transaction, logged before and after on a file that
// holds calls.
Status EnsureTotals(sqlite3* db);

// A period [from, to) as a sum of pieces, each added or subtracted: whole
// units from the totals, parts below the finest unit from the calls. Bounds
// are in the stored forms: start times for `calls`, periods of one span for
// `totals`.
struct PeriodPieces {
  struct Calls {
    std::string lo, hi;
    bool subtract = false;
  };
  struct Totals {
    int span;
    std::string lo, hi;
    bool subtract = false;
  };
  std::vector<Calls> calls;
  std::vector<Totals> totals;
};

// Appends the pieces of [from, to) to `pieces`, from the rows per extension
// (`per_ext`) or those of all extensions; nothing when from >= to. Whole
// months come from their rows; an end inside a month is reached from the
// nearer start of a month, in days, and likewise in hours (rows of all
// extensions) and in calls: a period that ends at 23:00 takes the whole day
// and subtracts its last hour.
void SplitPeriod(TimePoint from, TimePoint to, bool per_ext, PeriodPieces& pieces);

// The pieces as JSON arrays for a query, the added ones apart from the
// subtracted ones ([0] and [1]), each piece labelled by `label` (the day of
// the per-day totals; empty otherwise).
struct LabelledPieces {
  std::string calls_json[2] = {"[", "["};
  std::string totals_json[2] = {"[", "["};
  void Add(std::string_view label, const PeriodPieces& pieces);
  void Close();
};
