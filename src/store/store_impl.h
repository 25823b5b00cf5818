#pragma once
// Internal to the store: the connections behind Store (one writer, a pool of
// readers), their statement caches, and the lease of one cached statement.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "store/store.h"
#include "util/mutex.h"

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The database's error of the latest failed call on `db`.
Error DbError(sqlite3* db);

// Runs `sql`, one or more statements without parameters.
Status Exec(sqlite3* db, const char* sql);

// Whether `table` has a column named exactly `column`; a failed query counts
// as no.
bool columnExists(sqlite3* db, const char* table, std::string_view column);

// One value of a query without parameters; -1 when it fails.
int64_t QueryInt(sqlite3* db, const char* sql);

// One transaction on a connection: Begin opens it, the destructor rolls it
// back unless it was committed, so that no way out leaves it open. A failed
// statement may have rolled it back already (SQLite does for some errors);
// Commit and the destructor then have nothing to do. The only place where the
// store begins, commits or rolls back.
class Transaction {
 public:
  enum class Lock {
    kDeferred,   // the write lock is taken by the first write
    kImmediate,  // taken at once: no other writer comes between reads and writes
  };
  static Result<Transaction> Begin(sqlite3* db, Lock lock = Lock::kDeferred);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { Rollback(); }

  // Whether the transaction is still open in the database.
  bool Open() const { return db_ != nullptr && !sqlite3_get_autocommit(db_); }
  // Commits; when that fails, rolls back and returns the commit's error.
  // Succeeds with nothing to do when the transaction is no longer open.
  Status Commit();
  void Rollback();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // null once ended or moved from
};

// Steps through every row of `stmt`, handing each to `read_row`, which
// returns a Status; its error or that of a step ends the walk, never taken
// for the end of the rows.
template <class ReadRow>
Status EachRow(sqlite3_stmt* stmt, ReadRow read_row) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(DbError(sqlite3_db_handle(stmt)));
    if (Status st = read_row(stmt); !st) return st;
  }
}

// Binds without a copy: the text must stay unchanged until the statement is
// reset.
int BindText(sqlite3_stmt* stmt, int index, std::string_view text);

// The text of a column; empty for NULL.
std::string_view ColumnText(sqlite3_stmt* stmt, int col);

// A stored price: a number, or NaN for anything else (NULL, or text such as
// '0,5' that another program wrote; the column's affinity turns every text
// that reads as a number into one), which the sums count as 0 (kCostUnits).
double ReadCost(sqlite3_stmt* stmt, int col);

// A bound parameter: text or 64-bit integer.
using Param = std::variant<std::string, int64_t>;

// The columns of a call as ReadCallRow reads them, up to "FROM calls ".
inline constexpr const char* kSelectCalls =
    "SELECT id, unique_id, ext, src, dst, direction, start_time, duration, billsec, status, cost, dst_name, "
    "operator, COALESCE(trunk,''),\n\t\tCOALESCE(linkedid,''), COALESCE(sequence,0), COALESCE(channel,''), "
    "COALESCE(dstchannel,''), COALESCE(lastapp,''), COALESCE(dialled,'')\n\t\tFROM calls ";

// Reads the row of `stmt`, selected by kSelectCalls, into `call`; an error
// names a column that does not read.
Status ReadCallRow(sqlite3_stmt* stmt, Call& call);

// Makes the tables of the conversations when the file lacks them
// (conversations.cpp).
Status EnsureConversations(sqlite3* db);

// Of a row of `conversations`, as SQL: missed (IsMissed of the conversation
// unit), and missed with nobody having returned it.
inline constexpr const char* kMissedSql = "(direction = 'in' AND NOT answered)";
inline constexpr const char* kUnreturnedSql = "(direction = 'in' AND NOT answered AND returned IS NULL)";

// The calls that get a price (GetsPrice of the rating), as SQL over `calls`.
inline constexpr const char* kPricedCalls = "direction = 'out' AND status = 'ANSWERED'";

// A condition or a whole query and its parameters; every value is bound.
struct Condition {
  std::string sql;
  std::vector<Param> params;
};

// The query of Store::ReadCallChunk (queries.cpp).
Condition ChunkQuery(const CallMatch& f, const std::optional<CallCursor>& after, int64_t count);

