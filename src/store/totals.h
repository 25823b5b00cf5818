#pragma once
// Internal to the store: the kept totals of the calls (table call_totals).
//
// One row per UTC day and UTC month (`span` 1, 2; `period` the first 10 or 7
// characters of the stored start), extension, direction, trunk (NULL kept as
// empty text) and status class (`answered`: the status is exactly
// "ANSWERED"), with the number of calls, their answered seconds and their
// prices summed in whole units of 0.0001 (`cost`), so that a sum equals the
// sum of the four-decimal prices exactly. Rows per hour were measured too
// costly: at tens of thousands of calls a day they are nearly as many as the
// calls, and writing them made an import more than twice as slow.
//
// Every change of the calls changes the totals in the same transaction: the
// store's inserts through the pending sums of Store::Impl, written before the
// transaction commits; updates and deletes by anyone through triggers on
// `calls`. A period reads its whole months and days from the totals and only
// parts of days at its ends from the calls (through the start index); the
// answers equal those of the same sums over the calls themselves, including
// the rounding of costs. Starts are assumed in the stored form of
// InsertCall; a start text edited by hand into another form may be counted
// under another period than its text compares to.

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite_handle.h"

// A call's price in units of 0.0001, rounded as SQLite's ROUND(cost*10000)
// rounds it (kCostUnits), so that both sides of a sum agree.
int64_t CostUnits(double cost);

// The same in SQL, over the column `cost` of calls.
inline constexpr const char* kCostUnits = "CAST(ROUND(cost*10000) AS INTEGER)";

// Makes the table and its triggers when the file lacks them, summing the calls
// already stored, in one transaction, logged before and after on a file that
// holds calls.
Status EnsureTotals(sqlite3* db);

// A period [from, to) as a sum of pieces, each added or subtracted: whole
// UTC months and days from the totals, parts of days from the calls. Bounds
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

// Appends the pieces of [from, to) to `pieces`; nothing when from >= to. An
// end inside a day is reached from the nearer midnight: a period that ends at
// 23:00 takes the whole day and subtracts its last hour of calls; one inside a
// month likewise from the nearer start of a month, in days.
void SplitPeriod(TimePoint from, TimePoint to, PeriodPieces& pieces);

// The pieces as JSON arrays for a query, the added ones apart from the
// subtracted ones ([0] and [1]), each piece labelled by `label` (the day of
// the per-day totals; empty otherwise).
struct LabelledPieces {
  std::string calls_json[2] = {"[", "["};
  std::string totals_json[2] = {"[", "["};
  void Add(std::string_view label, const PeriodPieces& pieces);
  void Close();
};
