// The kept totals of the calls: their table, its first build, the store's
// own inserts written into it, and the cutting of a period into what it holds.

#include "store/totals.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "util/log.h"

namespace {

// Each span: its number and the length of its period, a prefix of the
// stored start ("2025-03-14", "2025-03").
struct Span {
  int span;
  int length;
};
constexpr Span kSpans[] = {{1, 10}, {2, 7}};

constexpr const char* kTable =
    "CREATE TABLE call_totals (\n"
    "\tspan INTEGER NOT NULL, period TEXT NOT NULL,\n"
    "\text TEXT NOT NULL, direction TEXT NOT NULL, trunk TEXT NOT NULL, answered INTEGER NOT NULL,\n"
    "\tcalls INTEGER NOT NULL, billsec INTEGER NOT NULL, cost INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (span, period, ext, direction, trunk, answered)\n"
    ") WITHOUT ROWID;\n";

constexpr const char* kUpsert =
    "INSERT INTO call_totals VALUES (?,?,?,?,?,?,?,?,?) ON CONFLICT DO UPDATE SET calls = calls + excluded.calls, "
    "billsec = billsec + excluded.billsec, cost = cost + excluded.cost";

// The key of the row of span `s` of the call `row` (OLD or NEW in a trigger).
std::string KeyOf(const Span& s, const char* row) {
  return fmt::format(
      "span = {1} AND period = substr({0}.start_time,1,{2}) AND ext = COALESCE({0}.ext,'') AND direction = "
      "COALESCE({0}.direction,'') AND trunk = COALESCE({0}.trunk,'') AND answered = ({0}.status IS 'ANSWERED')",
      row, s.span, s.length);
}

std::string UnitsOf(const char* row) { return fmt::format("COALESCE(CAST(ROUND({}.cost*10000) AS INTEGER),0)", row); }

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
        "INSERT INTO call_totals SELECT {}, substr(NEW.start_time,1,{}), COALESCE(NEW.ext,''), "
        "COALESCE(NEW.direction,''), COALESCE(NEW.trunk,''), NEW.status IS 'ANSWERED', 1, COALESCE(NEW.billsec,0), {} "
        "WHERE NEW.start_time IS NOT NULL "
        "ON CONFLICT DO UPDATE SET calls = calls + 1, billsec = billsec + excluded.billsec, cost = cost + "
        "excluded.cost;\n",
        s.span, s.length, UnitsOf("NEW"));
  }
  return sql;
}

// The triggers, for the writes of other connections (sqlite3 by hand): an
// insert adds the call to its rows; a change of the price alone moves the cost
// of the call's rows; any other change of what the totals count moves the call
// out of its old rows and into its new ones; a delete takes it out. The
// store's own connection runs without triggers and keeps the totals itself
// (AddPendingTotals), so that an import pays one write per row of the totals,
// not two per call.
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
      "CREATE TRIGGER call_totals_insert AFTER INSERT ON calls BEGIN\n{3}END;\n"
      "CREATE TRIGGER call_totals_price AFTER UPDATE OF cost ON calls WHEN {0} BEGIN\n{1}END;\n"
      "CREATE TRIGGER call_totals_update AFTER UPDATE OF start_time, ext, direction, trunk, status, billsec, cost "
      "ON calls WHEN NOT ({0}) BEGIN\n{2}{3}END;\n"
      "CREATE TRIGGER call_totals_delete AFTER DELETE ON calls BEGIN\n{2}END;\n",
      kSameRows, reprice, Subtract(), Add());
}

// The days from the calls that have a start, then each month from its days.
std::string Build() {
  std::string sql = fmt::format(
      "INSERT INTO call_totals SELECT 1, substr(start_time,1,10), COALESCE(ext,''), COALESCE(direction,''), "
      "COALESCE(trunk,''), status IS 'ANSWERED', COUNT(*), COALESCE(SUM(billsec),0), COALESCE(SUM({}),0) "
      "FROM calls WHERE start_time IS NOT NULL GROUP BY 2, 3, 4, 5, 6;\n",
      kCostUnits);
  for (size_t i = 1; i < std::size(kSpans); ++i) {
    sql += fmt::format(
        "INSERT INTO call_totals SELECT {}, substr(period,1,{}), ext, direction, trunk, answered, SUM(calls), "
        "SUM(billsec), SUM(cost) FROM call_totals WHERE span = {} GROUP BY 2, 3, 4, 5, 6;\n",
        kSpans[i].span, kSpans[i].length, kSpans[i - 1].span);
  }
  return sql;
}

using std::chrono::sys_days;
using std::chrono::sys_seconds;

// The stored form of a start, as FormatUtcStamp writes it, for any instant:
// a bound moved out to the next day or month may lie beyond a TimePoint's span.
std::string Stamp(sys_seconds t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss clock{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}
std::string Period(sys_seconds t, int span) { return Stamp(t).substr(0, kSpans[span - 1].length); }

sys_days MonthFloor(sys_days d) {
  std::chrono::year_month_day ymd{d};
  return sys_days(ymd.year() / ymd.month() / 1);
}

sys_days MonthCeil(sys_days d) {
  sys_days first = MonthFloor(d);
  if (first == d) return d;
  std::chrono::year_month_day ymd{first};
  return sys_days((ymd.year() / ymd.month() + std::chrono::months(1)) / 1);
}

}  // namespace

