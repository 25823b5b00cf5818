/*
 * Reads calls from the FreePBX cdr table in MySQL through prepared statements. Every statement
 * uses the same column list, adapted to whether linkedid and sequence exist, and binds TimePoint
 * parameters as local wall-clock DATETIME values. CdrRow binds each result row by index and turns
 * it into a Call with cdrCall. Query is the common path for the four fetches, which differ only in
 * their WHERE text and parameters. Columns caches the probe of the table for one connection
 * opening; Failed forgets that cache and drops the connection on connection errors.
 */
#include "freepbx/freepbx_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <span>

#include "core/config.h"
#include "freepbx/cdr_rules.h"
#include "freepbx/mysql_conn.h"
#include "util/log.h"
#include "util/time.h"

namespace {

// The columns every statement reads, in the order of CdrRow; `linkedid` and
// `sequence` read as '' and 0 where the table lacks them (older PBXs).
std::string selectColumns(const CdrColumns& have) {
  // Fourteen columns, at the positions of kColumnNames and the indexes CdrRow::Bind uses; a change
  // here must be made in all three places.
  return fmt::format(
      "SELECT calldate, src, dst, duration, billsec, disposition, uniqueid, dcontext,\n"
      "\t\tCOALESCE(channel,''), COALESCE(dstchannel,''), {}, {}, COALESCE(lastapp,''), COALESCE(lastdata,'')\n"
      "\t\tFROM cdr ",
      have.linkedid ? "COALESCE(linkedid,'')" : "''", have.sequence ? "COALESCE(sequence,0)" : "0");
}

// Strictly after `since`, so a next batch that starts at the last start seen does not return it
// again. ListTrunks relies on this.
constexpr std::string_view kFetchWhere = "WHERE calldate > ? ORDER BY calldate ASC LIMIT 50000";

// The PBX writes a row when the call ends, with its start as `calldate`: a
// call still running at the import point is found by its end. The calldate
// range keeps the scan on the index.
constexpr std::string_view kRunningWhere =
    "WHERE calldate >= ? AND calldate <= ?\n"
    "\t\tAND calldate + INTERVAL duration SECOND >= ? ORDER BY calldate ASC LIMIT 50000";

// The rows of a set of conversations in a calldate range (on its index).
constexpr std::string_view kLinkedWhere =
    "WHERE calldate >= ? AND calldate <= ? AND (linkedid IN ({0}) OR uniqueid IN ({0}))\n"
    "\t\tORDER BY calldate ASC LIMIT 50000";

// The rows of one wall-clock range, as the reconciliation fetches an hour.
constexpr std::string_view kRangeWhere = "WHERE calldate >= ? AND calldate < ? ORDER BY calldate ASC LIMIT 50000";

// Per wall-clock hour, the rows under distinct stored keys (cdrUniqueID).
constexpr std::string_view kHourCountSQL =
    "SELECT DATE_FORMAT(calldate, '%Y-%m-%d %H'), COUNT(DISTINCT uniqueid, calldate, billsec)\n"
    "\t\tFROM cdr WHERE calldate >= ? AND calldate < ? GROUP BY 1";

// The LIMIT of the statements.
constexpr size_t kFetchLimit = 50000;

// Conversations asked for in one statement of FetchLinked.
constexpr size_t kLinkedBatch = 300;

// Running calls are looked for only among calls started within this window before the import
// point, so a call running longer than 24 hours is not found.
constexpr std::chrono::hours kRunningLookBack{24};

// calldate is compared as local wall-clock time, so the parameter is split by ToLocalFields.
MYSQL_TIME wallClock(TimePoint t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  LocalFields local = ToLocalFields(t);
  MYSQL_TIME wall{};
  wall.year = static_cast<unsigned>(local.year);
  wall.month = static_cast<unsigned>(local.month);
  wall.day = static_cast<unsigned>(local.day);
  wall.hour = static_cast<unsigned>(local.hour);
  wall.minute = static_cast<unsigned>(local.minute);
  wall.second = static_cast<unsigned>(local.second);
  // Flooring gives t − seconds in [0, 1 s), so second_part never goes negative, even for times
  // before the epoch.
  wall.second_part =
      static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(t - seconds).count());
  wall.time_type = MYSQL_TIMESTAMP_DATETIME;
  return wall;
}

