// The store's side of re-pricing a period, one batch at a time: read on a
// reading connection, priced by the caller without any lock, the changed
// prices written in one transaction of their own, so that another process on
// the same file (the service) gets the lock between batches.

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
const std::string kSelectBatch =
    std::string(
        "SELECT id, COALESCE(dst,''), billsec, COALESCE(trunk,''), cost, dst_name, operator, start_time, "
        "COALESCE(ext,''), COALESCE(dialled,'') FROM calls WHERE id > ? AND id <= ? AND +start_time >= ? AND "
        "+start_time < ? AND ") +
    kPricedCalls + " ORDER BY id LIMIT ?";

// The price of a call as it is now, if what priced it and what its totals
// are keyed by are still as read.
const std::string kPriceNow = std::string(
                                  "SELECT cost FROM calls WHERE id = ? AND COALESCE(dst,'') = ? AND "
                                  "COALESCE(dialled,'') = ? AND billsec = ? AND COALESCE(trunk,'') = ? "
                                  "AND start_time = ? AND COALESCE(ext,'') = ? AND ") +
                              kPricedCalls;

constexpr const char* kUpdatePrice = "UPDATE calls SET cost = ?, dst_name = ?, operator = ? WHERE id = ?";

// A call of a batch as read, and where its totals are kept.
struct BatchCall {
  StoredPrice price;
  std::string start, ext;
};

// Step 1: the batch after `cursor`, read on `reader` (the period's ids found
// first, on the first batch).
Result<std::vector<BatchCall>> ReadBatch(ReaderPool::Reader& reader, const std::string& from, const std::string& to,
                                         RepriceCursor& cursor, int64_t limit) {
  std::vector<BatchCall> batch;
  if (cursor.end_id < 0) {
    const std::vector<Param> period = {from, to};
    auto ids = reader.Run(kPeriodIds, period);
    if (!ids) return std::unexpected(ids.error());
    if (sqlite3_step(ids->get()) != SQLITE_ROW) return std::unexpected(DbError(reader.db()));
    if (sqlite3_column_type(ids->get(), 0) == SQLITE_NULL) {  // no call in the period
      cursor.end_id = 0;
      return batch;
    }
    cursor.id = std::max<int64_t>(cursor.id, sqlite3_column_int64(ids->get(), 0) - 1);
    cursor.end_id = sqlite3_column_int64(ids->get(), 1);
  }
  const std::vector<Param> params = {cursor.id, cursor.end_id, from, to, limit};  // outlive the lease
  auto stmt = reader.Run(kSelectBatch, params);
  if (!stmt) return std::unexpected(stmt.error());
  auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
    BatchCall& call = batch.emplace_back();
    call.price.ID = sqlite3_column_int64(s, 0);
    call.price.Dst = ColumnText(s, 1);
    call.price.BillSec = sqlite3_column_int64(s, 2);
    call.price.Trunk = ColumnText(s, 3);
    call.price.Cost = sqlite3_column_double(s, 4);
    call.price.DstName = ColumnText(s, 5);
    call.price.Operator = ColumnText(s, 6);
    call.start = ColumnText(s, 7);
    call.ext = ColumnText(s, 8);
    call.price.Dialled = ColumnText(s, 9);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return batch;
}

}  // namespace

Result<int64_t> Store::RepriceBatch(TimePoint from, TimePoint to, RepriceCursor& cursor, int64_t limit, bool write,
                                    const std::function<bool(StoredPrice& call)>& reprice) {
  std::vector<BatchCall> batch;
  {
    auto reader = impl_->Read();
    if (!reader) return std::unexpected(reader.error());
    auto read = ReadBatch(*reader, FormatUtcStamp(from), FormatUtcStamp(to), cursor, limit);
    if (!read) return std::unexpected(read.error());
    batch = std::move(*read);
  }
  if (batch.empty()) return 0;

  // Step 2: priced without a lock.
  std::vector<const BatchCall*> changed;
  for (BatchCall& call : batch) {
    if (reprice(call.price)) changed.push_back(&call);
  }

  // Step 3: the changed prices written in one transaction, each only while
  // the call is still as read: a call that another connection changed in
  // between keeps its price and is priced again by a later run.
  if (write && !changed.empty()) {
    auto lock = impl_->Lock();
    sqlite3* db = impl_->db.get();
    auto transaction = Transaction::Begin(db, Transaction::Lock::kImmediate);
    if (!transaction) return std::unexpected(transaction.error());
    impl_->pending_totals.clear();  // none belong to this transaction
    for (const BatchCall* call : changed) {
      const StoredPrice& p = call->price;
      std::optional<double> before;
      {
        const std::vector<Param> key = {p.ID, p.Dst, p.Dialled, p.BillSec, p.Trunk, call->start, call->ext};
        auto now = impl_->Run(lock, kPriceNow, key);
        if (!now) return std::unexpected(now.error());
        auto st = EachRow(now->get(), [&](sqlite3_stmt* s) -> Status {
          before = ReadCost(s, 0);
          return {};
        });
        if (!st) return std::unexpected(st.error());
      }
      if (!before) continue;
      auto update = impl_->Prepare(lock, kUpdatePrice);
      if (!update) return std::unexpected(update.error());
      sqlite3_stmt* s = update->get();
      sqlite3_bind_double(s, 1, p.Cost);
      sqlite3_bind_text64(s, 2, p.DstName.data(), p.DstName.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_text64(s, 3, p.Operator.data(), p.Operator.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_int64(s, 4, p.ID);
      if (sqlite3_step(s) != SQLITE_DONE) return std::unexpected(DbError(db));
      // The call's totals take the change of its price (the triggers do not
      // run on this connection).
      Call counted;
      counted.Ext = call->ext;
      counted.Direction = CallDirection::kOut;
      counted.Status = "ANSWERED";
      counted.Trunk = p.Trunk;
      impl_->AddPendingTotals(counted, call->start, (Money::FromPrice(p.Cost) - Money::FromPrice(*before)).Units(), 0,
                              0);
    }
    if (auto st = impl_->FlushTotals(lock); !st) return std::unexpected(st.error());
    if (auto st = transaction->Commit(); !st) return std::unexpected(st.error());
  }
  cursor.id = batch.back().price.ID;
  return static_cast<int64_t>(batch.size());
}
