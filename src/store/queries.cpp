#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "store/store_impl.h"
#include "store/totals.h"
#include "util/json_text.h"
#include "util/sqlite_text.h"
#include "util/text.h"

namespace {

constexpr int64_t kDefaultPageSize = 200;

// Sums of prices are exact: in units of 0.0001, as the kept totals hold them
// (totals.h), read as Money.
const std::string kCostSum = "COALESCE(SUM(" + kCostUnits + "),0)";

const std::string kSelectSummary =
    "SELECT ext, COUNT(*),\n\t\tSUM(CASE WHEN status='ANSWERED' THEN 1 ELSE 0 END),\n\t\tCOALESCE(SUM(billsec),0), " +
    kCostSum + "\n\t\tFROM calls ";

// One local calendar day of a period, cut to it.
struct LocalDay {
  std::string day;  // "YYYY-MM-DD"
  TimePoint lo, hi;
};

// The local calendar days that [from, to) touches, in date order.
std::vector<LocalDay> LocalDays(TimePoint from, TimePoint to) {
  std::vector<LocalDay> days;
  for (TimePoint lo = from; lo < to;) {
    std::string day = FormatLocal(lo, "%Y-%m-%d");
    auto midnight = ParseLocalDate(day);
    if (!midnight) break;
    TimePoint next = AddLocalDate(*midnight, 0, 0, 1);
    if (next <= lo) break;  // the end of the representable span
    days.push_back({std::move(day), lo, std::min(next, to)});
    lo = next;
  }
  return days;
}

// The columns that Search looks in, of calls and of conversations.
constexpr const char* kCallSearch = " AND (dst LIKE ? OR src LIKE ? OR dst_name LIKE ?)";
constexpr const char* kConversationSearch = " AND (number LIKE ? OR dst_name LIKE ?)";

// " AND " the condition that the extension `column` (NULL read as empty)
// lies in `set`, appended to `sql` with its parameters: the exact ones as one
// JSON array (a list that SQLite reads once per query), each range as its
// bounds. A range compares the numeric value by its length, then its digits,
// as the departments do, so that values of any length compare exactly; the
// ranges are written out, not read from JSON, because they are tested on
// every row.
void AddExtensionSet(const ExtensionSet& set, std::string_view column, std::string& sql, std::vector<Param>& params) {
  std::string ext = fmt::format("COALESCE({},'')", column);
  std::string exact = "[";
  for (const std::string& e : set.exact) {
    if (exact.size() > 1) exact += ',';
    AppendJsonString(exact, e);
  }
  // The exact term stands also for no extension: a constant false would
  // leave a query that names its index (INDEXED BY) without a plan.
  std::string any = fmt::format("{} IN (SELECT value FROM json_each(?))", ext);
  params.emplace_back(exact + ']');
  if (!set.ranges.empty()) {
    std::string value = fmt::format("COALESCE(NULLIF(ltrim({},'0'),''),'0')", ext);
    std::string in_range;
    for (const ExtensionSet::Range& r : set.ranges) {
      if (!in_range.empty()) in_range += " OR ";
      in_range += fmt::format("(length({0}), {0}) BETWEEN (?, ?) AND (?, ?)", value);
      params.insert(params.end(),
                    {static_cast<int64_t>(r.low.size()), r.low, static_cast<int64_t>(r.high.size()), r.high});
    }
    any += fmt::format(" OR ({0} GLOB '[0-9]*' AND {0} NOT GLOB '*[^0-9]*' AND ({1}))", ext, in_range);
  }
  sql += fmt::format(" AND {}({})", set.outside ? "NOT " : "", any);
}

// Appends Ext, Dept, Direction, Trunk and Search (looked for as `search`
// says), when set, to the condition `c`.
void AddFilters(const CallFilter& f, Condition& c, std::string_view search = kCallSearch) {
  auto add = [&c](const char* clause, const std::string& value) {
    c.sql += clause;
    c.params.emplace_back(value);
  };
  if (!f.Ext.empty()) add(" AND ext = ?", f.Ext);
  if (f.Dept) AddExtensionSet(*f.Dept, "ext", c.sql, c.params);
  if (!f.Direction.empty()) add(" AND direction = ?", f.Direction);
  if (!f.Trunk.empty()) add(" AND trunk = ?", f.Trunk);
  if (!f.Search.empty()) {
    std::string pattern = "%" + f.Search + "%";
    c.sql += search;
    c.params.insert(c.params.end(), std::ranges::count(search, '?'), pattern);
  }
}

// The general filter of the queries, from a report's record: the filters the
// record lacks are empty.
CallFilter Widen(const CallMatch& q) {
  return {.From = q.From,
          .To = q.To,
          .Ext = q.Ext,
          .Direction = q.Direction,
          .Trunk = q.Trunk,
          .Search = q.Search,
          .Dept = q.Dept};
}
CallFilter Widen(const ExtTotalsQuery& q) {
  return {.From = q.From, .To = q.To, .Direction = q.Direction, .Trunk = q.Trunk, .Dept = q.Dept};
}
CallFilter Widen(const TrunkTotalsQuery& q) {
  return {.From = q.From, .To = q.To, .Ext = q.Ext, .Direction = q.Direction, .Trunk = q.Trunk, .Dept = q.Dept};
}
CallFilter Widen(const DestinationQuery& q) {
  return {.From = q.From,
          .To = q.To,
          .Ext = q.Ext,
          .Direction = std::string(DirectionText(CallDirection::kOut)),
          .Trunk = q.Trunk,
          .Search = q.Search,
          .Dept = q.Dept};
}

// The period, then the filters of AddFilters.
Condition buildCondition(const CallFilter& f, std::string_view search = kCallSearch) {
  Condition c{"WHERE start_time >= ? AND start_time < ?", {FormatUtcStamp(f.From), FormatUtcStamp(f.To)}};
  AddFilters(f, c, search);
  return c;
}

// SQLite refuses a LIKE pattern beyond its limit with a text in English;
// the limit is checked first, so that people read why in their language.
Status CheckSearchLength(sqlite3* db, const CallFilter& f) {
  if (f.Search.empty()) return {};
  int limit = sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (f.Search.size() + 2 <= static_cast<size_t>(limit)) return {};  // with the two "%"
  return std::unexpected(
      Error{fmt::format("Hľadaný text je príliš dlhý (najviac {} bajtov)", limit - 2), SQLITE_TOOBIG});
}

Error Unreadable(sqlite3_stmt* stmt, int col) {
  return Error{fmt::format("stĺpec {}: nečitateľná hodnota", sqlite3_column_name(stmt, col)), SQLITE_MISMATCH};
}

// Column readers: a value of another kind that converts exactly is accepted
// (an integer written as text); NULL and anything else do not read.
bool ReadText(sqlite3_stmt* stmt, int col, std::string& out) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return false;
  out.assign(ColumnText(stmt, col));
  return true;
}

