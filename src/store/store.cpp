#include <fmt/format.h>

#include <cassert>

#include "store/sqlite_handle.h"
#include "store/totals.h"

namespace {

constexpr const char* kSchema =
    "\nCREATE TABLE IF NOT EXISTS calls (\n\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\tunique_id TEXT "
    "UNIQUE,\n\text TEXT, src TEXT, dst TEXT, direction TEXT,\n\tstart_time DATETIME, duration INTEGER, "
    "billsec INTEGER,\n\tstatus TEXT, cost REAL, dst_name TEXT, operator TEXT,\n\ttrunk TEXT\n);\nCREATE "
    "INDEX IF NOT EXISTS idx_calls_start ON calls(start_time);\nCREATE INDEX IF NOT EXISTS idx_calls_ext ON "
    "calls(ext);\nCREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value TEXT);\n";

constexpr const char* kInsertCall =
    "INSERT OR IGNORE INTO calls\n\t\t(unique_id, ext, src, dst, direction, start_time, duration, billsec, "
    "status, cost, dst_name, operator, trunk)\n\t\tVALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";

Status Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(DbError(db));
  return {};
}

// Whether `table` has a column named exactly `column`; a failed query counts
// as no.
bool columnExists(sqlite3* db, const char* table, std::string_view column) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?)", -1, &raw, nullptr) != SQLITE_OK) {
    return false;
  }
  SqliteStmt stmt(raw);
  sqlite3_bind_text(raw, 1, table, -1, SQLITE_STATIC);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    if (name != nullptr && std::string_view(name, sqlite3_column_bytes(raw, 0)) == column) return true;
  }
  return false;
}

// Binds without a copy: the text must stay unchanged until the statement is
// reset.
int BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

Error DbError(sqlite3* db) { return Error{sqlite3_errmsg(db), sqlite3_extended_errcode(db)}; }

Status Lease::Bind(const std::vector<Param>& params) {
  int index = 1;
  for (const Param& param : params) {
    int rc;
    if (const auto* text = std::get_if<std::string>(&param)) {
      rc = BindText(stmt_, index, *text);
    } else {
      rc = sqlite3_bind_int64(stmt_, index, std::get<int64_t>(param));
    }
    if (rc != SQLITE_OK) return std::unexpected(DbError(sqlite3_db_handle(stmt_)));
    ++index;
  }
  return {};
}

Result<Lease> Store::Impl::Prepare([[maybe_unused]] const Held& held, const std::string& sql) {
  assert(held.lock_.mutex() == &mu && held.lock_.owns_lock());
  auto found = statements.find(sql);
  if (found != statements.end()) return Lease(found->second.get());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db.get(), sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT, &raw,
                         nullptr) != SQLITE_OK) {
    return std::unexpected(DbError(db.get()));
  }
  SqliteStmt& stmt = statements[sql];
  stmt.reset(raw);
  return Lease(raw);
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
  if (auto st = Exec(raw, kSchema); !st) return std::unexpected(st.error());
  if (!columnExists(raw, "calls", "trunk")) {
    if (auto st = Exec(raw, "ALTER TABLE calls ADD COLUMN trunk TEXT"); !st) return std::unexpected(st.error());
  }
  if (auto st = EnsureTotals(raw); !st) return std::unexpected(st.error());
  // The triggers keep the totals for other connections; this one keeps them
  // itself, in its own transactions (totals.h).
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) != SQLITE_OK) {
    return std::unexpected(DbError(raw));
  }
  auto impl = std::make_unique<Store::Impl>();
  impl->db = std::move(db);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

std::string Store::GetState(std::string_view key) {
  auto lock = impl_->Lock();
  auto stmt = impl_->Prepare(lock, "SELECT value FROM state WHERE key=?");
  if (!stmt) return {};
  BindText(stmt->get(), 1, key);
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return {};
  const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  if (value == nullptr) return {};
  return std::string(value, sqlite3_column_bytes(stmt->get(), 0));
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

Result<bool> Store::InsertCall(const Call& call) {
  std::string start = FormatUtcStamp(call.Start);
  auto lock = impl_->Lock();
  sqlite3* db = impl_->db.get();
  // Outside a batch the call and its totals make a transaction of their own.
  bool own = sqlite3_get_autocommit(db);
  if (own) {
    impl_->pending_totals.clear();  // left by a transaction that was rolled back
    if (auto st = Exec(db, "BEGIN"); !st) return std::unexpected(st.error());
  }
  auto failed = [&]() {
    Error err = DbError(db);
    if (own && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(db)) impl_->pending_totals.clear();
    impl_->ForgetDistinct();
    return std::unexpected(err);
  };
  bool added;
  {
    auto stmt = impl_->Prepare(lock, kInsertCall);
    if (!stmt) return failed();
    sqlite3_stmt* s = stmt->get();
    const std::string* texts[] = {&call.UniqueID, &call.Ext, &call.Src, &call.Dst, &call.Direction, &start};
    int index = 1;
    for (const std::string* text : texts) BindText(s, index++, *text);
    sqlite3_bind_int64(s, 7, call.Duration);
    sqlite3_bind_int64(s, 8, call.BillSec);
    BindText(s, 9, call.Status);
    sqlite3_bind_double(s, 10, call.Cost);
    BindText(s, 11, call.DstName);
    BindText(s, 12, call.Operator);
    BindText(s, 13, call.Trunk);
    if (sqlite3_step(s) != SQLITE_DONE) return failed();
    added = sqlite3_changes64(db) > 0;
  }
  if (added) impl_->AddPendingTotals(call, start, CostUnits(call.Cost), 1, call.BillSec);
  if (own) {
    if (!impl_->FlushTotals(lock)) return failed();
    if (auto st = Exec(db, "COMMIT"); !st) return failed();
  }
  if (added) {
    if (impl_->extensions.valid && !call.Ext.empty()) impl_->extensions.values.insert(call.Ext);
    if (impl_->trunks.valid && !call.Trunk.empty()) impl_->trunks.values.insert(call.Trunk);
  }
  return added;
}

void Store::SetUseTotals(bool use) {
  auto lock = impl_->Lock();
  impl_->use_totals = use;
}

Result<ImportBatch> Store::Begin() {
  auto lock = impl_->Lock();
  if (auto st = Exec(impl_->db.get(), "BEGIN"); !st) return std::unexpected(st.error());
  impl_->pending_totals.clear();
  return ImportBatch(*this);
}

Status ImportBatch::Commit() {
  Store* store = std::exchange(store_, nullptr);
  if (store == nullptr) return {};
  Store::Impl& impl = *store->impl_;
  auto lock = impl.Lock();
  sqlite3* db = impl.db.get();
  if (sqlite3_get_autocommit(db)) {  // a failed statement rolled it back already
    impl.pending_totals.clear();
    return {};
  }
  auto st = impl.FlushTotals(lock);
  if (st) st = Exec(db, "COMMIT");
  if (!st) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    impl.ForgetDistinct();
    return st;
  }
  return {};
}

ImportBatch::~ImportBatch() {
  if (store_ == nullptr) return;
  Store::Impl& impl = *store_->impl_;
  auto lock = impl.Lock();
  sqlite3* db = impl.db.get();
  impl.pending_totals.clear();
  if (sqlite3_get_autocommit(db)) return;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  impl.ForgetDistinct();
}