// A cached statement in use by one operation. It is reset and its parameters
// cleared on every way out, so that no finished statement keeps a read open.
class Lease {
 public:
  explicit Lease(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Lease() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Lease(Lease&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  // Binds `params` to ?1, ?2, ... The texts must outlive the lease.
  Status Bind(const std::vector<Param>& params);

 private:
  sqlite3_stmt* stmt_;
};

// The wait for a lock of another connection (SetBusyTimeout): the limit, and
// when the current wait began.
struct BusyWait {
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point since;
};

// Makes `db` wait for another connection's lock as `wait` says (none for a
// zero timeout); `wait` must live as long as `db`.
void SetBusyWait(sqlite3* db, BusyWait& wait, std::chrono::milliseconds timeout);

using StatementCache = std::unordered_map<std::string, SqliteStmt>;

// The statement for `sql` on `db`, prepared on first use and kept in `cache`.
Result<Lease> PrepareCached(sqlite3* db, StatementCache& cache, const std::string& sql);

// One reading connection and what belongs to it.
struct ReaderConnection {
  SqliteDb db;
  StatementCache statements;
  BusyWait busy;
};

// Reading connections to the store's file, opened when first needed, at most
// `kMaxReaders` at a time; a caller waits for one only while all are lent.
class ReaderPool {
 public:
  static constexpr size_t kMaxReaders = 8;

  // A connection lent to one operation, given back when dropped. Leases of its
  // statements must end before it does.
  class Reader {
   public:
    Reader(Reader&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Reader& operator=(Reader&&) = delete;
    ~Reader();

    sqlite3* db() const { return conn_->db.get(); }
    Result<Lease> Prepare(const std::string& sql) { return PrepareCached(db(), conn_->statements, sql); }
    // Prepare, then bind `params` (whose texts must outlive the lease).
    Result<Lease> Run(const std::string& sql, const std::vector<Param>& params);

   private:
    friend class ReaderPool;
    Reader(ReaderPool& pool, std::unique_ptr<ReaderConnection> conn) : pool_(&pool), conn_(std::move(conn)) {}
    ReaderPool* pool_;
    std::unique_ptr<ReaderConnection> conn_;
  };

  explicit ReaderPool(std::string path) : path_(std::move(path)) {}

  // An idle connection, or a new one; the error of opening it when that fails.
  Result<Reader> Lend();
  // The busy timeout of every reader from its next lending on.
  void SetBusyTimeout(std::chrono::milliseconds timeout);

 private:
  void GiveBack(std::unique_ptr<ReaderConnection> conn) EXCLUDES(mu_);

  const std::string path_;
  Mutex mu_;
  CondVar freed_;
  std::vector<std::unique_ptr<ReaderConnection>> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;  // lent and idle
  std::chrono::milliseconds busy_timeout_ GUARDED_BY(mu_){0};
};

struct Store::Impl {
  // The writer's lock, held: the proof that the writing connection and its
  // statement cache may be used. Made only by Lock and TryLock.
  class Held {
   public:
    Held(Held&&) = default;

   private:
    friend struct Impl;
    explicit Held(std::mutex& mu) : lock_(mu) {}
    Held(std::mutex& mu, std::try_to_lock_t) : lock_(mu, std::try_to_lock) {}
    std::unique_lock<std::mutex> lock_;
  };

  explicit Impl(std::string path) : readers(std::move(path)) {}

  // Takes the writer's lock, which guards the writing connection and its
  // statements; an operation holds it from its first statement to the
  // release of its rows. Reads go to `readers` instead and never wait for it.
  Held Lock() { return Held(mu); }
  // The writer's lock when it is free now; nullopt while a writer holds it.
  std::optional<Held> TryLock() {
    Held held(mu, std::try_to_lock);
    if (!held.lock_.owns_lock()) return std::nullopt;
    return held;
  }
  // A reading connection for one operation (see ReaderPool).
  Result<ReaderPool::Reader> Read() { return readers.Lend(); }

  // The writer: the one connection that changes the file.
  std::mutex mu;
  SqliteDb db;
  StatementCache statements;  // prepared once per SQL text
  BusyWait busy;
  int64_t data_version = -1;         // the writer's PRAGMA data_version when checked last
  std::optional<Transaction> batch;  // of the open ImportBatch; guarded by the writer's lock
  // Store::PurgedBefore as last read (at the start of each batch) or set;
  // guarded by the writer's lock.
  TimePoint purged_before = TimePoint::min();
  // Reads the recorded purge cutoff into purged_before, which it returns.
  TimePoint ReadPurgedBefore(const Held& held);

  ReaderPool readers;

  // The distinct extensions and trunks of the committed calls, once read,
  // kept up to date by the writer, so that the lists cost no scan of the
  // whole table on every request. A reader that scans installs its result
  // only when no write came between (the generation is unchanged) and no
  // batch is open, so a list never misses a committed value.
  struct DistinctValues {
    bool valid = false;
    std::set<std::string> values;  // byte order, as the queries sort them
  };
  Mutex lists_mu;
  DistinctValues extensions GUARDED_BY(lists_mu), trunks GUARDED_BY(lists_mu);
  uint64_t lists_generation GUARDED_BY(lists_mu) = 0;  // moves with every change of the lists' truth
  bool batch_open GUARDED_BY(lists_mu) = false;        // an ImportBatch is open on the writer
  // Of the open batch, shown once committed.
  DistinctValues pending_extensions GUARDED_BY(lists_mu), pending_trunks GUARDED_BY(lists_mu);

  // The calls inserted in the writer's open transaction, summed per row of
  // the finest span of each family of the totals (see totals.h) until
  // FlushTotals writes them before the commit; guarded by the writer's lock.
  // Readers see none of them.
  struct TotalsKeyView {
    std::string_view period, ext, direction, trunk;
    bool answered = false;
    auto operator<=>(const TotalsKeyView&) const = default;
  };
  struct TotalsKey {
    std::string period, ext, direction, trunk;
    bool answered = false;
    TotalsKeyView view() const { return {period, ext, direction, trunk, answered}; }
  };
  // Orders keys and finds them by a view, without copying its texts.
  struct TotalsLess {
    using is_transparent = void;
    static TotalsKeyView View(const TotalsKey& key) { return key.view(); }
    static TotalsKeyView View(const TotalsKeyView& key) { return key; }
    bool operator()(const auto& a, const auto& b) const { return View(a) < View(b); }
  };
  struct TotalsSums {
    int64_t calls = 0, billsec = 0, cost = 0;
    int64_t unreturned = 0;  // of the conversations only
  };
  using TotalsRows = std::map<TotalsKey, TotalsSums, TotalsLess>;
  // The rows of one family of totals at the finest span of each: per
  // extension by day, of all extensions by hour.
  struct TotalsFamily {
    TotalsRows per_ext, all;
    bool empty() const { return per_ext.empty() && all.empty(); }
  };
  struct PendingTotals {
    TotalsFamily calls;          // into call_totals
    TotalsFamily conversations;  // into conversation_totals
    bool empty() const { return calls.empty() && conversations.empty(); }
    void clear() { *this = {}; }
  };
  PendingTotals pending_totals;
  std::atomic<bool> use_totals = true;  // false: totals and counts sum the calls themselves

  // Adds `calls` calls, `billsec` answered seconds and `cost` units of 0.0001
  // to the pending sums of the row of `call` (its Ext, Direction, Trunk and
  // Status), whose stored start is `start` (totals.cpp).
  void AddPendingTotals(const Call& call, std::string_view start, int64_t cost, int64_t calls, int64_t billsec);
  // The same for `family`, of the row `key` whose period is the whole stored
  // start.
  static void AddPending(TotalsFamily& family, const TotalsKeyView& key, const TotalsSums& sums);
  // Writes the pending sums into the totals inside the open transaction and
  // empties them. Pending sums without an open transaction belong to one that
  // was rolled back: they are dropped.
  Status FlushTotals(const Held& held);

  // Of the conversations (conversations.cpp): adds (with `sign` -1 takes
  // out) the conversation of the row of `stmt`, whose columns from `at` on
  // are start_time, ext, direction, trunk, answered, billsec, cost and
  // whether it is unreturned, to the pending totals.
  void AddPendingConversation(sqlite3_stmt* stmt, int at, int64_t sign);
  // Runs `body` in the open batch, or in a transaction of its own that also
  // writes the totals it added. The pending totals follow each statement
  // that succeeded, so that a failure inside a batch leaves them true to its
  // rows.
  Status InTransaction(const Held& held, const std::function<Status()>& body);
  // Sets `returned` of the missed conversations `missed` and of those that
  // the returning conversations `returning` (number_key and stored start of
  // each, taken out or written, not both) may return, inside the open
  // transaction, moving their totals.
  Status SettleReturned(const Held& held, const std::set<std::pair<std::string, std::string>>& returning,
                        std::set<int64_t> missed);

  // A call with `ext` and `trunk` was added by the writer, inside a
  // transaction (shown once it commits) or not.
  void Added(const std::string& ext, const std::string& trunk, bool in_transaction);
  // The batch opens, or ends (`committed`: its values join the lists).
  void BatchOpened();
  void BatchEnded(bool committed);
  // Another connection changed the file: the lists are read again.
  void ForgetDistinct();
  // Drops the lists when the writer, if free, sees another connection's change.
  void NoticeOtherWriters();

  // The writer's prepared statement for `sql`, made on first use; `held` is
  // the writer's lock, kept until the lease ends.
  Result<Lease> Prepare(const Held& held, const std::string& sql);
  // Prepare, then bind `params` (whose texts must outlive the lease).
  Result<Lease> Run(const Held& held, const std::string& sql, const std::vector<Param>& params);
};