// Only rough ranges are checked here, such as day up to 31 in any month. MySQL's zero date
// 0000-00-00 fails this check.
Result<TimePoint> fromWallClock(const MYSQL_TIME& wall, LocalWallClock& clock) {
  if (wall.month < 1 || wall.month > 12 || wall.day < 1 || wall.day > 31) {
    return Fail(fmt::format("stlpec calldate: neplatny datum {:04}-{:02}-{:02}", wall.year, wall.month, wall.day));
  }
  auto moment = clock.FromLocalFields({static_cast<int>(wall.year), static_cast<int>(wall.month),
                                       static_cast<int>(wall.day), static_cast<int>(wall.hour),
                                       static_cast<int>(wall.minute), static_cast<int>(wall.second)});
  // MySQL dates run to the year 9999; beyond the span of TimePoint the time
  // would be cut to its ends.
  if (!moment || *moment == TimePoint::max() || *moment == TimePoint::min()) {
    return Fail(
        fmt::format("stlpec calldate: datum {:04}-{:02}-{:02} je mimo rozsahu", wall.year, wall.month, wall.day));
  }
  // The clock works in whole seconds; the microseconds are added back after the conversion.
  return *moment + std::chrono::microseconds(wall.second_part);
}

// A text column of the result; a value longer than the bound buffer is read
// again whole.
struct TextColumn {
  // 256 bytes per column; a longer value sets truncated and is fetched again whole in Read.
  std::array<char, 256> buffer{};
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
};

struct IntColumn {
  long long value = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
};

// Index i is the position in the SELECT, used in error messages.
constexpr const char* kColumnNames[] = {"calldate",    "src",      "dst",      "duration", "billsec",
                                        "disposition", "uniqueid", "dcontext", "channel",  "dstchannel",
                                        "linkedid",    "sequence", "lastapp",  "lastdata"};

constexpr size_t kColumns = std::size(kColumnNames);

// The bound result row of the CDR statements.
class CdrRow {
 public:
  explicit CdrRow(MYSQL_STMT* stmt) : stmt_(stmt) {}

  // The binds point into this object, so it must not move between Bind and the last fetch.
  Status Bind() {
    std::array<MYSQL_BIND, kColumns> binds{};
    binds[0].buffer_type = MYSQL_TYPE_DATETIME;
    binds[0].buffer = &calldate_;
    binds[0].is_null = &calldate_null_;
    // Every column except calldate (0), duration (3), billsec (4) and sequence (11) is text. text_
    // has an entry for all 14 columns, but the integer positions are never bound.
    for (size_t i : {1u, 2u, 5u, 6u, 7u, 8u, 9u, 10u, 12u, 13u}) BindText(binds[i], text_[i]);
    BindInt(binds[3], duration_);
    BindInt(binds[4], billsec_);
    BindInt(binds[11], sequence_);
    if (mysql_stmt_bind_result(stmt_, binds.data())) return std::unexpected(MysqlStmtError(stmt_));
    return {};
  }

