#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <thread>

#include "store/store_impl.h"
#include "store/totals.h"
#include "util/log.h"
#include "util/sqlite_text.h"

namespace {

constexpr const char* kSchema =
    "\nCREATE TABLE IF NOT EXISTS calls (\n\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\tunique_id TEXT "
    "UNIQUE,\n\text TEXT, src TEXT, dst TEXT, direction TEXT,\n\tstart_time DATETIME, duration INTEGER, "
    "billsec INTEGER,\n\tstatus TEXT, cost REAL, dst_name TEXT, operator TEXT,\n\ttrunk TEXT\n);\nCREATE "
    "INDEX IF NOT EXISTS idx_calls_start ON calls(start_time);\nCREATE INDEX IF NOT EXISTS idx_calls_ext ON "
    "calls(ext);\nCREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value TEXT);\n"
    "CREATE TABLE IF NOT EXISTS budget_alerts (month TEXT NOT NULL, subject TEXT NOT NULL, threshold INTEGER NOT "
    "NULL,\n\tPRIMARY KEY (month, subject, threshold)) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS sent_reports (name TEXT NOT NULL, period TEXT NOT NULL, sent_at TEXT NOT NULL, "
    "PRIMARY KEY (name, period)) WITHOUT ROWID;\n";

// The calls of one extension in the order of their start: a page filtered by
// extension reads its rows in order, where the start index alone walks every
// call of the period, newest first, until the page is full.
constexpr const char* kExtStartIndex = "CREATE INDEX idx_calls_ext_start ON calls(ext, start_time)";

// The rows of one conversation of the PBX, found by the import's catch-up.
constexpr const char* kLinkedIndex = "CREATE INDEX idx_calls_linkedid ON calls(linkedid)";

// The calls of one channel, through which the import finds the conversations
// that a transfer joined: their start and linkedid in the index, so that the
// import's look-up of every channel of a pass reads no call.
constexpr const char* kChannelIndex = "CREATE INDEX idx_calls_channel ON calls(channel, start_time, linkedid)";
constexpr const char* kDstChannelIndex = "CREATE INDEX idx_calls_dstchannel ON calls(dstchannel, start_time, linkedid)";

// The columns of the PBX's record added after the first layout, each added
// to a file that lacks it. A call stored before reads them as empty (0).
constexpr std::pair<const char*, const char*> kRecordColumns[] = {
    {"linkedid", "ALTER TABLE calls ADD COLUMN linkedid TEXT DEFAULT ''"},
    {"sequence", "ALTER TABLE calls ADD COLUMN sequence INTEGER DEFAULT 0"},
    {"channel", "ALTER TABLE calls ADD COLUMN channel TEXT DEFAULT ''"},
    {"dstchannel", "ALTER TABLE calls ADD COLUMN dstchannel TEXT DEFAULT ''"},
    {"lastapp", "ALTER TABLE calls ADD COLUMN lastapp TEXT DEFAULT ''"},
    {"dialled", "ALTER TABLE calls ADD COLUMN dialled TEXT DEFAULT ''"},
};

constexpr const char* kInsertCall =
    "INSERT OR IGNORE INTO calls\n\t\t(unique_id, ext, src, dst, direction, start_time, duration, billsec, "
    "status, cost, dst_name, operator, trunk,\n\t\tlinkedid, sequence, channel, dstchannel, lastapp, dialled)\n"
    "\t\tVALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Makes the index `name` with `sql` on a file that lacks it, logged before
// and after (naming it to people as `what`) on a file that holds calls.
Status EnsureIndex(sqlite3* db, std::string_view name, const char* sql, std::string_view what) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = ?", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return std::unexpected(DbError(db));
  }
  SqliteStmt stmt(raw);
  sqlite3_bind_text64(raw, 1, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_int64(raw, 0) > 0) return {};
  bool logged = QueryInt(db, "SELECT MAX(id) FROM calls") > 0;
  auto start = std::chrono::steady_clock::now();
  if (logged) Logf("Zostavujem index hovorov {} (jednorazovo)...", what);
  if (auto st = Exec(db, sql); !st) return st;
  if (logged) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    Logf("Index hovorov {} zostaveny za {:.1f} s", what, took.count());
  }
  return {};
}

