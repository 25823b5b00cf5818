// The store's side of re-pricing a period: batches in transactions of their
// own, so that another process on the same file (the service) gets the lock
// between them.

#include "store/sqlite_handle.h"

namespace {

// The row value uses the start index (whose entries end in the row id) both
// to find where the batch starts and for the order.
constexpr const char* kSelectBatch =
    "SELECT id, start_time, dst, billsec, COALESCE(trunk,''), cost, dst_name, operator FROM calls "
    "WHERE (start_time, id) > (?, ?) AND start_time < ? AND direction = 'out' AND status = 'ANSWERED' "
    "ORDER BY start_time, id LIMIT ?";

constexpr const char* kUpdatePrice = "UPDATE calls SET cost = ?, dst_name = ?, operator = ? WHERE id = ?";

std::string Text(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

// Ends the transaction of a batch that failed; the batch leaves nothing behind.
void Rollback(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

void Store::SetBusyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mu);
  sqlite3_busy_timeout(impl_->db.get(), static_cast<int>(timeout.count()));
}

Result<int64_t> Store::RepriceBatch(TimePoint from, TimePoint to, RepriceCursor& cursor, int64_t limit,
                                    bool write, const std::function<bool(StoredPrice& call)>& reprice) {
  std::string from_text = FormatUtcStamp(from);
  RepriceCursor after = cursor.start < from_text ? RepriceCursor{from_text, 0} : cursor;
  std::string to_text = FormatUtcStamp(to);

  std::lock_guard lock(impl_->mu);
  sqlite3* db = impl_->db.get();
  // IMMEDIATE: the write lock is taken before the read, so that no other
  // writer can come between the prices read and those written.
  if (write && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(DbError(db));
  }
  auto failed = [db]() {
    Error err = DbError(db);
    Rollback(db);
    return std::unexpected(err);
  };

  std::vector<StoredPrice> batch;
  {
    const std::vector<Param> params = {after.start, after.id, to_text, limit};  // bound texts live on
    auto stmt = impl_->Run(kSelectBatch, params);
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
      call.Start = Text(s, 1);
      call.Dst = Text(s, 2);
      call.BillSec = sqlite3_column_int64(s, 3);
      call.Trunk = Text(s, 4);
      call.Cost = sqlite3_column_double(s, 5);
      call.DstName = Text(s, 6);
      call.Operator = Text(s, 7);
    }
  }

  std::vector<const StoredPrice*> changed;
  for (StoredPrice& call : batch) {
    if (reprice(call)) changed.push_back(&call);
  }
  if (write) {
    auto stmt = impl_->Prepare(kUpdatePrice);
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
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  }
  if (!batch.empty()) cursor = {batch.back().Start, batch.back().ID};
  return static_cast<int64_t>(batch.size());
}