bool ReadInt(sqlite3_stmt* stmt, int col, int64_t& out) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: out = sqlite3_column_int64(stmt, col); return true;
    case SQLITE_TEXT: {
      auto value = ParseDecimal(ColumnText(stmt, col));
      if (value) out = *value;
      return value.has_value();
    }
    default: return false;
  }
}

}  // namespace

Status ReadCallRow(sqlite3_stmt* stmt, Call& call) {
  std::string* texts[] = {&call.UniqueID, &call.Ext, &call.Src, &call.Dst};
  if (!ReadInt(stmt, 0, call.ID)) return std::unexpected(Unreadable(stmt, 0));
  for (int i = 0; i < 4; ++i) {
    if (!ReadText(stmt, i + 1, *texts[i])) return std::unexpected(Unreadable(stmt, i + 1));
  }
  if (sqlite3_column_type(stmt, 5) == SQLITE_NULL) return std::unexpected(Unreadable(stmt, 5));
  std::string_view direction = ColumnText(stmt, 5);
  call.Direction = ParseDirection(direction).value_or(CallDirection::kOther);
  if (call.Direction == CallDirection::kOther) call.OtherDirection.assign(direction);
  if (sqlite3_column_type(stmt, 6) == SQLITE_NULL) return std::unexpected(Unreadable(stmt, 6));
  call.Start = ParseRFC3339(ColumnText(stmt, 6)).value_or(TimePoint{});
  if (!ReadInt(stmt, 7, call.Duration)) return std::unexpected(Unreadable(stmt, 7));
  if (!ReadInt(stmt, 8, call.BillSec)) return std::unexpected(Unreadable(stmt, 8));
  if (!ReadText(stmt, 9, call.Status)) return std::unexpected(Unreadable(stmt, 9));
  call.Cost = ReadCost(stmt, 10);
  if (!ReadText(stmt, 11, call.DstName)) return std::unexpected(Unreadable(stmt, 11));
  if (!ReadText(stmt, 12, call.Operator)) return std::unexpected(Unreadable(stmt, 12));
  if (!ReadText(stmt, 13, call.Trunk)) return std::unexpected(Unreadable(stmt, 13));
  if (!ReadText(stmt, 14, call.LinkedID)) return std::unexpected(Unreadable(stmt, 14));
  if (!ReadInt(stmt, 15, call.Sequence)) return std::unexpected(Unreadable(stmt, 15));
  std::string* channels[] = {&call.Channel, &call.DstChannel, &call.LastApp, &call.Dialled};
  for (int i = 0; i < 4; ++i) {
    if (!ReadText(stmt, i + 16, *channels[i])) return std::unexpected(Unreadable(stmt, i + 16));
  }
  call.ExtName.clear();
  return {};
}