// SQLite's own busy handler sleeps ever longer, up to 100 ms between tries,
// and so misses the short pauses another writer leaves between its
// transactions; this one tries again every millisecond until the limit.
int RetryEveryMillisecond(void* arg, int tries) {
  auto* wait = static_cast<BusyWait*>(arg);
  auto now = std::chrono::steady_clock::now();
  if (tries == 0) wait->since = now;
  if (now - wait->since >= wait->timeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

Status BindAll(sqlite3_stmt* stmt, const std::vector<Param>& params) {
  int index = 1;
  for (const Param& param : params) {
    int rc;
    if (const auto* text = std::get_if<std::string>(&param)) {
      rc = BindText(stmt, index, *text);
    } else {
      rc = sqlite3_bind_int64(stmt, index, std::get<int64_t>(param));
    }
    if (rc != SQLITE_OK) return std::unexpected(DbError(sqlite3_db_handle(stmt)));
    ++index;
  }
  return {};
}

}  // namespace

int BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string_view ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt, col))};
}

double ReadCost(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

Error DbError(sqlite3* db) { return Error{sqlite3_errmsg(db), sqlite3_extended_errcode(db)}; }

Status Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(DbError(db));
  return {};
}

int64_t QueryInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return -1;
  SqliteStmt stmt(raw);
  return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int64(raw, 0) : -1;
}

Result<Transaction> Transaction::Begin(sqlite3* db, Lock lock) {
  if (auto st = Exec(db, lock == Lock::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"); !st) {
    return std::unexpected(st.error());
  }
  return Transaction(db);
}

Status Transaction::Commit() {
  if (!Open()) {
    db_ = nullptr;
    return {};
  }
  auto st = Exec(db_, "COMMIT");
  if (!st) Rollback();
  db_ = nullptr;
  return st;
}

void Transaction::Rollback() {
  if (Open()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  db_ = nullptr;
}

Status Lease::Bind(const std::vector<Param>& params) { return BindAll(stmt_, params); }

void SetBusyWait(sqlite3* db, BusyWait& wait, std::chrono::milliseconds timeout) {
  wait.timeout = timeout;
  sqlite3_busy_handler(db, timeout.count() > 0 ? RetryEveryMillisecond : nullptr, &wait);
}

Result<Lease> PrepareCached(sqlite3* db, StatementCache& cache, const std::string& sql) {
  auto found = cache.find(sql);
  if (found != cache.end()) return Lease(found->second.get());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(DbError(db));
  }
  cache[sql].reset(raw);
  return Lease(raw);
}

Result<Lease> ReaderPool::Reader::Run(const std::string& sql, const std::vector<Param>& params) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt;
  if (auto st = stmt->Bind(params); !st) return std::unexpected(st.error());
  return stmt;
}

ReaderPool::Reader::~Reader() {
  if (pool_ != nullptr && conn_) pool_->GiveBack(std::move(conn_));
}

Result<ReaderPool::Reader> ReaderPool::Lend() {
  std::chrono::milliseconds timeout;
  {
    MutexLock lock(mu_);
    while (idle_.empty() && open_ >= kMaxReaders) freed_.Wait(mu_);
    timeout = busy_timeout_;
    if (!idle_.empty()) {
      std::unique_ptr<ReaderConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.Unlock();
      if (conn->busy.timeout != timeout) SetBusyWait(conn->db.get(), conn->busy, timeout);
      return Reader(*this, std::move(conn));
    }
    ++open_;
  }
  auto conn = std::make_unique<ReaderConnection>();
  sqlite3* raw = nullptr;
  // Used by one thread at a time, as the writer is (see OpenStore). The file
  // exists by now; query_only keeps a reader from ever writing.
  int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  conn->db.reset(raw);
  if (rc == SQLITE_OK) rc = sqlite3_exec(raw, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error err = raw != nullptr ? DbError(raw) : Error{sqlite3_errstr(rc), rc};
    conn.reset();
    {
      MutexLock lock(mu_);
      --open_;
    }
    freed_.Signal();
    return std::unexpected(std::move(err));
  }
  SetBusyWait(raw, conn->busy, timeout);
  return Reader(*this, std::move(conn));
}

void ReaderPool::GiveBack(std::unique_ptr<ReaderConnection> conn) {
  {
    MutexLock lock(mu_);
    idle_.push_back(std::move(conn));
  }
  freed_.Signal();
}