  // The fetched row as a call with the fields of the row filled in. NULL
  // reads as empty text or 0, except in calldate.
  Result<Call> Read(int64_t ext_max_len) {
    // A NULL calldate is an error, since a call cannot exist without a start.
    if (calldate_null_) return NullError(0);
    auto start = fromWallClock(calldate_, clock_);
    if (!start) return std::unexpected(start.error());
    CdrRecord record;
    record.calldate = *start;
    auto text = [&](unsigned column, std::string& out) -> Status {
      TextColumn& c = text_[column];
      if (c.is_null) {
        out.clear();
        return {};
      }
      if (!c.truncated) {
        out.assign(c.buffer.data(), c.length);
        return {};
      }
      // On truncation, length holds the full size. The string is sized to it and filled again from
      // offset 0 with mysql_stmt_fetch_column.
      out.assign(c.length, '\0');
      MYSQL_BIND whole{};
      whole.buffer_type = MYSQL_TYPE_STRING;
      whole.buffer = out.data();
      whole.buffer_length = c.length;
      if (mysql_stmt_fetch_column(stmt_, &whole, column, 0)) {
        return std::unexpected(MysqlStmtError(stmt_));
      }
      return {};
    };
    auto number = [&](unsigned column, const IntColumn& c, int64_t& out) -> Status {
      if (c.is_null) {
        out = 0;
        return {};
      }
      // An integer that does not fit is an error rather than a clipped value.
      if (c.truncated) {
        return Fail(fmt::format("stlpec {}: hodnota sa neda previest na cele cislo", kColumnNames[column]));
      }
      out = c.value;
      return {};
    };
    std::string dcontext;
    // The braced list runs all thirteen reads, left to right, before any result is checked. The
    // first failure in column order is returned.
    for (Status s : {text(1, record.src), text(2, record.dst), number(3, duration_, record.duration),
                     number(4, billsec_, record.billsec), text(5, record.disposition), text(6, record.uniqueid),
                     text(7, dcontext), text(8, record.channel), text(9, record.dstchannel), text(10, record.linkedid),
                     number(11, sequence_, record.sequence), text(12, record.lastapp), text(13, record.lastdata)}) {
      if (!s) return std::unexpected(s.error());
    }
    return cdrCall(record, ext_max_len);
  }

  // Names the fetched row for people: "uniqueid X, calldate Y", from the
  // bytes as they came (at most the bound buffer of uniqueid).
  std::string Describe() const {
    const TextColumn& id = text_[6];
    // Uses only the bytes in the buffer, at most 256, even when uniqueid was truncated, so two
    // long ids may describe alike.
    std::string uniqueid =
        id.is_null ? "NULL" : std::string(id.buffer.data(), std::min<size_t>(id.length, id.buffer.size()));
    std::string calldate = calldate_null_
                               ? "NULL"
                               : fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", calldate_.year, calldate_.month,
                                             calldate_.day, calldate_.hour, calldate_.minute, calldate_.second);
    return fmt::format("uniqueid {}, calldate {}", uniqueid, calldate);
  }

 private:
  static void BindText(MYSQL_BIND& bind, TextColumn& column) {
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = column.buffer.data();
    bind.buffer_length = column.buffer.size();
    bind.length = &column.length;
    bind.is_null = &column.is_null;
    bind.error = &column.truncated;
  }
  static void BindInt(MYSQL_BIND& bind, IntColumn& column) {
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &column.value;
    bind.is_null = &column.is_null;
    bind.error = &column.truncated;
  }
  static std::unexpected<Error> NullError(unsigned column) {
    return Fail(fmt::format("stlpec {}: hodnota NULL sa neda nacitat", kColumnNames[column]));
  }

  MYSQL_STMT* stmt_;
  MYSQL_TIME calldate_{};
  my_bool calldate_null_ = 0;
  LocalWallClock clock_;
  std::array<TextColumn, kColumns> text_{};
  IntColumn duration_, billsec_, sequence_;
};

}  // namespace

FreePBXCollector::FreePBXCollector(std::unique_ptr<MysqlConnection> db, int64_t ext_max_len)
    : db_(std::move(db)), ext_max_len_(ext_max_len) {}

FreePBXCollector::~FreePBXCollector() = default;

std::string FreePBXCollector::Name() const { return "FreePBX / Asterisk (MySQL)"; }

// Up to 50000 rows after `since`, oldest first; batch.full tells the caller more may follow.
Result<CallBatch> FreePBXCollector::Fetch(TimePoint since) { return Query(kFetchWhere, {since}); }

Result<std::vector<Call>> FreePBXCollector::FetchRunning(TimePoint at) {
  // The parameters are the window start and the import point as the calldate bounds, then the
  // import point again for the end test.
  auto batch = Query(kRunningWhere, {at - kRunningLookBack, at, at});
  if (!batch) return std::unexpected(batch.error());
  return std::move(batch->calls);
}