namespace {

// The page query of `f` over the rows that `where` selects, read with the
// columns `select` (of calls or of conversations): its SQL and parameters.
Condition PageQuery(const CallFilter& f, const char* select, Condition c) {
  // The ID orders rows of one second as the chunks read them, so that a page
  // read whole and one read in chunks agree.
  c.sql = select + c.sql + " ORDER BY start_time DESC, id DESC LIMIT ? OFFSET ?";
  c.params.emplace_back(f.Limit > 0 ? f.Limit : kDefaultPageSize);
  c.params.emplace_back(f.Offset);
  return c;
}

// A reading connection for a query of calls by `f`, once its search text is
// known to fit (CheckSearchLength).
Result<ReaderPool::Reader> ReaderFor(ReaderPool& readers, const CallFilter& f) {
  auto reader = readers.Lend();
  if (!reader) return reader;
  if (auto st = CheckSearchLength(reader->db(), f); !st) return std::unexpected(st.error());
  return reader;
}

// The one integer that the query `q` gives.
Result<int64_t> ReadCount(ReaderPool::Reader& reader, const Condition& q) {
  auto stmt = reader.Run(q.sql, q.params);
  if (!stmt) return std::unexpected(stmt.error());
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::unexpected(DbError(reader.db()));
  return sqlite3_column_int64(stmt->get(), 0);
}

// Appends the call of every row of the query `q` (kSelectCalls) to `calls`;
// `seen` is shown each row and its call once read.
Status ReadCalls(ReaderPool::Reader& reader, const Condition& q, std::vector<Call>& calls,
                 const std::function<void(sqlite3_stmt*, const Call&)>& seen = nullptr) {
  auto stmt = reader.Run(q.sql, q.params);
  if (!stmt) return std::unexpected(stmt.error());
  return EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
    Call& call = calls.emplace_back();
    if (auto st = ReadCallRow(s, call); !st) return st;
    if (seen) seen(s, call);
    return {};
  });
}

// Runs the query `q` on a reading connection of the store and reads its rows
// into records: `read_row` fills a new element of the result and returns the
// index of a column that does not read, or -1.
template <class Row, class ReadRow>
Result<std::vector<Row>> ReadRows(ReaderPool& readers, const Condition& q, ReadRow read_row) {
  auto reader = readers.Lend();
  if (!reader) return std::unexpected(reader.error());
  auto stmt = reader->Run(q.sql, q.params);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Row> rows;
  auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
    if (int bad = read_row(s, rows.emplace_back()); bad >= 0) return std::unexpected(Unreadable(s, bad));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return rows;
}

// The four columns calls, answered, billsec, cost from `first` on; the index of
// a column that does not read, or -1.
int ReadCounts(sqlite3_stmt* s, int first, int64_t& calls, int64_t* answered, int64_t& billsec, Money& cost) {
  int col = first;
  int64_t units = 0;
  if (!ReadInt(s, col, calls)) return col;
  if (answered != nullptr && !ReadInt(s, ++col, *answered)) return col;
  if (!ReadInt(s, ++col, billsec)) return col;
  if (!ReadInt(s, ++col, units)) return col;
  cost = Money::FromUnits(units);
  return -1;
}

// What the extension is to a sum over the totals: a filter (Ext applied when
// set) or the key of its rows.
enum class ExtUse { kFilter, kKey };

// The rows that kept totals sum and how: the calls or the conversations.
struct TotalsSource {
  const char* rows;      // the table of the rows
  const char* totals;    // the table of their kept totals
  const char* counted;   // " AND " the condition of the rows that the totals count, or empty
  const char* answered;  // an answered row
  std::string units;     // a row's cost in units of 0.0001
  // More sums, each of the rows and of the totals (signed by {0}), after the
  // four common ones, and their sums per key in TotalsByKey.
  std::string more_rows;
  const char* more_totals;
  const char* more_by_key;
};

const TotalsSource kCallTotals{"calls", "call_totals", "", "status='ANSWERED'", kCostUnits, "", "", ""};
// The conversations' sums m (missed) and r (unreturned).
const TotalsSource kConversationTotals{
    "conversations",
    "conversation_totals",
    " AND counted",
    "answered",
    "cost",
    fmt::format(", {{0}}SUM({}) AS m, {{0}}SUM({}) AS r", kMissedSql, kUnreturnedSql),
    ", {0}SUM(CASE WHEN t.direction = 'in' AND NOT t.answered THEN t.calls ELSE 0 END), {0}SUM(t.unreturned)",
    ", SUM(m), SUM(r)"};

