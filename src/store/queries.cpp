#include <fmt/format.h>

#include <charconv>

#include "store/sqlite_handle.h"

namespace {

constexpr int64_t kDefaultPageSize = 200;

constexpr const char* kSelectCalls =
    "SELECT id, unique_id, ext, src, dst, direction, start_time, duration, billsec, status, cost, dst_name, "
    "operator, COALESCE(trunk,'')\n\t\tFROM calls ";

constexpr const char* kSelectSummary =
    "SELECT ext, COUNT(*),\n\t\tSUM(CASE WHEN status='ANSWERED' THEN 1 ELSE 0 END),\n\t\tCOALESCE(SUM(billsec),0), "
    "COALESCE(SUM(cost),0)\n\t\tFROM calls ";

// The WHERE clause of a filter and its parameters; every value is bound.
struct Condition {
  std::string sql;
  std::vector<Param> params;
};

// Period, then Ext, Direction, Trunk and Search when set. The totals leave out
// Ext and Search (`for_summary`).
Condition buildCondition(const CallFilter& f, bool for_summary) {
  Condition c{"WHERE start_time >= ? AND start_time < ?", {FormatUtcStamp(f.From), FormatUtcStamp(f.To)}};
  auto add = [&c](const char* clause, const std::string& value) {
    c.sql += clause;
    c.params.emplace_back(value);
  };
  if (!for_summary && !f.Ext.empty()) add(" AND ext = ?", f.Ext);
  if (!f.Direction.empty()) add(" AND direction = ?", f.Direction);
  if (!f.Trunk.empty()) add(" AND trunk = ?", f.Trunk);
  if (!for_summary && !f.Search.empty()) {
    std::string pattern = "%" + f.Search + "%";
    c.sql += " AND (dst LIKE ? OR src LIKE ? OR dst_name LIKE ?)";
    c.params.insert(c.params.end(), 3, pattern);
  }
  return c;
}

Error Unreadable(sqlite3_stmt* stmt, int col) {
  return Error{fmt::format("stĺpec {}: nečitateľná hodnota", sqlite3_column_name(stmt, col)), SQLITE_MISMATCH};
}

std::string_view ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt, col))};
}

// Whether all of `text` reads as one number.
template <class Number>
bool ParseWhole(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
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
    case SQLITE_TEXT: return ParseWhole(ColumnText(stmt, col), out);
    default: return false;
  }
}

bool ReadDouble(sqlite3_stmt* stmt, int col, double& out) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: out = sqlite3_column_double(stmt, col); return true;
    case SQLITE_TEXT: return ParseWhole(ColumnText(stmt, col), out);
    default: return false;
  }
}

Status ReadCallRow(sqlite3_stmt* stmt, Call& call) {
  std::string* texts[] = {&call.UniqueID, &call.Ext, &call.Src, &call.Dst, &call.Direction};
  if (!ReadInt(stmt, 0, call.ID)) return std::unexpected(Unreadable(stmt, 0));
  for (int i = 0; i < 5; ++i) {
    if (!ReadText(stmt, i + 1, *texts[i])) return std::unexpected(Unreadable(stmt, i + 1));
  }
  if (sqlite3_column_type(stmt, 6) == SQLITE_NULL) return std::unexpected(Unreadable(stmt, 6));
  call.Start = ParseRFC3339(ColumnText(stmt, 6)).value_or(TimePoint{});
  if (!ReadInt(stmt, 7, call.Duration)) return std::unexpected(Unreadable(stmt, 7));
  if (!ReadInt(stmt, 8, call.BillSec)) return std::unexpected(Unreadable(stmt, 8));
  if (!ReadText(stmt, 9, call.Status)) return std::unexpected(Unreadable(stmt, 9));
  if (!ReadDouble(stmt, 10, call.Cost)) return std::unexpected(Unreadable(stmt, 10));
  if (!ReadText(stmt, 11, call.DstName)) return std::unexpected(Unreadable(stmt, 11));
  if (!ReadText(stmt, 12, call.Operator)) return std::unexpected(Unreadable(stmt, 12));
  if (!ReadText(stmt, 13, call.Trunk)) return std::unexpected(Unreadable(stmt, 13));
  call.ExtName.clear();
  return {};
}

