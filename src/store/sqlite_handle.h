#pragma once
// Internal to the store: the connection behind Store, its statement cache, and
// the lease of one cached statement.

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "store/store.h"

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

// A bound parameter: text or 64-bit integer.
using Param = std::variant<std::string, int64_t>;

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

struct Store::Impl {
  // The store's lock, held: the proof that the statement cache and the
  // connection may be used. Made only by Lock.
  class Held {
   public:
    Held(Held&&) = default;

   private:
    friend struct Impl;
    explicit Held(std::mutex& mu) : lock_(mu) {}
    std::unique_lock<std::mutex> lock_;
  };

  // Takes the lock that guards everything below; an operation holds it from
  // its first statement to the release of its rows.
  Held Lock() { return Held(mu); }

  std::mutex mu;
  SqliteDb db;
  std::unordered_map<std::string, SqliteStmt> statements;  // prepared once per SQL text

  // The distinct extensions and trunks of the stored calls, once read, kept
  // up to date by InsertCall, so that the lists cost no scan of the whole
  // table on every request. Dropped when a write fails (its transaction may be
  // rolled back) and when another connection has changed the file.
  struct DistinctValues {
    bool valid = false;
    std::set<std::string> values;  // byte order, as the queries sort them
  };
  DistinctValues extensions, trunks;
  int64_t data_version = -1;  // PRAGMA data_version when the lists were checked last
  BusyWait busy;
  void ForgetDistinct() { extensions.valid = trunks.valid = false; }

  // The calls inserted in the open transaction, summed per day row of the
  // totals (see totals.h) until FlushTotals writes them.
  struct TotalsKey {
    std::string day, ext, direction, trunk;
    bool answered = false;
    auto operator<=>(const TotalsKey&) const = default;
  };
  struct TotalsSums {
    int64_t calls = 0, billsec = 0, cost = 0;
  };
  std::map<TotalsKey, TotalsSums> pending_totals;
  bool use_totals = true;  // false: totals and counts sum the calls themselves

  // Adds `calls` calls, `billsec` answered seconds and `cost` units of 0.0001
  // to the pending sums of the row of `call` (its Ext, Direction, Trunk and
  // Status), whose stored start is `start` (totals.cpp).
  void AddPendingTotals(const Call& call, std::string_view start, int64_t cost, int64_t calls, int64_t billsec);
  // Writes the pending sums into the totals inside the open transaction and
  // empties them. Pending sums without an open transaction belong to one that
  // was rolled back: they are dropped.
  Status FlushTotals(const Held& held);

  // The prepared statement for `sql`, made on first use; `held` is this
  // store's lock, kept until the lease ends.
  Result<Lease> Prepare(const Held& held, const std::string& sql);
  // Prepare, then bind `params` (whose texts must outlive the lease).
  Result<Lease> Run(const Held& held, const std::string& sql, const std::vector<Param>& params);
};