// The sums over [From, To) of the calls that match Direction, Trunk and, as
// `ext` says, Ext, read from the kept totals where they hold whole units and
// from the calls for the rest: rows of the key `k` (the calls' `calls_key`,
// the totals' `totals_key`) with the columns n (calls), a (answered), b
// (answered seconds) and u (cost in units of 0.0001), a key possibly in
// several rows, some of them subtracted (negative), so that a key may sum to
// no calls; with the key "NULL" one row per part. The rows per extension are
// read only when `ext` or a department (Dept) needs them, those of all
// extensions otherwise. `days` cuts the period into the labelled local days
// of the per-day totals; otherwise one piece with an empty label.
// The same for other rows as `source` says.
Condition FromTotals(const TotalsSource& source, const CallFilter& f, ExtUse ext, const char* calls_key,
                     const char* totals_key, const std::vector<LocalDay>* days = nullptr) {
  bool with_ext = ext == ExtUse::kFilter && !f.Ext.empty();
  bool per_ext = with_ext || ext == ExtUse::kKey || f.Dept.has_value();
  LabelledPieces pieces;
  if (days == nullptr) {
    PeriodPieces whole;
    SplitPeriod(f.From, f.To, per_ext, whole);
    pieces.Add("", whole);
  } else {
    for (const LocalDay& day : *days) {
      PeriodPieces part;
      SplitPeriod(day.lo, day.hi, per_ext, part);
      pieces.Add(day.day, part);
    }
  }
  pieces.Close();
  std::string calls_filter, totals_filter;
  std::vector<Param> calls_params, totals_params;
  // The unary plus keeps SQLite on an index by start: the calls of a
  // direction or trunk are many, those of part of an hour or a day few. An
  // extension leads the index by extension and start.
  auto add = [&](const char* calls_column, const char* column, const std::string& value) {
    calls_filter += fmt::format(" AND {} = ?", calls_column);
    totals_filter += fmt::format(" AND t.{} = ?", column);
    calls_params.emplace_back(value);
    totals_params.emplace_back(value);
  };
  if (with_ext) add("ext", "ext", f.Ext);
  if (f.Dept) {
    AddExtensionSet(*f.Dept, "ext", calls_filter, calls_params);
    AddExtensionSet(*f.Dept, "t.ext", totals_filter, totals_params);
  }
  if (!f.Direction.empty()) add("+direction", "direction", f.Direction);
  if (!f.Trunk.empty()) add("+trunk", "trunk", f.Trunk);
  // Without a key, one row per part, summed without sorting.
  const char* group = std::string_view(calls_key) == "NULL" ? "" : " GROUP BY 1";
  Condition c;
  for (int subtract = 0; subtract < 2; ++subtract) {
    const char* sign = subtract ? "-" : "";
    if (subtract) c.sql += "\nUNION ALL ";
    c.sql += fmt::format(
        "SELECT {1} AS k, {0}COUNT(*) AS n, {0}SUM(CASE WHEN {7} THEN 1 ELSE 0 END) AS a, "
        "{0}COALESCE(SUM(billsec),0) AS b, {0}COALESCE(SUM({2}),0) AS u{8} FROM json_each(?) AS p CROSS JOIN {9} "
        "WHERE start_time >= p.value->>1 AND start_time < p.value->>2{10}{3}{4}\n"
        "UNION ALL SELECT {5}, {0}SUM(t.calls), {0}SUM(CASE WHEN t.answered THEN t.calls ELSE 0 END), "
        "{0}SUM(t.billsec), {0}SUM(t.cost){11} FROM json_each(?) AS p CROSS JOIN {12} AS t "
        "WHERE t.span = p.value->>1 AND t.period >= p.value->>2 AND t.period < p.value->>3{6}{4}",
        sign, calls_key, source.units, calls_filter, group, totals_key, totals_filter, source.answered,
        fmt::format(fmt::runtime(source.more_rows), sign), source.rows, source.counted,
        fmt::format(fmt::runtime(source.more_totals), sign), source.totals);
    c.params.emplace_back(std::move(pieces.calls_json[subtract]));
    c.params.insert(c.params.end(), calls_params.begin(), calls_params.end());
    c.params.emplace_back(std::move(pieces.totals_json[subtract]));
    c.params.insert(c.params.end(), totals_params.begin(), totals_params.end());
  }
  return c;
}

// Per key of the totals (extension or trunk, the columns of the summaries):
// calls, answered, answered seconds and cost, highest cost first, keys that
// sum to no calls left out.
// Of the conversations (kConversationTotals) also missed and unreturned.
Condition TotalsByKey(const CallFilter& f, ExtUse ext, const char* calls_key, const char* totals_key,
                      const TotalsSource& source = kCallTotals) {
  Condition c = FromTotals(source, f, ext, calls_key, totals_key);
  c.sql = fmt::format(
      "SELECT k, SUM(n), SUM(a), SUM(b), SUM(u){} FROM ({}) GROUP BY 1 HAVING SUM(n) > 0 ORDER BY 5 "
      "DESC, 1",
      source.more_by_key, c.sql);
  return c;
}

// The count of the calls that match `f`, from the kept totals when
// `use_totals` and no Search asks for the calls' texts.
Condition CountQuery(const CallFilter& f, bool use_totals) {
  Condition count;
  if (use_totals && f.Search.empty()) {
    count = FromTotals(kCallTotals, f, ExtUse::kFilter, "NULL", "NULL");
    count.sql = "SELECT COALESCE(SUM(n),0) FROM (" + count.sql + ")";
  } else {
    count = buildCondition(f);
    count.sql = "SELECT COUNT(*) FROM calls " + count.sql;
  }
  return count;
}

}  // namespace

Result<CallPage> Store::QueryCalls(const CallFilter& f) {
  Condition count = CountQuery(f, impl_->use_totals);
  Condition page = PageQuery(f, kSelectCalls, buildCondition(f));

  CallPage result;
  auto reader = ReaderFor(impl_->readers, f);
  if (!reader) return std::unexpected(reader.error());
  auto total = ReadCount(*reader, count);
  if (!total) return std::unexpected(total.error());
  result.total = *total;
  if (auto st = ReadCalls(*reader, page, result.calls); !st) return std::unexpected(st.error());
  return result;
}