void ReaderPool::SetBusyTimeout(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  busy_timeout_ = timeout;
}

Result<Lease> Store::Impl::Prepare([[maybe_unused]] const Held& held, const std::string& sql) {
  assert(held.lock_.mutex() == &mu && held.lock_.owns_lock());
  return PrepareCached(db.get(), statements, sql);
}

void Store::Impl::Added(const std::string& ext, const std::string& trunk, bool in_transaction) {
  MutexLock lock(lists_mu);
  DistinctValues& ext_list = in_transaction ? pending_extensions : extensions;
  DistinctValues& trunk_list = in_transaction ? pending_trunks : trunks;
  if (!ext.empty()) ext_list.values.insert(ext);
  if (!trunk.empty()) trunk_list.values.insert(trunk);
  if (!in_transaction) ++lists_generation;
}

void Store::Impl::BatchOpened() {
  MutexLock lock(lists_mu);
  batch_open = true;
  pending_extensions.values.clear();
  pending_trunks.values.clear();
  ++lists_generation;
}

void Store::Impl::BatchEnded(bool committed) {
  MutexLock lock(lists_mu);
  if (committed) {
    extensions.values.merge(pending_extensions.values);
    trunks.values.merge(pending_trunks.values);
  }
  pending_extensions.values.clear();
  pending_trunks.values.clear();
  batch_open = false;
  ++lists_generation;
}

void Store::Impl::ForgetDistinct() {
  MutexLock lock(lists_mu);
  extensions = {};
  trunks = {};
  ++lists_generation;
}

void Store::Impl::NoticeOtherWriters() {
  // The writer's own changes leave its data_version as it is: a change there
  // came from another connection (another process on the file).
  auto held = TryLock();
  if (!held) return;  // the writer is at work; a later read looks again
  auto version = Prepare(*held, "PRAGMA data_version");
  if (!version || sqlite3_step(version->get()) != SQLITE_ROW) return;
  int64_t now = sqlite3_column_int64(version->get(), 0);
  if (now == data_version) return;
  ForgetDistinct();
  data_version = now;
}

void Store::SetBusyTimeout(std::chrono::milliseconds timeout) {
  impl_->readers.SetBusyTimeout(timeout);
  auto lock = impl_->Lock();
  SetBusyWait(impl_->db.get(), impl_->busy, timeout);
}