Result<std::vector<Call>> FreePBXCollector::FetchLinked(const std::vector<std::string>& linkedids, TimePoint from,
                                                        TimePoint to) {
  std::vector<Call> calls;
  // An empty list returns without touching the database.
  if (linkedids.empty()) return calls;
  auto conn = db_->Get();
  if (!conn) return std::unexpected(conn.error());
  auto columns = Columns(*conn);
  if (!columns) return std::unexpected(columns.error());
  // Without a linkedid column the result is always empty.
  if (!columns->linkedid) return calls;  // every row is a conversation of its own
  for (size_t first = 0; first < linkedids.size(); first += kLinkedBatch) {
    size_t count = std::min(kLinkedBatch, linkedids.size() - first);
    // Builds count placeholders joined by commas: a count of 3 gives "?,?,?", 2·3 − 1 = 5
    // characters with "?" at the even positions. count is at least 1 because first < size.
    std::string marks(count * 2 - 1, ',');
    for (size_t i = 0; i < count; ++i) marks[i * 2] = '?';
    std::vector<Param> params = {from, to};
    // The ids are bound twice after from and to, once for "linkedid IN" and once for "uniqueid
    // IN", which fills both "{0}" lists: 2 + 2·count parameters.
    for (int side = 0; side < 2; ++side) {
      params.insert(params.end(), linkedids.begin() + static_cast<ptrdiff_t>(first),
                    linkedids.begin() + static_cast<ptrdiff_t>(first + count));
    }
    auto batch = Query(fmt::format(kLinkedWhere, marks), params);
    if (!batch) return std::unexpected(batch.error());
    // Results of each batch are appended in batch order; the full flag of each statement is not
    // looked at.
    std::ranges::move(batch->calls, std::back_inserter(calls));
  }
  return calls;
}

std::string_view FreePBXCollector::KeyPrefix() const { return kCdrKeyPrefix; }

// Keys are the local hours as DATE_FORMAT writes them, "YYYY-MM-DD HH". Each hour counts distinct
// (uniqueid, calldate, billsec), the parts of cdrUniqueID.
Result<HourCounts> FreePBXCollector::CountPerHour(TimePoint from, TimePoint to) {
  auto conn = db_->Get();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = Execute(*conn, kHourCountSQL, {from, to});
  if (!stmt) return std::unexpected(stmt.error());
  std::array<char, 32> hour{};
  unsigned long hour_length = 0;
  long long count = 0;
  std::array<MYSQL_BIND, 2> binds{};
  binds[0].buffer_type = MYSQL_TYPE_STRING;
  binds[0].buffer = hour.data();
  binds[0].buffer_length = hour.size();
  binds[0].length = &hour_length;
  binds[1].buffer_type = MYSQL_TYPE_LONGLONG;
  binds[1].buffer = &count;
  if (mysql_stmt_bind_result(stmt->get(), binds.data())) return Failed(MysqlStmtError(stmt->get()));
  HourCounts counts;
  for (;;) {
    int rc = mysql_stmt_fetch(stmt->get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0) return Failed(MysqlStmtError(stmt->get()));
    // A key longer than the buffer is clipped to the buffer size.
    counts[std::string(hour.data(), std::min<size_t>(hour_length, hour.size()))] = count;
  }
  return counts;
}

Result<std::vector<Call>> FreePBXCollector::FetchBetween(TimePoint from, TimePoint to) {
  auto batch = Query(kRangeWhere, {from, to});
  if (!batch) return std::unexpected(batch.error());
  return std::move(batch->calls);
}

// Every failure passed through here forgets the column probe; only connection errors also drop the
// connection.
std::unexpected<Error> FreePBXCollector::Failed(Error err) {
  if (IsConnectionError(err)) db_->Drop();
  columns_.reset();  // a changed table is looked at again
  return std::unexpected(std::move(err));
}