Result<int64_t> Store::CountCalls(const CallMatch& q) {
  CallFilter f = Widen(q);
  auto reader = ReaderFor(impl_->readers, f);
  if (!reader) return std::unexpected(reader.error());
  return ReadCount(*reader, CountQuery(f, impl_->use_totals));
}

namespace {

// The period of `f` below `after` (newest first, ties of one second by the
// highest id first), of the calls or of the conversations.
Condition ChunkBounds(const CallFilter& f, const std::optional<CallCursor>& after) {
  std::string to = FormatUtcStamp(f.To);
  if (after && after->start < to) {
    // The cursor is the walk's one upper bound (a second one, the period's
    // end, would start every chunk's walk down the start index at the end);
    // the last term skips the rows of the cursor's second read already.
    return {"WHERE start_time >= ? AND start_time <= ? AND (start_time < ? OR id < ?)",
            {FormatUtcStamp(f.From), after->start, after->start, after->id}};
  }
  // No cursor, or one at or beyond the period's end: every match lies below
  // it.
  return {"WHERE start_time >= ? AND start_time < ?", {FormatUtcStamp(f.From), std::move(to)}};
}

}  // namespace

Condition ChunkQuery(const CallMatch& q, const std::optional<CallCursor>& after, int64_t count) {
  CallFilter f = Widen(q);
  Condition c = ChunkBounds(f, after);
  AddFilters(f, c);
  c.sql = kSelectCalls + c.sql + " ORDER BY start_time DESC, id DESC LIMIT ?";
  c.params.emplace_back(std::max<int64_t>(count, 1));
  return c;
}

Result<CallChunk> Store::ReadCallChunk(const CallMatch& q, const std::optional<CallCursor>& after, int64_t count) {
  count = std::max<int64_t>(count, 1);
  Condition c = ChunkQuery(q, after, count);
  CallFilter f = Widen(q);

  CallChunk chunk;
  auto reader = ReaderFor(impl_->readers, f);
  if (!reader) return std::unexpected(reader.error());
  auto st = ReadCalls(*reader, c, chunk.calls, [&](sqlite3_stmt* s, const Call& call) {
    // The stored text, not the parsed start: the cursor must compare as the
    // rows do, also for a start that does not read.
    if (static_cast<int64_t>(chunk.calls.size()) == count) {
      chunk.next = CallCursor{std::string(ColumnText(s, 6)), call.ID};
    }
  });
  if (!st) return std::unexpected(st.error());
  return chunk;
}

Result<std::vector<ExtSummary>> Store::Summary(const ExtTotalsQuery& q) {
  CallFilter f = Widen(q);
  Condition c;
  if (impl_->use_totals) {
    c = TotalsByKey(f, ExtUse::kKey, "ext", "t.ext");
  } else {
    c = buildCondition(f);
    c.sql = kSelectSummary + c.sql + " GROUP BY ext ORDER BY 5 DESC, 1";
  }
  return ReadRows<ExtSummary>(impl_->readers, c, [](sqlite3_stmt* s, ExtSummary& row) {
    if (!ReadText(s, 0, row.Ext)) return 0;
    return ReadCounts(s, 1, row.Calls, &row.Answered, row.BillSec, row.Cost);
  });
}

std::vector<std::string> Store::distinct(const char* sql, bool trunks) {
  impl_->NoticeOtherWriters();
  Impl::DistinctValues& cache = trunks ? impl_->trunks : impl_->extensions;
  uint64_t generation;
  {
    MutexLock lock(impl_->lists_mu);
    if (cache.valid) return std::vector<std::string>(cache.values.begin(), cache.values.end());
    generation = impl_->lists_generation;
  }
  std::vector<std::string> values;
  {
    auto reader = impl_->Read();
    if (!reader) return {};
    auto stmt = reader->Prepare(sql);
    if (!stmt) return {};
    auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
      values.emplace_back(ColumnText(s, 0));
      return {};
    });
    if (!st) return {};
  }
  MutexLock lock(impl_->lists_mu);
  if (generation == impl_->lists_generation && !impl_->batch_open) {
    cache.values = std::set<std::string>(values.begin(), values.end());
    cache.valid = true;
  }
  return values;
}

// The lists come from the month rows of the totals, a few per month, where
// the calls would be read whole (a second or more per million calls, for the
// first page after a start and after every write by another program); the
// calls without a start, which no total counts, are found through the start
// index.
std::vector<std::string> Store::Trunks() {
  if (!impl_->use_totals) {
    return distinct("SELECT DISTINCT trunk FROM calls WHERE trunk IS NOT NULL AND trunk<>'' ORDER BY trunk", true);
  }
  static const std::string sql = fmt::format(
      "SELECT trunk FROM call_totals WHERE span = {} AND trunk<>'' UNION SELECT trunk FROM calls WHERE start_time IS "
      "NULL AND trunk IS NOT NULL AND trunk<>'' ORDER BY 1",
      kMonthsOfAllSpan);
  return distinct(sql.c_str(), true);
}

