// The kept totals of the calls: their table, its first build, the store's
// own inserts written into it, and the cutting of a period into what it holds.

#include "store/totals.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <span>

#include "util/log.h"
#include "util/time.h"

namespace {

// Each span: its number, the length of its period as a prefix of the stored
// start ("2025-03-14T09", "2025-03-14", "2025-03"), and whether its rows are
// per extension (else their `ext` is empty and they count every extension).
struct Span {
  int span;
  int length;
  bool per_ext;
};
constexpr Span kDays{1, 10, true}, kMonths{kMonthsPerExtSpan, 7, true};
constexpr Span kAllHours{3, 13, false}, kAllDays{4, 10, false}, kAllMonths{kMonthsOfAllSpan, 7, false};
constexpr Span kSpans[] = {kDays, kMonths, kAllHours, kAllDays, kAllMonths};

// The layout of the totals that this version keeps, in the file's
// user_version; a file with an older one gets its totals built again.
// Layout 3 added the rows replaced by REPLACE; its build also mends totals
// that such writes had counted twice.
constexpr int kLayout = 3;

constexpr const char* kTable =
    "CREATE TABLE call_totals (\n"
    "\tspan INTEGER NOT NULL, period TEXT NOT NULL,\n"
    "\text TEXT NOT NULL, direction TEXT NOT NULL, trunk TEXT NOT NULL, answered INTEGER NOT NULL,\n"
    "\tcalls INTEGER NOT NULL, billsec INTEGER NOT NULL, cost INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (span, period, ext, direction, trunk, answered)\n"
    ") WITHOUT ROWID;\n"
    // The calls that an insert by another connection may replace, noted
    // before it (see Triggers); empty between statements.
    "CREATE TABLE call_totals_replaced (\n"
    "\tid INTEGER, start_time TEXT, ext TEXT, direction TEXT, trunk TEXT, status TEXT, billsec INTEGER, cost REAL,\n"
    "\tgone INTEGER NOT NULL DEFAULT 0\n"
    ");\n";

// Of the table `{}`.
constexpr const char* kDropEmpty =
    "DELETE FROM {} WHERE span = ? AND period = ? AND ext = ? AND direction = ? AND trunk = ? AND answered = ? "
    "AND calls = 0";
constexpr const char* kUpsert =
    "INSERT INTO {} VALUES (?,?,?,?,?,?,?,?,?) ON CONFLICT DO UPDATE SET calls = calls + excluded.calls, "
    "billsec = billsec + excluded.billsec, cost = cost + excluded.cost";
// The conversations' table also sums the unreturned ones.
constexpr const char* kConversationUpsert =
    "INSERT INTO {} VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT DO UPDATE SET calls = calls + excluded.calls, "
    "billsec = billsec + excluded.billsec, cost = cost + excluded.cost, unreturned = unreturned + "
    "excluded.unreturned";

// The extension of the row of span `s` of the call `row` (OLD or NEW in a
// trigger).
std::string ExtOf(const Span& s, const char* row) { return s.per_ext ? fmt::format("COALESCE({}.ext,'')", row) : "''"; }

// The key of the row of span `s` of the call `row`.
std::string KeyOf(const Span& s, const char* row) {
  return fmt::format(
      "span = {1} AND period = substr({0}.start_time,1,{2}) AND ext = {3} AND direction = "
      "COALESCE({0}.direction,'') AND trunk = COALESCE({0}.trunk,'') AND answered = ({0}.status IS 'ANSWERED')",
      row, s.span, s.length, ExtOf(s, row));
}

std::string UnitsOf(const char* row) { return CostUnitsOf(fmt::format("{}.cost", row)); }

// Takes the call OLD out of its rows, dropping rows left without calls.
std::string Subtract() {
  std::string sql;
  for (const Span& s : kSpans) {
    sql += fmt::format(
        "UPDATE call_totals SET calls = calls - 1, billsec = billsec - COALESCE(OLD.billsec,0), cost = cost - {} "
        "WHERE {};\n",
        UnitsOf("OLD"), KeyOf(s, "OLD"));
  }
  for (const Span& s : kSpans) sql += fmt::format("DELETE FROM call_totals WHERE {} AND calls = 0;\n", KeyOf(s, "OLD"));
  return sql;
}

// Adds the call NEW to its rows. A call without a start lies in no period and
// has none.
std::string Add() {
  std::string sql;
  for (const Span& s : kSpans) {
    sql += fmt::format(
        "INSERT INTO call_totals SELECT {}, substr(NEW.start_time,1,{}), {}, "
        "COALESCE(NEW.direction,''), COALESCE(NEW.trunk,''), NEW.status IS 'ANSWERED', 1, COALESCE(NEW.billsec,0), {} "
        "WHERE NEW.start_time IS NOT NULL "
        "ON CONFLICT DO UPDATE SET calls = calls + 1, billsec = billsec + excluded.billsec, cost = cost + "
        "excluded.cost;\n",
        s.span, s.length, ExtOf(s, "NEW"), UnitsOf("NEW"));
  }
  return sql;
}

// The triggers, for the writes of other connections (sqlite3 by hand): an
// insert adds the call to its rows; a change of the price alone moves the cost
// of the call's rows; any other change of what the totals count moves the call
// out of its old rows and into its new ones; a delete takes it out. The
// store's own connection runs without triggers and keeps the totals itself
// (AddPendingTotals), so that an import pays one write per row of the totals,
// not several per call.
//
// REPLACE (and INSERT OR REPLACE) deletes the rows in its way without the
// delete trigger unless that connection turned recursive_triggers on. Before
// each insert, the calls it may replace (same unique_id or id) are noted in
// call_totals_replaced; after it, those that are gone are marked, which takes
// them out of the totals, and the notes are dropped. An insert that is
// ignored or becomes an update (ON CONFLICT) fires no AFTER INSERT: its notes
// stay until the next insert's BEFORE trigger drops them. With
// recursive_triggers on, the delete trigger takes the call out and drops its
// note, so that it is not taken out twice.
std::string Triggers() {
  constexpr const char* kSameRows =
      "OLD.start_time IS NEW.start_time AND OLD.ext IS NEW.ext AND OLD.direction IS NEW.direction AND OLD.trunk IS "
      "NEW.trunk AND OLD.status IS NEW.status AND OLD.billsec IS NEW.billsec";
  std::string reprice;
  for (const Span& s : kSpans) {
    reprice += fmt::format("UPDATE call_totals SET cost = cost + {} - {} WHERE {};\n", UnitsOf("NEW"), UnitsOf("OLD"),
                           KeyOf(s, "NEW"));
  }
  return fmt::format(
      "DROP TRIGGER IF EXISTS call_totals_price;\nDROP TRIGGER IF EXISTS call_totals_update;\n"
      "DROP TRIGGER IF EXISTS call_totals_delete;\nDROP TRIGGER IF EXISTS call_totals_insert;\n"
      "DROP TRIGGER IF EXISTS call_totals_note;\nDROP TRIGGER IF EXISTS call_totals_replaced_gone;\n"
      "CREATE TRIGGER call_totals_note BEFORE INSERT ON calls BEGIN\n"
      "DELETE FROM call_totals_replaced;\n"
      "INSERT INTO call_totals_replaced (id, start_time, ext, direction, trunk, status, billsec, cost) "
      "SELECT id, start_time, ext, direction, trunk, status, billsec, cost FROM calls "
      "WHERE unique_id = NEW.unique_id OR id = NEW.id;\nEND;\n"
      "CREATE TRIGGER call_totals_insert AFTER INSERT ON calls BEGIN\n"
      "UPDATE call_totals_replaced SET gone = 1 "
      "WHERE id = NEW.id OR NOT EXISTS (SELECT 1 FROM calls WHERE calls.id = call_totals_replaced.id);\n"
      "DELETE FROM call_totals_replaced;\n{3}END;\n"
      "CREATE TRIGGER call_totals_replaced_gone AFTER UPDATE OF gone ON call_totals_replaced WHEN NEW.gone "
      "BEGIN\n{2}END;\n"
      "CREATE TRIGGER call_totals_price AFTER UPDATE OF cost ON calls WHEN {0} BEGIN\n{1}END;\n"
      "CREATE TRIGGER call_totals_update AFTER UPDATE OF start_time, ext, direction, trunk, status, billsec, cost "
      "ON calls WHEN NOT ({0}) BEGIN\n{2}{3}END;\n"
      "CREATE TRIGGER call_totals_delete AFTER DELETE ON calls BEGIN\n"
      "DELETE FROM call_totals_replaced WHERE id = OLD.id;\n{2}END;\n",
      kSameRows, reprice, Subtract(), Add());
}

using std::chrono::sys_days;
using std::chrono::sys_seconds;

// A unit of periods: its span, the start of the unit holding an instant, and
// the start of the next unit after one that starts at `t`.
struct Unit {
  const Span* span;
  sys_seconds (*floor)(sys_seconds t);
  sys_seconds (*next)(sys_seconds t);
};

sys_seconds HourFloor(sys_seconds t) { return std::chrono::floor<std::chrono::hours>(t); }
sys_seconds NextHour(sys_seconds t) { return t + std::chrono::hours(1); }
sys_seconds DayFloor(sys_seconds t) { return std::chrono::floor<std::chrono::days>(t); }
sys_seconds NextDay(sys_seconds t) { return t + std::chrono::days(1); }
sys_seconds MonthFloor(sys_seconds t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return sys_days(ymd.year() / ymd.month() / 1);
}
sys_seconds NextMonth(sys_seconds t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return sys_days((ymd.year() / ymd.month() + std::chrono::months(1)) / 1);
}

// The units of each family of rows, finest first.
constexpr Unit kPerExtUnits[] = {{&kDays, DayFloor, NextDay}, {&kMonths, MonthFloor, NextMonth}};
constexpr Unit kAllUnits[] = {
    {&kAllHours, HourFloor, NextHour}, {&kAllDays, DayFloor, NextDay}, {&kAllMonths, MonthFloor, NextMonth}};

// Each family's rows: its finest span's from the calls that have a start,
// each coarser span's summed from the one before.
std::string Build() {
  std::string sql;
  for (std::span<const Unit> units : {std::span<const Unit>(kPerExtUnits), std::span<const Unit>(kAllUnits)}) {
    const Span& finest = *units[0].span;
    sql += fmt::format(
        "INSERT INTO call_totals SELECT {}, substr(start_time,1,{}), {}, COALESCE(direction,''), "
        "COALESCE(trunk,''), status IS 'ANSWERED', COUNT(*), COALESCE(SUM(billsec),0), COALESCE(SUM({}),0) "
        "FROM calls WHERE start_time IS NOT NULL GROUP BY 2, 3, 4, 5, 6;\n",
        finest.span, finest.length, finest.per_ext ? "COALESCE(ext,'')" : "''", kCostUnits);
    for (size_t i = 1; i < units.size(); ++i) {
      sql += fmt::format(
          "INSERT INTO call_totals SELECT {}, substr(period,1,{}), ext, direction, trunk, answered, SUM(calls), "
          "SUM(billsec), SUM(cost) FROM call_totals WHERE span = {} GROUP BY 2, 3, 4, 5, 6;\n",
          units[i].span->span, units[i].span->length, units[i - 1].span->span);
    }
  }
  return sql;
}

// Adds the pieces of [lo, hi), subtracted when `subtract`, to `pieces`: whole
// units of the coarsest of `units` from the totals, the rest at the finer
// units, the calls below the finest. Each end is reached from the nearer
// boundary of a unit, the part between added or subtracted.
void Split(sys_seconds lo, sys_seconds hi, std::span<const Unit> units, bool subtract, PeriodPieces& pieces) {
  if (lo >= hi) return;
  if (units.empty()) {
    pieces.calls.push_back({FormatUtcStamp(lo), FormatUtcStamp(hi), subtract});
    return;
  }
  const Unit& unit = units.back();
  auto finer = units.first(units.size() - 1);
  sys_seconds a = unit.floor(lo), b = unit.floor(hi);
  if (a == b) return Split(lo, hi, finer, subtract, pieces);
  // The whole units [u0, u1); a < b keeps u0 <= u1.
  sys_seconds u0 = a, u1 = b;
  if (lo != a) {
    sys_seconds up = unit.next(a);
    if (lo - a < up - lo) {
      Split(a, lo, finer, !subtract, pieces);
    } else {
      u0 = up;
      Split(lo, up, finer, subtract, pieces);
    }
  }
  if (hi != b) {
    sys_seconds up = unit.next(b);
    if (hi - b <= up - hi) {
      Split(b, hi, finer, subtract, pieces);
    } else {
      u1 = up;
      Split(hi, up, finer, !subtract, pieces);
    }
  }
  if (u0 < u1) {
    int length = unit.span->length;
    pieces.totals.push_back(
        {unit.span->span, FormatUtcStamp(u0).substr(0, length), FormatUtcStamp(u1).substr(0, length), subtract});
  }
}

}  // namespace