Result<CdrColumns> FreePBXCollector::Columns(MYSQL* conn) {
  // The cache holds only for the opening it was read on. After a reconnect Opens changes, and the
  // table is probed again.
  if (columns_ && columns_opens_ == db_->Opens()) return *columns_;
  constexpr std::string_view sql =
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'cdr'\n"
      "\t\tAND COLUMN_NAME IN ('linkedid', 'sequence')";
  if (mysql_real_query(conn, sql.data(), sql.size())) return Failed(MysqlError(conn));
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(conn), mysql_free_result);
  if (!result) return Failed(MysqlError(conn));
  CdrColumns have;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    std::string_view name = row[0] != nullptr ? row[0] : "";
    // Column names compare without regard to case.
    if (name.size() == 8 && strncasecmp(name.data(), "linkedid", 8) == 0) have.linkedid = true;
    // A name of any other length or spelling sets neither flag.
    if (name.size() == 8 && strncasecmp(name.data(), "sequence", 8) == 0) have.sequence = true;
  }
  columns_ = have;
  columns_opens_ = db_->Opens();
  return have;
}

Result<MysqlStmt> FreePBXCollector::Execute(MYSQL* conn, std::string_view sql, const std::vector<Param>& params) {
  MysqlStmt stmt(mysql_stmt_init(conn));
  if (!stmt) return Failed(MysqlError(conn));
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size())) return Failed(MysqlStmtError(stmt.get()));
  std::vector<MYSQL_TIME> wall;
  // With the capacity reserved, push_back never reallocates, so addresses already stored in binds
  // stay valid.
  wall.reserve(params.size());  // bound by address
  std::vector<MYSQL_BIND> binds(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    if (const auto* t = std::get_if<TimePoint>(&params[i])) {
      wall.push_back(wallClock(*t));
      binds[i].buffer_type = MYSQL_TYPE_DATETIME;
      binds[i].buffer = &wall.back();
    } else {
      const auto& text = std::get<std::string>(params[i]);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      // The bind points into params, which must outlive the execute; MYSQL_BIND takes a non-const
      // buffer, hence the const_cast.
      binds[i].buffer = const_cast<char*>(text.data());
      binds[i].buffer_length = text.size();
    }
  }
  // Because of ||, execute runs only after the parameters were bound.
  if (mysql_stmt_bind_param(stmt.get(), binds.data()) || mysql_stmt_execute(stmt.get())) {
    return Failed(MysqlStmtError(stmt.get()));
  }
  return stmt;
}

Result<CallBatch> FreePBXCollector::Query(std::string_view where, const std::vector<Param>& params) {
  auto conn = db_->Get();
  if (!conn) return std::unexpected(conn.error());
  auto columns = Columns(*conn);
  if (!columns) return std::unexpected(columns.error());
  auto executed = Execute(*conn, selectColumns(*columns) + std::string(where), params);
  if (!executed) return std::unexpected(executed.error());
  MysqlStmt stmt = std::move(*executed);
  CdrRow row(stmt.get());  // bound by address: stays in place
  if (auto bound = row.Bind(); !bound) return Failed(bound.error());

  CallBatch batch;
  size_t rows = 0;
  for (;; ++rows) {
    int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) break;
    // MYSQL_DATA_TRUNCATED means some bound buffer was too small. Read handles each column by its
    // own truncated flag.
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return Failed(MysqlStmtError(stmt.get()));
    auto call = row.Read(ext_max_len_);
    if (call) {
      batch.calls.push_back(std::move(*call));
      continue;
    }
    // One row that cannot be read must not hold back every later one; it is
    // fetched again by the passes that follow, and logged only the first time.
    if (IsConnectionError(call.error())) return Failed(call.error());
    std::string row_name = row.Describe();
    // skipped_ keeps each described row for the life of the collector, so later passes over the
    // same row stay silent.
    if (skipped_.insert(row_name).second) {
      Logf("Preskoceny necitatelny zaznam CDR ({}): {}", row_name, call.error().message);
    }
  }
  // rows also counts the skipped rows, so a batch that reached the LIMIT is full even when some
  // rows were unreadable.
  batch.full = rows >= kFetchLimit;
  return batch;
}