std::vector<std::string> Store::Extensions() {
  if (!impl_->use_totals) return distinct("SELECT DISTINCT ext FROM calls WHERE ext<>'' ORDER BY ext", false);
  static const std::string sql = fmt::format(
      "SELECT ext FROM call_totals WHERE span = {} AND ext<>'' UNION SELECT ext FROM calls WHERE start_time IS NULL "
      "AND ext<>'' ORDER BY 1",
      kMonthsPerExtSpan);
  return distinct(sql.c_str(), false);
}

namespace {

const std::string kTotalsColumns =
    "COUNT(*), SUM(CASE WHEN status='ANSWERED' THEN 1 ELSE 0 END), COALESCE(SUM(billsec),0), " + kCostSum +
    " FROM calls ";

// The days as a JSON array of [day, lower bound, upper bound] with the bounds
// in the stored form of start times.
std::string LocalDaysJson(const std::vector<LocalDay>& days) {
  std::string json = "[";
  for (const LocalDay& d : days) {
    if (json.size() > 1) json += ',';
    fmt::format_to(std::back_inserter(json), R"(["{}","{}","{}"])", d.day, FormatUtcStamp(d.lo), FormatUtcStamp(d.hi));
  }
  json += ']';
  return json;
}

}  // namespace

Result<std::vector<TrunkTotals>> Store::SummaryByTrunk(const TrunkTotalsQuery& q) {
  CallFilter f = Widen(q);
  Condition c;
  if (impl_->use_totals) {
    c = TotalsByKey(f, ExtUse::kFilter, "COALESCE(trunk,'')", "t.trunk");
  } else {
    c = buildCondition(f);
    c.sql = "SELECT COALESCE(trunk,''), " + kTotalsColumns + c.sql + " GROUP BY 1 ORDER BY 5 DESC, 1";
  }
  return ReadRows<TrunkTotals>(impl_->readers, c, [](sqlite3_stmt* s, TrunkTotals& row) {
    if (!ReadText(s, 0, row.Trunk)) return 0;
    return ReadCounts(s, 1, row.Calls, &row.Answered, row.BillSec, row.Cost);
  });
}

Result<std::vector<DestinationTotals>> Store::SummaryByDestination(const DestinationQuery& q) {
  Condition c = buildCondition(Widen(q));
  c.sql = "SELECT dst_name, COUNT(*), COALESCE(SUM(billsec),0), " + kCostSum + " FROM calls " + c.sql +
          " AND dst_name<>'' GROUP BY dst_name ORDER BY 4 DESC, 2 DESC, 1";
  return ReadRows<DestinationTotals>(impl_->readers, c, [](sqlite3_stmt* s, DestinationTotals& row) {
    if (!ReadText(s, 0, row.DstName)) return 0;
    return ReadCounts(s, 1, row.Calls, nullptr, row.BillSec, row.Cost);
  });
}

Result<std::vector<DayTotals>> Store::SummaryByDay(const CallMatch& q) {
  CallFilter f = Widen(q);
  std::vector<LocalDay> days = LocalDays(f.From, f.To);
  Condition c;
  if (impl_->use_totals && f.Search.empty()) {
    c = FromTotals(kCallTotals, f, ExtUse::kFilter, "p.value->>0", "p.value->>0", &days);
    std::string labels = "[";
    for (const LocalDay& d : days) labels += (labels.size() > 1 ? ",\"" : "\"") + d.day + '"';
    c.params.emplace_back(labels + ']');
    c.sql = "SELECT k, SUM(n), SUM(a), SUM(b), SUM(u) FROM (" + c.sql +
            "\nUNION ALL SELECT value, 0, 0, 0, 0 FROM json_each(?)) GROUP BY 1 ORDER BY 1";
  } else {
    // The period bounds of the filter become the bounds of each day: the days
    // are the outer loop, and each one reads its own range of the start index.
    c = {"ON start_time >= days.lo AND start_time < days.hi", {LocalDaysJson(days)}};
    AddFilters(f, c);
    c.sql =
        "WITH days(day, lo, hi) AS (SELECT value->>0, value->>1, value->>2 FROM json_each(?))\n"
        "SELECT day, COUNT(calls.id), COALESCE(SUM(CASE WHEN status='ANSWERED' THEN 1 ELSE 0 END),0), "
        "COALESCE(SUM(billsec),0), " +
        kCostSum + " FROM days LEFT JOIN calls " + c.sql + " GROUP BY day ORDER BY day";
  }
  return ReadRows<DayTotals>(impl_->readers, c, [](sqlite3_stmt* s, DayTotals& row) {
    if (!ReadText(s, 0, row.Day)) return 0;
    return ReadCounts(s, 1, row.Calls, &row.Answered, row.BillSec, row.Cost);
  });
}

