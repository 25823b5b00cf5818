// The store's side of re-pricing a period: batches in transactions of their
// own, so that another process on the same file (the service) gets the lock
// between them.

#include <algorithm>

#include "store/store_impl.h"
#include "store/totals.h"
#include "util/sqlite_text.h"

namespace {

// The ids of the period's calls, from the start index alone.
constexpr const char* kPeriodIds = "SELECT MIN(id), MAX(id) FROM calls WHERE start_time >= ? AND start_time < ?";

// Calls are stored about in the order of their start, so the ids of a period
// are a narrow range: read in the order of the table itself (the unary plus
// keeps SQLite off the start index, whose every entry would cost a look-up of
// its row), with the period checked on each row.
constexpr const char* kSelectBatch =
    "SELECT id, dst, billsec, COALESCE(trunk,''), cost, dst_name, operator, start_time, COALESCE(ext,'') FROM calls "
    "WHERE id > ? AND id <= ? AND +start_time >= ? AND +start_time < ? "
    "AND direction = 'out' AND status = 'ANSWERED' ORDER BY id LIMIT ?";

constexpr const char* kUpdatePrice = "UPDATE calls SET cost = ?, dst_name = ?, operator = ? WHERE id = ?";

// Ends the transaction of a batch that failed; the batch leaves nothing behind.
void Rollback(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

Result<int64_t> Store::RepriceBatch(TimePoint from, TimePoint to, RepriceCursor& cursor, int64_t limit, bool write,
                                    const std::function<bool(StoredPrice& call)>& reprice) {
  std::string from_text = FormatUtcStamp(from);
  std::string to_text = FormatUtcStamp(to);

  auto lock = impl_->Lock();
  sqlite3* db = impl_->db.get();
  if (cursor.end_id < 0) {
    const std::vector<Param> period = {from_text, to_text};
    auto ids = impl_->Run(lock, kPeriodIds, period);
    if (!ids) return std::unexpected(ids.error());
    if (sqlite3_step(ids->get()) != SQLITE_ROW) return std::unexpected(DbError(db));
    if (sqlite3_column_type(ids->get(), 0) == SQLITE_NULL) {  // no call in the period
      cursor.end_id = 0;
      return 0;
    }
    cursor.id = std::max<int64_t>(cursor.id, sqlite3_column_int64(ids->get(), 0) - 1);
    cursor.end_id = sqlite3_column_int64(ids->get(), 1);
  }
  // IMMEDIATE: the write lock is taken before the read, so that no other
  // writer can come between the prices read and those written.
  if (write && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(DbError(db));
  }
  impl_->pending_totals.clear();  // none belong to this transaction
  auto failed = [db]() {
    Error err = DbError(db);
    Rollback(db);
    return std::unexpected(err);
  };

  std::vector<StoredPrice> batch;
  std::vector<std::pair<std::string, std::string>> starts_exts;  // for the totals, beside each call
  {
    const std::vector<Param> params = {cursor.id, cursor.end_id, from_text, to_text, limit};  // outlive the lease
    auto stmt = impl_->Run(lock, kSelectBatch, params);
    if (!stmt) {
      Rollback(db);
      return std::unexpected(stmt.error());
    }
    sqlite3_stmt* s = stmt->get();
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failed();
      StoredPrice& call = batch.emplace_back();
      call.ID = sqlite3_column_int64(s, 0);
      call.Dst = ColumnText(s, 1);
      call.BillSec = sqlite3_column_int64(s, 2);
      call.Trunk = ColumnText(s, 3);
      call.Cost = sqlite3_column_double(s, 4);
      call.DstName = ColumnText(s, 5);
      call.Operator = ColumnText(s, 6);
      starts_exts.emplace_back(ColumnText(s, 7), ColumnText(s, 8));
    }
  }

  std::vector<const StoredPrice*> changed;
  for (size_t i = 0; i < batch.size(); ++i) {
    StoredPrice& call = batch[i];
    double before = call.Cost;
    if (!reprice(call)) continue;
    changed.push_back(&call);
    if (write) {
      // The call's totals take the change of its price (the triggers do not
      // run on this connection).
      Call counted;
      counted.Ext = starts_exts[i].second;
      counted.Direction = CallDirection::kOut;
      counted.Status = "ANSWERED";
      counted.Trunk = call.Trunk;
      counted.Cost = call.Cost;
      impl_->AddPendingTotals(counted, starts_exts[i].first, CostUnits(call.Cost) - CostUnits(before), 0, 0);
    }
  }
  if (write) {
    auto stmt = impl_->Prepare(lock, kUpdatePrice);
    if (!stmt) {
      Rollback(db);
      return std::unexpected(stmt.error());
    }
    sqlite3_stmt* s = stmt->get();
    for (const StoredPrice* call : changed) {
      sqlite3_bind_double(s, 1, call->Cost);
      sqlite3_bind_text64(s, 2, call->DstName.data(), call->DstName.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_text64(s, 3, call->Operator.data(), call->Operator.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_int64(s, 4, call->ID);
      int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) return failed();
    }
    if (auto st = impl_->FlushTotals(lock); !st) {
      Rollback(db);
      return std::unexpected(st.error());
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  }
  if (!batch.empty()) cursor.id = batch.back().ID;
  return static_cast<int64_t>(batch.size());
}