std::string CostUnitsOf(std::string_view column) {
  return fmt::format("CASE WHEN typeof({0}) IN ('integer','real') THEN CAST(ROUND({0}*10000) AS INTEGER) ELSE 0 END",
                     column);
}

Status EnsureTotals(sqlite3* db) {
  if (QueryInt(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'call_totals'") > 0 &&
      QueryInt(db, "PRAGMA user_version") >= kLayout) {
    return {};
  }
  bool logged = QueryInt(db, "SELECT MAX(id) FROM calls") > 0;
  auto start = std::chrono::steady_clock::now();
  if (logged) Log("Zostavujem sucty hovorov po hodinach, dnoch a mesiacoch (jednorazovo)...");
  auto transaction = Transaction::Begin(db, Transaction::Lock::kImmediate);
  if (!transaction) return std::unexpected(transaction.error());
  std::string sql = fmt::format(
      "DROP TABLE IF EXISTS call_totals;\nDROP TABLE IF EXISTS call_totals_replaced;\n{}{}{}PRAGMA user_version = "
      "{};\n",
      kTable, Triggers(), Build(), kLayout);
  if (auto st = Exec(db, sql.c_str()); !st) return st;
  if (auto st = transaction->Commit(); !st) return st;
  if (logged) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    Logf("Sucty hovorov zostavene: {} riadkov za {:.1f} s", QueryInt(db, "SELECT COUNT(*) FROM call_totals"),
         took.count());
  }
  return {};
}