Result<std::vector<NumberTotals>> Store::UnpricedNumbers(const CallMatch& q, std::string_view unknown_destination) {
  Condition c = buildCondition(Widen(q));
  // Grouped by the number pricing read: the one the trunk dialled, else dst.
  c.sql = "SELECT COALESCE(NULLIF(dialled,''), dst) AS number, COUNT(*), COALESCE(SUM(billsec),0) FROM calls " + c.sql +
          " AND " + kPricedCalls +
          " AND billsec > 0"
          " AND (dst_name = ? OR (dst_name = '' AND cost = 0)) GROUP BY number";
  c.params.emplace_back(std::string(unknown_destination));

  return ReadRows<NumberTotals>(impl_->readers, c, [](sqlite3_stmt* s, NumberTotals& row) {
    if (!ReadText(s, 0, row.Dst)) return 0;
    if (!ReadInt(s, 1, row.Calls)) return 1;
    if (!ReadInt(s, 2, row.BillSec)) return 2;
    return -1;
  });
}

Result<std::optional<Call>> Store::CallByID(int64_t id) {
  auto reader = impl_->Read();
  if (!reader) return std::unexpected(reader.error());
  std::vector<Call> calls;  // one at most: the id is the key
  if (auto st = ReadCalls(*reader, {std::string(kSelectCalls) + "WHERE id = ?", {id}}, calls); !st) {
    return std::unexpected(st.error());
  }
  if (calls.empty()) return std::optional<Call>();
  return std::optional<Call>(std::move(calls.front()));
}

namespace {

// The columns of a conversation as ReadConversationRow reads them, up to
// "FROM conversations ".
constexpr const char* kSelectConversations =
    "SELECT id, key, start_time, end_time, direction, ext, number, trunk, answered, status, wait, billsec, "
    "duration, cost, dst_name, operator, legs, complete, counted, charged, number_key, returned FROM conversations ";

// Reads the row of `stmt`, selected by kSelectConversations, into `c`; the
// index of a column that does not read, or -1.
int ReadConversationRow(sqlite3_stmt* s, Conversation& c) {
  int64_t flag = 0, units = 0;
  std::string text;
  if (!ReadInt(s, 0, c.id)) return 0;
  if (!ReadText(s, 1, c.key)) return 1;
  if (!ReadText(s, 2, text)) return 2;
  c.start = ParseRFC3339(text).value_or(TimePoint{});
  if (!ReadText(s, 3, text)) return 3;
  c.end = ParseRFC3339(text).value_or(TimePoint{});
  if (!ReadText(s, 4, text)) return 4;
  c.direction = ParseDirection(text).value_or(CallDirection::kOther);
  if (!ReadText(s, 5, c.ext)) return 5;
  if (!ReadText(s, 6, c.number)) return 6;
  if (!ReadText(s, 7, c.trunk)) return 7;
  if (!ReadInt(s, 8, flag)) return 8;
  c.answered = flag != 0;
  if (!ReadText(s, 9, c.status)) return 9;
  if (!ReadInt(s, 10, c.wait)) return 10;
  if (!ReadInt(s, 11, c.billsec)) return 11;
  if (!ReadInt(s, 12, c.duration)) return 12;
  if (!ReadInt(s, 13, units)) return 13;
  c.cost = Money::FromUnits(units);
  if (!ReadText(s, 14, c.dst_name)) return 14;
  if (!ReadText(s, 15, c.operator_name)) return 15;
  if (!ReadInt(s, 16, c.legs)) return 16;
  if (!ReadInt(s, 17, flag)) return 17;
  c.complete = flag != 0;
  if (!ReadInt(s, 18, flag)) return 18;
  c.counted = flag != 0;
  if (!ReadText(s, 19, text)) return 19;
  c.charged.clear();
  for (size_t at = 0; at < text.size();) {  // one per line
    size_t end = std::min(text.find('\n', at), text.size());
    c.charged.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (!ReadText(s, 20, c.number_key)) return 20;
  c.returned.reset();
  if (sqlite3_column_type(s, 21) != SQLITE_NULL) {
    if (!ReadText(s, 21, text)) return 21;
    c.returned = ParseRFC3339(text);
  }
  return -1;
}

// Appends the filters of AddFilters over a conversation's fields, then
// Missed and Unreturned, when set, to the condition `c`.
void AddConversationFilters(const ConversationFilter& f, Condition& c) {
  AddFilters(f, c, kConversationSearch);
  if (f.Missed) c.sql += std::string(" AND ") + kMissedSql;
  if (f.Unreturned) c.sql += std::string(" AND ") + kUnreturnedSql;
}

// The period, then the filters of AddConversationFilters.
Condition ConversationCondition(const ConversationFilter& f) {
  Condition c = buildCondition(CallFilter{.From = f.From, .To = f.To});
  AddConversationFilters(f, c);
  return c;
}

// The count of the conversations that match `f`: the counted ones from the
// kept totals when `use_totals` and no Search asks for texts, plus the few
// not yet counted through their own index.
Condition ConversationCountQuery(const ConversationFilter& f, bool use_totals) {
  Condition c = ConversationCondition(f);
  if (!use_totals || !f.Search.empty()) {
    c.sql = "SELECT COUNT(*) FROM conversations " + c.sql;
    return c;
  }
  c.sql += " AND NOT counted";
  Condition counted = FromTotals(kConversationTotals, f, ExtUse::kFilter, "NULL", "NULL");
  const char* column = f.Unreturned ? "r" : f.Missed ? "m" : "n";
  counted.sql = fmt::format(
      "SELECT COALESCE((SELECT SUM({}) FROM ({})),0) + (SELECT COUNT(*) FROM conversations INDEXED BY "
      "idx_conversations_waiting {})",
      column, counted.sql, c.sql);
  counted.params.insert(counted.params.end(), c.params.begin(), c.params.end());
  return counted;
}

// Reads every conversation of the query `q` (kSelectConversations) on
// `reader` into `out`; `seen` is shown each row once read.
Status ReadConversations(ReaderPool::Reader& reader, const Condition& q, std::vector<Conversation>& out,
                         const std::function<void(sqlite3_stmt*)>& seen = nullptr) {
  auto stmt = reader.Run(q.sql, q.params);
  if (!stmt) return std::unexpected(stmt.error());
  return EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
    if (int bad = ReadConversationRow(s, out.emplace_back()); bad >= 0) return std::unexpected(Unreadable(s, bad));
    if (seen) seen(s);
    return {};
  });
}

}  // namespace