// The page query of `f`: its SQL and parameters.
Condition PageQuery(const CallFilter& f) {
  Condition c = buildCondition(f, false);
  c.sql = kSelectCalls + c.sql + " ORDER BY start_time DESC LIMIT ? OFFSET ?";
  c.params.emplace_back(f.Limit > 0 ? f.Limit : kDefaultPageSize);
  c.params.emplace_back(f.Offset);
  return c;
}

// Steps through the rows of `stmt`, handing each call to `on_call` until it
// returns false. A stepping error is returned, not taken for the end.
Status StepCalls(sqlite3_stmt* stmt, const std::function<bool(Call&)>& on_call) {
  Call call;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(DbError(sqlite3_db_handle(stmt)));
    if (auto st = ReadCallRow(stmt, call); !st) return st;
    if (!on_call(call)) return {};
  }
}

}  // namespace

Result<CallPage> Store::QueryCalls(const CallFilter& f) {
  Condition count = buildCondition(f, false);
  count.sql = "SELECT COUNT(*) FROM calls " + count.sql;
  Condition page = PageQuery(f);

  CallPage result;
  std::lock_guard lock(impl_->mu);
  {
    auto stmt = impl_->Run(count.sql, count.params);
    if (!stmt) return std::unexpected(stmt.error());
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::unexpected(DbError(impl_->db.get()));
    result.total = sqlite3_column_int64(stmt->get(), 0);
  }
  auto stmt = impl_->Run(page.sql, page.params);
  if (!stmt) return std::unexpected(stmt.error());
  auto st = StepCalls(stmt->get(), [&result](Call& call) {
    result.calls.push_back(std::move(call));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

Status Store::ReadCalls(const CallFilter& f, const std::function<bool(Call& call)>& on_call) {
  Condition page = PageQuery(f);
  std::lock_guard lock(impl_->mu);
  auto stmt = impl_->Run(page.sql, page.params);
  if (!stmt) return std::unexpected(stmt.error());
  return StepCalls(stmt->get(), on_call);
}

Result<std::vector<ExtSummary>> Store::Summary(const CallFilter& f) {
  Condition c = buildCondition(f, true);
  c.sql = kSelectSummary + c.sql + " GROUP BY ext ORDER BY 5 DESC";

  std::vector<ExtSummary> rows;
  std::lock_guard lock(impl_->mu);
  auto stmt = impl_->Run(c.sql, c.params);
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return std::unexpected(DbError(impl_->db.get()));
    ExtSummary& row = rows.emplace_back();
    if (!ReadText(s, 0, row.Ext)) return std::unexpected(Unreadable(s, 0));
    if (!ReadInt(s, 1, row.Calls)) return std::unexpected(Unreadable(s, 1));
    if (!ReadInt(s, 2, row.Answered)) return std::unexpected(Unreadable(s, 2));
    if (!ReadInt(s, 3, row.BillSec)) return std::unexpected(Unreadable(s, 3));
    if (!ReadDouble(s, 4, row.Cost)) return std::unexpected(Unreadable(s, 4));
  }
}

std::vector<std::string> Store::distinct(const char* sql, bool trunks) {
  std::lock_guard lock(impl_->mu);
  Impl::DistinctValues& cache = trunks ? impl_->trunks : impl_->extensions;
  {
    auto version = impl_->Prepare("PRAGMA data_version");
    if (!version || sqlite3_step(version->get()) != SQLITE_ROW) return {};
    int64_t now = sqlite3_column_int64(version->get(), 0);
    if (now != impl_->data_version) {  // another connection changed the file
      impl_->ForgetDistinct();
      impl_->data_version = now;
    }
  }
  if (cache.valid) return std::vector<std::string>(cache.values.begin(), cache.values.end());
  std::vector<std::string> values;
  auto stmt = impl_->Prepare(sql);
  if (!stmt) return {};
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return {};
    values.emplace_back(ColumnText(stmt->get(), 0));
  }
  cache.values = std::set<std::string>(values.begin(), values.end());
  cache.valid = true;
  return values;
}

std::vector<std::string> Store::Trunks() {
  return distinct("SELECT DISTINCT trunk FROM calls WHERE trunk IS NOT NULL AND trunk<>'' ORDER BY trunk", true);
}

std::vector<std::string> Store::Extensions() {
  return distinct("SELECT DISTINCT ext FROM calls WHERE ext<>'' ORDER BY ext", false);
}