void Store::Impl::AddPendingTotals(const Call& call, std::string_view start, int64_t cost, int64_t calls,
                                   int64_t billsec) {
  AddPending(pending_totals.calls, {start, call.Ext, DirectionText(call), call.Trunk, call.Status == "ANSWERED"},
             {calls, billsec, cost});
}

void Store::Impl::AddPending(TotalsFamily& family, const TotalsKeyView& key, const TotalsSums& sums) {
  auto add = [&](TotalsRows& rows, const Span& span, std::string_view ext) {
    TotalsKeyView at{key.period.substr(0, span.length), ext, key.direction, key.trunk, key.answered};
    auto row = rows.find(at);
    if (row == rows.end()) {
      row = rows.emplace(TotalsKey{std::string(at.period), std::string(at.ext), std::string(at.direction),
                                   std::string(at.trunk), at.answered},
                         TotalsSums{})
                .first;
    }
    row->second.calls += sums.calls;
    row->second.billsec += sums.billsec;
    row->second.cost += sums.cost;
    row->second.unreturned += sums.unreturned;
  };
  add(family.per_ext, *kPerExtUnits[0].span, key.ext);
  add(family.all, *kAllUnits[0].span, "");
}

Status Store::Impl::FlushTotals(const Held& held) {
  if (pending_totals.empty()) return {};
  PendingTotals pending = std::move(pending_totals);
  pending_totals.clear();
  sqlite3* handle = db.get();
  if (sqlite3_get_autocommit(handle)) return {};  // their transaction was rolled back
  sqlite3_stmt* s = nullptr;                      // the upsert of the family's table
  sqlite3_stmt* drop = nullptr;                   // its delete of an emptied row
  auto bind_key = [](sqlite3_stmt* stmt, int span, const TotalsKey& key) {
    sqlite3_bind_int(stmt, 1, span);
    sqlite3_bind_text64(stmt, 2, key.period.data(), key.period.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(stmt, 3, key.ext.data(), key.ext.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(stmt, 4, key.direction.data(), key.direction.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(stmt, 5, key.trunk.data(), key.trunk.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int(stmt, 6, key.answered ? 1 : 0);
  };
  auto step = [&](sqlite3_stmt* stmt) -> Status {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(DbError(handle));
    return {};
  };
  auto write = [&](int span, const TotalsKey& key, const TotalsSums& sums) -> Status {
    bind_key(s, span, key);
    sqlite3_bind_int64(s, 7, sums.calls);
    sqlite3_bind_int64(s, 8, sums.billsec);
    sqlite3_bind_int64(s, 9, sums.cost);
    if (sqlite3_bind_parameter_count(s) == 10) sqlite3_bind_int64(s, 10, sums.unreturned);
    if (auto st = step(s); !st) return st;
    if (sums.calls >= 0) return {};
    // Rows left without any are dropped, as the triggers drop them.
    bind_key(drop, span, key);
    return step(drop);
  };
  // Each family's rows as summed at its finest unit, then each coarser unit's
  // from the one before, the period shortened.
  auto flush = [&](TotalsRows rows, std::span<const Unit> units) -> Status {
    for (size_t i = 0; i < units.size(); ++i) {
      TotalsRows coarser;
      for (const auto& [key, sums] : rows) {
        if (auto st = write(units[i].span->span, key, sums); !st) return st;
        if (i + 1 == units.size()) continue;
        TotalsKey up = key;
        up.period.resize(units[i + 1].span->length);
        TotalsSums& total = coarser[std::move(up)];
        total.calls += sums.calls;
        total.billsec += sums.billsec;
        total.cost += sums.cost;
        total.unreturned += sums.unreturned;
      }
      rows = std::move(coarser);
    }
    return {};
  };
  struct Family {
    TotalsFamily* rows;
    const char* table;
    const char* upsert;
  };
  for (auto [family, table, upsert] : {Family{&pending.calls, "call_totals", kUpsert},
                                       Family{&pending.conversations, "conversation_totals", kConversationUpsert}}) {
    if (family->empty()) continue;
    auto stmt = Prepare(held, fmt::format(fmt::runtime(upsert), table));
    if (!stmt) return std::unexpected(stmt.error());
    auto emptied = Prepare(held, fmt::format(kDropEmpty, table));
    if (!emptied) return std::unexpected(emptied.error());
    s = stmt->get();
    drop = emptied->get();
    if (auto st = flush(std::move(family->per_ext), kPerExtUnits); !st) return st;
    if (auto st = flush(std::move(family->all), kAllUnits); !st) return st;
  }
  return {};
}

void SplitPeriod(TimePoint from, TimePoint to, bool per_ext, PeriodPieces& pieces) {
  using std::chrono::floor;
  std::span<const Unit> units = per_ext ? std::span<const Unit>(kPerExtUnits) : std::span<const Unit>(kAllUnits);
  Split(floor<std::chrono::seconds>(from), floor<std::chrono::seconds>(to), units, false, pieces);
}

void LabelledPieces::Add(std::string_view label, const PeriodPieces& pieces) {
  for (const auto& p : pieces.calls) {
    std::string& json = calls_json[p.subtract];
    if (json.size() > 1) json += ',';
    fmt::format_to(std::back_inserter(json), R"(["{}","{}","{}"])", label, p.lo, p.hi);
  }
  for (const auto& p : pieces.totals) {
    std::string& json = totals_json[p.subtract];
    if (json.size() > 1) json += ',';
    fmt::format_to(std::back_inserter(json), R"(["{}",{},"{}","{}"])", label, p.span, p.lo, p.hi);
  }
}

void LabelledPieces::Close() {
  for (int i = 0; i < 2; ++i) {
    calls_json[i] += ']';
    totals_json[i] += ']';
  }
}