Result<ConversationPage> Store::QueryConversations(const ConversationFilter& f) {
  Condition count = ConversationCountQuery(f, impl_->use_totals);
  Condition page = PageQuery(f, kSelectConversations, ConversationCondition(f));

  ConversationPage result;
  auto reader = ReaderFor(impl_->readers, f);
  if (!reader) return std::unexpected(reader.error());
  auto total = ReadCount(*reader, count);
  if (!total) return std::unexpected(total.error());
  result.total = *total;
  if (auto st = ReadConversations(*reader, page, result.conversations); !st) return std::unexpected(st.error());
  return result;
}

Result<std::vector<Conversation>> Store::ReadConversationChunk(const ConversationFilter& f,
                                                               const std::optional<CallCursor>& after, int64_t count,
                                                               std::optional<CallCursor>& next) {
  count = std::max<int64_t>(count, 1);
  next.reset();
  Condition c = ChunkBounds(f, after);
  AddConversationFilters(f, c);
  c.sql = kSelectConversations + c.sql + " ORDER BY start_time DESC, id DESC LIMIT ?";
  c.params.emplace_back(count);

  std::vector<Conversation> chunk;
  auto reader = ReaderFor(impl_->readers, f);
  if (!reader) return std::unexpected(reader.error());
  auto st = ReadConversations(*reader, c, chunk, [&](sqlite3_stmt* s) {
    if (static_cast<int64_t>(chunk.size()) == count) next = CallCursor{std::string(ColumnText(s, 2)), chunk.back().id};
  });
  if (!st) return std::unexpected(st.error());
  return chunk;
}

Result<std::optional<ConversationLegs>> Store::ConversationByID(int64_t id) {
  auto reader = impl_->Read();
  if (!reader) return std::unexpected(reader.error());
  std::vector<Conversation> found;  // one at most: the id is the key
  if (auto st = ReadConversations(*reader, {std::string(kSelectConversations) + "WHERE id = ?", {id}}, found); !st) {
    return std::unexpected(st.error());
  }
  if (found.empty()) return std::optional<ConversationLegs>();
  ConversationLegs legs{std::move(found.front()), {}};
  // The calls of each of its keys, as CallsOfConversations finds them.
  const Condition calls{
      std::string(kSelectCalls) +
          "WHERE id IN (WITH k(key) AS (SELECT key FROM conversations WHERE id = ?1 UNION SELECT key FROM "
          "conversation_keys WHERE conversation = ?1) SELECT c.id FROM k JOIN calls AS c ON c.linkedid = k.key "
          "UNION SELECT c.id FROM k JOIN calls AS c ON c.unique_id = k.key AND COALESCE(c.linkedid,'') = '') "
          "ORDER BY start_time, sequence, id",
      {id}};
  if (auto st = ReadCalls(*reader, calls, legs.calls); !st) return std::unexpected(st.error());
  return std::optional<ConversationLegs>(std::move(legs));
}

Result<std::vector<ConversationSummary>> Store::SummarizeConversations(const ExtTotalsQuery& q) {
  CallFilter f = Widen(q);
  Condition c;
  if (impl_->use_totals) {
    c = TotalsByKey(f, ExtUse::kKey, "ext", "t.ext", kConversationTotals);
  } else {
    c = buildCondition(f);
    c.sql = fmt::format(
        "SELECT ext, COUNT(*), SUM(answered), COALESCE(SUM(billsec),0), COALESCE(SUM(cost),0), SUM({}), SUM({}) "
        "FROM conversations {} AND counted GROUP BY ext ORDER BY 5 DESC, 1",
        kMissedSql, kUnreturnedSql, c.sql);
  }
  return ReadRows<ConversationSummary>(impl_->readers, c, [](sqlite3_stmt* s, ConversationSummary& row) {
    if (!ReadText(s, 0, row.Ext)) return 0;
    if (int bad = ReadCounts(s, 1, row.Conversations, &row.Answered, row.BillSec, row.Cost); bad >= 0) return bad;
    if (!ReadInt(s, 5, row.Missed)) return 5;
    if (!ReadInt(s, 6, row.Unreturned)) return 6;
    return -1;
  });
}