namespace {

using TrunkCounts = std::map<std::string, TrunkStat>;

// Calls with no trunk are not counted, and internal calls get none from cdrCall. LastSeen ends as
// the latest Start of each trunk.
void addTrunkCounts(TrunkCounts& by_name, std::span<const Call> calls) {
  for (const Call& call : calls) {
    if (call.Trunk.empty()) continue;
    auto [it, added] = by_name.try_emplace(call.Trunk);
    TrunkStat& stat = it->second;
    if (added) {
      stat.Name = call.Trunk;
      stat.LastSeen = call.Start;
    }
    if (call.Direction == CallDirection::kIn) ++stat.In;
    if (call.Direction == CallDirection::kOut) ++stat.Out;
    if (call.Start > stat.LastSeen) stat.LastSeen = call.Start;
  }
}

std::vector<TrunkStat> sortedTrunkStats(TrunkCounts by_name) {
  std::vector<TrunkStat> stats;
  for (auto& [name, stat] : by_name) stats.push_back(std::move(stat));
  // Trunks with the most outgoing calls come first. The stable sort keeps trunks with equal Out in
  // the map's name order.
  std::ranges::stable_sort(stats, [](const TrunkStat& a, const TrunkStat& b) { return a.Out > b.Out; });
  return stats;
}

}  // namespace

Result<std::vector<TrunkStat>> FreePBXCollector::ListTrunks(TimePoint since) {
  // Batch after batch of Fetch. A full batch may end inside a second whose
  // other calls come in the next one: the calls of its newest second are left
  // to the next batch, which starts at that second, unless they are the whole
  // batch.
  TrunkCounts by_name;
  for (;;) {
    auto batch = Fetch(since);
    if (!batch) return std::unexpected(batch.error());
    std::span<const Call> calls = batch->calls;
    if (!batch->full || calls.empty()) {
      addTrunkCounts(by_name, calls);
      break;
    }
    TimePoint newest = calls.back().Start;
    auto newest_second = std::ranges::find_if(calls, [newest](const Call& call) { return call.Start == newest; });
    if (newest_second == calls.begin()) {
      addTrunkCounts(by_name, calls);
      since = newest;
    } else {
      addTrunkCounts(by_name, {calls.begin(), newest_second});
      // Example: in a full batch whose last three calls start at T, the earlier calls are counted.
      // The next Fetch asks for calldate > T − 1 µs, so those three come again together with the
      // rest of their second. When the whole batch is one second, it is counted and the next batch
      // starts after T, so rows of that second beyond the LIMIT are not seen.
      since = newest - std::chrono::microseconds(1);
    }
  }
  return sortedTrunkStats(std::move(by_name));
}

// The same counting and order as ListTrunks, over calls already fetched.
std::vector<TrunkStat> countTrunks(const std::vector<Call>& calls) {
  TrunkCounts by_name;
  addTrunkCounts(by_name, calls);
  return sortedTrunkStats(std::move(by_name));
}

Result<std::unique_ptr<FreePBXCollector>> NewFreePBXCollector(const FreePBXConfig& pbx, int64_t ext_max_len) {
  // The port is checked before any connection attempt.
  if (pbx.Port < 1 || pbx.Port > 65535) return Fail(fmt::format("neplatny port {}", pbx.Port));
  MysqlSettings settings;
  settings.host = pbx.Host;
  settings.port = static_cast<unsigned int>(pbx.Port);
  settings.user = pbx.User;
  settings.password = pbx.Password;
  settings.database = pbx.Database;
  auto db = std::make_unique<MysqlConnection>(std::move(settings));
  // Connects once up front, so a wrong host, user or password is reported when the collector is
  // made.
  if (auto conn = db->Get(); !conn) {
    return std::unexpected(Wrap("pripojenie na FreePBX MySQL zlyhalo", conn.error()));
  }
  return std::make_unique<FreePBXCollector>(std::move(db), ext_max_len);
}