int64_t CostUnits(double cost) {
  // SQLite's ROUND(x) with no digits, then its CAST to INTEGER.
  double r = cost * 10000;
  if (std::isnan(r)) return 0;
  if (r >= -4503599627370496.0 && r <= 4503599627370496.0) {
    r = static_cast<double>(static_cast<int64_t>(r + (r < 0 ? -0.5 : 0.5)));
  }
  if (r <= static_cast<double>(INT64_MIN)) return INT64_MIN;
  if (r >= static_cast<double>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(r);
}

Status EnsureTotals(sqlite3* db) {
  if (QueryInt(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'call_totals'") > 0) return {};
  int64_t calls = QueryInt(db, "SELECT MAX(id) FROM calls");
  bool logged = calls > 0;
  auto start = std::chrono::steady_clock::now();
  if (logged) Log("Zostavujem sucty hovorov po dnoch a mesiacoch (jednorazovo)...");
  if (auto st = Exec(db, "BEGIN IMMEDIATE"); !st) return st;
  auto st = Exec(db, (kTable + Triggers() + Build()).c_str());
  if (st) st = Exec(db, "COMMIT");
  if (!st) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
  }
  if (logged) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    Logf("Sucty hovorov zostavene: {} riadkov za {:.1f} s", QueryInt(db, "SELECT COUNT(*) FROM call_totals"),
         took.count());
  }
  return {};
}

void Store::Impl::AddPendingTotals(const Call& call, std::string_view start, int64_t cost, int64_t calls,
                                   int64_t billsec) {
  TotalsKey key{std::string(start.substr(0, kSpans[0].length)), call.Ext, call.Direction, call.Trunk,
                call.Status == "ANSWERED"};
  TotalsSums& sums = pending_totals[std::move(key)];
  sums.calls += calls;
  sums.billsec += billsec;
  sums.cost += cost;
}

Status Store::Impl::FlushTotals(const Held& held) {
  if (pending_totals.empty()) return {};
  auto pending = std::move(pending_totals);
  pending_totals.clear();
  sqlite3* handle = db.get();
  if (sqlite3_get_autocommit(handle)) return {};  // their transaction was rolled back
  auto stmt = Prepare(held, kUpsert);
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  auto write = [&](int span, const TotalsKey& key, const TotalsSums& sums) -> Status {
    sqlite3_bind_int(s, 1, span);
    sqlite3_bind_text64(s, 2, key.day.data(), key.day.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(s, 3, key.ext.data(), key.ext.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(s, 4, key.direction.data(), key.direction.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(s, 5, key.trunk.data(), key.trunk.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int(s, 6, key.answered ? 1 : 0);
    sqlite3_bind_int64(s, 7, sums.calls);
    sqlite3_bind_int64(s, 8, sums.billsec);
    sqlite3_bind_int64(s, 9, sums.cost);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return std::unexpected(DbError(handle));
    return {};
  };
  // The days as summed; the months from them, the key's `day` shortened to
  // the month.
  std::map<TotalsKey, TotalsSums> months;
  for (const auto& [key, sums] : pending) {
    if (auto st = write(kSpans[0].span, key, sums); !st) return st;
    TotalsKey up = key;
    up.day.resize(kSpans[1].length);
    TotalsSums& total = months[std::move(up)];
    total.calls += sums.calls;
    total.billsec += sums.billsec;
    total.cost += sums.cost;
  }
  for (const auto& [key, sums] : months) {
    if (auto st = write(kSpans[1].span, key, sums); !st) return st;
  }
  return {};
}

void SplitPeriod(TimePoint from, TimePoint to, PeriodPieces& pieces) {
  using std::chrono::days;
  using std::chrono::floor;
  sys_seconds f = floor<std::chrono::seconds>(from), t = floor<std::chrono::seconds>(to);
  if (f >= t) return;
  auto calls = [&pieces](sys_seconds lo, sys_seconds hi, bool subtract) {
    pieces.calls.push_back({Stamp(lo), Stamp(hi), subtract});
  };
  auto totals = [&pieces](int span, sys_days lo, sys_days hi, bool subtract) {
    pieces.totals.push_back({span, Period(lo, span), Period(hi, span), subtract});
  };
  sys_days first = floor<days>(f), last = floor<days>(t);
  if (first == last) return calls(f, t, false);
  // The whole days [d0, d1): each end moved to the nearer midnight, the calls
  // between added or subtracted. first < last keeps d0 <= d1.
  sys_days d0 = first, d1 = last;
  if (f != first) {
    if (f - first < first + days(1) - f) {
      calls(first, f, true);
    } else {
      d0 = first + days(1);
      calls(f, d0, false);
    }
  }
  if (t != last) {
    if (t - last <= last + days(1) - t) {
      calls(last, t, false);
    } else {
      d1 = last + days(1);
      calls(t, d1, true);
    }
  }
  if (d0 >= d1) return;
  // The same for the whole months [m0, m1) and the days at their ends.
  sys_days ma = MonthFloor(d0), mb = MonthFloor(d1);
  if (ma == mb) return totals(1, d0, d1, false);
  sys_days m0 = ma, m1 = mb;
  if (d0 != ma) {
    sys_days next = MonthCeil(d0);
    if (d0 - ma < next - d0) {
      totals(1, ma, d0, true);
    } else {
      m0 = next;
      totals(1, d0, next, false);
    }
  }
  if (d1 != mb) {
    sys_days next = MonthCeil(d1);
    if (d1 - mb <= next - d1) {
      totals(1, mb, d1, false);
    } else {
      m1 = next;
      totals(1, d1, next, true);
    }
  }
  if (m0 < m1) totals(2, m0, m1, false);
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