Result<Lease> Store::Impl::Run(const Held& held, const std::string& sql, const std::vector<Param>& params) {
  auto stmt = Prepare(held, sql);
  if (!stmt) return stmt;
  if (auto st = stmt->Bind(params); !st) return std::unexpected(st.error());
  return stmt;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  sqlite3* raw = nullptr;
  // Every use of the connection holds the store's own lock, so SQLite's lock
  // around each of its calls (a dozen per row read) is left out.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb db(raw);  // a failed open still leaves a handle to close
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return Fail(sqlite3_errstr(rc), rc);
    return std::unexpected(DbError(raw));
  }
  // With the write-ahead log, readers on connections of their own neither
  // wait for the writer nor hold it up. A file that cannot take the log (a
  // read-only one) stays as it is; its readers then only delay the writer's
  // commits a little.
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // An import pass writes its calls, their conversations and every index of
  // both in one transaction: with SQLite's default cache of 2 MB its pages
  // spill into the log before the commit, which made the conversations'
  // writes three times slower. The cache grows only as far as it is used.
  sqlite3_exec(raw, "PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
  if (auto st = Exec(raw, kSchema); !st) return std::unexpected(st.error());
  if (!columnExists(raw, "calls", "trunk")) {
    if (auto st = Exec(raw, "ALTER TABLE calls ADD COLUMN trunk TEXT"); !st) return std::unexpected(st.error());
  }
  for (const auto& [column, add] : kRecordColumns) {
    if (columnExists(raw, "calls", column)) continue;
    if (auto st = Exec(raw, add); !st) return std::unexpected(st.error());
  }
  if (auto st = EnsureIndex(raw, "idx_calls_ext_start", kExtStartIndex, "podla klapky"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = EnsureIndex(raw, "idx_calls_linkedid", kLinkedIndex, "podla rozhovoru"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = EnsureIndex(raw, "idx_calls_channel", kChannelIndex, "podla kanala"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = EnsureIndex(raw, "idx_calls_dstchannel", kDstChannelIndex, "podla cieloveho kanala"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = EnsureTotals(raw); !st) return std::unexpected(st.error());
  if (auto st = EnsureConversations(raw); !st) return std::unexpected(st.error());
  // The triggers keep the totals for other connections; the writer keeps them
  // itself, in its own transactions (totals.h). The readers never write.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) != SQLITE_OK) {
    return std::unexpected(DbError(raw));
  }
  auto impl = std::make_unique<Store::Impl>(path);
  impl->db = std::move(db);
  impl->ReadPurgedBefore(impl->Lock());
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

std::string Store::GetState(std::string_view key) {
  auto lock = impl_->Lock();
  auto stmt = impl_->Prepare(lock, "SELECT value FROM state WHERE key=?");
  if (!stmt) return {};
  BindText(stmt->get(), 1, key);
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return {};
  return std::string(ColumnText(stmt->get(), 0));
}

void Store::SetState(std::string_view key, std::string_view value) {
  auto lock = impl_->Lock();
  auto stmt = impl_->Prepare(
      lock, "INSERT INTO state(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) return;
  BindText(stmt->get(), 1, key);
  BindText(stmt->get(), 2, value);
  sqlite3_step(stmt->get());
}

Result<bool> Store::NoteBudgetAlert(std::string_view month, std::string_view subject, int threshold) {
  const std::vector<Param> params = {std::string(month), std::string(subject), int64_t{threshold}};
  auto lock = impl_->Lock();
  auto stmt = impl_->Run(lock, "INSERT OR IGNORE INTO budget_alerts VALUES (?,?,?)", params);
  if (!stmt) return std::unexpected(stmt.error());
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(DbError(impl_->db.get()));
  return sqlite3_changes(impl_->db.get()) > 0;
}

Result<bool> Store::ReportSent(std::string_view name, std::string_view period) {
  const std::vector<Param> params = {std::string(name), std::string(period)};
  auto lock = impl_->Lock();
  auto stmt = impl_->Run(lock, "SELECT 1 FROM sent_reports WHERE name=? AND period=?", params);
  if (!stmt) return std::unexpected(stmt.error());
  int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(DbError(impl_->db.get()));
  return rc == SQLITE_ROW;
}

Status Store::RecordReportSent(std::string_view name, std::string_view period, TimePoint at) {
  const std::vector<Param> params = {std::string(name), std::string(period), FormatUtcStamp(at)};
  auto lock = impl_->Lock();
  auto stmt = impl_->Run(lock, "INSERT OR IGNORE INTO sent_reports(name, period, sent_at) VALUES(?,?,?)", params);
  if (!stmt) return std::unexpected(stmt.error());
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(DbError(impl_->db.get()));
  return {};
}

Result<bool> Store::InsertCall(const Call& call) {
  std::string start = FormatUtcStamp(call.Start);
  auto lock = impl_->Lock();
  if (call.Start < impl_->purged_before) return false;
  sqlite3* db = impl_->db.get();
  // Outside a batch the call and its totals make a transaction of their own.
  std::optional<Transaction> own;
  if (sqlite3_get_autocommit(db)) {
    impl_->pending_totals.clear();  // left by a transaction that was rolled back
    auto begun = Transaction::Begin(db);
    if (!begun) return std::unexpected(begun.error());
    own.emplace(std::move(*begun));
  }
  auto failed = [&](Error err) {
    own.reset();
    if (sqlite3_get_autocommit(db)) impl_->pending_totals.clear();
    return std::unexpected(std::move(err));
  };
  bool added;
  {
    auto stmt = impl_->Prepare(lock, kInsertCall);
    if (!stmt) return failed(stmt.error());
    sqlite3_stmt* s = stmt->get();
    const std::string_view texts[] = {call.UniqueID, call.Ext, call.Src, call.Dst, DirectionText(call), start};
    int index = 1;
    for (std::string_view text : texts) BindText(s, index++, text);
    sqlite3_bind_int64(s, 7, call.Duration);
    sqlite3_bind_int64(s, 8, call.BillSec);
    BindText(s, 9, call.Status);
    sqlite3_bind_double(s, 10, call.Cost);
    BindText(s, 11, call.DstName);
    BindText(s, 12, call.Operator);
    BindText(s, 13, call.Trunk);
    BindText(s, 14, call.LinkedID);
    sqlite3_bind_int64(s, 15, call.Sequence);
    BindText(s, 16, call.Channel);
    BindText(s, 17, call.DstChannel);
    BindText(s, 18, call.LastApp);
    BindText(s, 19, call.Dialled);
    if (sqlite3_step(s) != SQLITE_DONE) return failed(DbError(db));
    added = sqlite3_changes64(db) > 0;
  }
  if (added) impl_->AddPendingTotals(call, start, Money::FromPrice(call.Cost).Units(), 1, call.BillSec);
  if (own) {
    if (auto st = impl_->FlushTotals(lock); !st) return failed(st.error());
    if (auto st = own->Commit(); !st) return failed(st.error());
  }
  if (added) impl_->Added(call.Ext, call.Trunk, !own.has_value());
  return added;
}

Result<std::optional<TimePoint>> Store::OldestOfConversation(std::string_view linkedid) {
  const std::vector<Param> params = {std::string(linkedid)};  // bound without a copy
  auto lock = impl_->Lock();
  auto stmt = impl_->Run(lock, "SELECT MIN(start_time) FROM calls WHERE linkedid = ?", params);
  if (!stmt) return std::unexpected(stmt.error());
  int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW) return std::unexpected(DbError(impl_->db.get()));
  if (sqlite3_column_type(stmt->get(), 0) == SQLITE_NULL) return std::nullopt;
  return ParseRFC3339(ColumnText(stmt->get(), 0));
}

Result<HourCounts> Store::CountPerHour(TimePoint from, TimePoint to, std::string_view key_prefix) {
  const std::vector<Param> params = {FormatUtcStamp(from), FormatUtcStamp(to), std::string(key_prefix)};
  auto reader = impl_->readers.Lend();
  if (!reader) return std::unexpected(reader.error());
  auto stmt = reader->Run(
      "SELECT start_time FROM calls WHERE start_time >= ? AND start_time < ? AND substr(unique_id, 1, length(?3)) = ?3",
      params);
  if (!stmt) return std::unexpected(stmt.error());
  HourCounts counts;
  auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
    if (auto start = ParseRFC3339(ColumnText(s, 0))) ++counts[FormatLocal(*start, "%Y-%m-%d %H")];
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return counts;
}

void Store::SetUseTotals(bool use) { impl_->use_totals = use; }

Result<ImportBatch> Store::Begin() {
  auto lock = impl_->Lock();
  impl_->ReadPurgedBefore(lock);  // moved by a purge of another process, perhaps
  auto begun = Transaction::Begin(impl_->db.get());
  if (!begun) return std::unexpected(begun.error());
  impl_->batch.emplace(std::move(*begun));
  impl_->pending_totals.clear();
  impl_->BatchOpened();
  return ImportBatch(*this);
}

Status ImportBatch::Commit() {
  Store* store = std::exchange(store_, nullptr);
  if (store == nullptr) return {};
  Store::Impl& impl = *store->impl_;
  auto lock = impl.Lock();
  std::optional<Transaction> batch = std::exchange(impl.batch, std::nullopt);
  if (!batch || !batch->Open()) {  // a failed statement rolled it back already
    impl.pending_totals.clear();
    impl.BatchEnded(false);
    return {};
  }
  auto st = impl.FlushTotals(lock);
  if (st) st = batch->Commit();
  batch.reset();  // rolls back after a failure
  impl.BatchEnded(st.has_value());
  return st;
}

ImportBatch::~ImportBatch() {
  if (store_ == nullptr) return;
  Store::Impl& impl = *store_->impl_;
  auto lock = impl.Lock();
  impl.pending_totals.clear();
  impl.batch.reset();
  impl.BatchEnded(false);
}

bool columnExists(sqlite3* db, const char* table, std::string_view column) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?)", -1, &raw, nullptr) != SQLITE_OK) {
    return false;
  }
  SqliteStmt stmt(raw);
  sqlite3_bind_text(raw, 1, table, -1, SQLITE_STATIC);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    if (ColumnText(raw, 0) == column) return true;
  }
  return false;
}
