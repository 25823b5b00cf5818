// The purge of old calls and conversations (Store::PurgeBefore).

#include <fmt/format.h>

#include "store/store_impl.h"
#include "util/time.h"

TimePoint Store::Impl::ReadPurgedBefore(const Held& held) {
  auto stmt = Prepare(held, "SELECT value FROM state WHERE key = ?");
  if (!stmt) return purged_before;
  BindText(stmt->get(), 1, kPurgedBeforeKey);
  if (sqlite3_step(stmt->get()) == SQLITE_ROW) {
    if (auto at = ParseRFC3339(ColumnText(stmt->get(), 0))) purged_before = std::max(purged_before, *at);
  }
  return purged_before;
}

TimePoint Store::PurgedBefore() {
  auto lock = impl_->Lock();
  return impl_->ReadPurgedBefore(lock);
}

Result<Store::PurgeCount> Store::PurgeBefore(TimePoint cutoff, bool dry_run, int64_t batch) {
  const std::vector<Param> counted = {FormatUtcStamp(cutoff)};
  PurgeCount count;
  if (dry_run) {
    auto lock = impl_->Lock();
    for (auto [table, n] : {std::pair{"calls", &count.calls}, std::pair{"conversations", &count.conversations}}) {
      auto stmt = impl_->Run(lock, fmt::format("SELECT COUNT(*) FROM {} WHERE start_time < ?", table), counted);
      if (!stmt) return std::unexpected(stmt.error());
      if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::unexpected(DbError(impl_->db.get()));
      *n = sqlite3_column_int64(stmt->get(), 0);
    }
    return count;
  }
  {
    // The cutoff first: from its commit on, no import stores a call before
    // it again, which would add it to totals that still hold it.
    auto lock = impl_->Lock();
    if (cutoff <= impl_->ReadPurgedBefore(lock)) {
      cutoff = impl_->purged_before;
    } else {
      const std::vector<Param> state = {std::string(kPurgedBeforeKey), FormatRFC3339Local(cutoff)};
      auto stmt = impl_->Run(
          lock, "INSERT INTO state(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          state);
      if (!stmt) return std::unexpected(stmt.error());
      if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(DbError(impl_->db.get()));
      impl_->purged_before = cutoff;
    }
  }
  const std::vector<Param> params = {FormatUtcStamp(cutoff), batch};
  // Each batch in a transaction of its own, with the writer's lock released
  // between them. The store's connection runs without the totals' triggers,
  // so the deletes leave the kept totals as they are.
  static const std::string kBatches[][2] = {
      {"DELETE FROM calls WHERE id IN (SELECT id FROM calls WHERE start_time < ?1 ORDER BY start_time LIMIT ?2)", ""},
      {"DELETE FROM conversation_keys WHERE conversation IN (SELECT id FROM conversations WHERE start_time < ?1 "
       "ORDER BY start_time, id LIMIT ?2)",
       "DELETE FROM conversations WHERE id IN (SELECT id FROM conversations WHERE start_time < ?1 ORDER BY "
       "start_time, id LIMIT ?2)"},
  };
  for (int kind = 0; kind < 2; ++kind) {
    int64_t& removed = kind == 0 ? count.calls : count.conversations;
    for (int64_t changed = batch; changed == batch;) {
      auto lock = impl_->Lock();
      auto transaction = Transaction::Begin(impl_->db.get(), Transaction::Lock::kImmediate);
      if (!transaction) return std::unexpected(transaction.error());
      for (const std::string& sql : kBatches[kind]) {
        if (sql.empty()) continue;
        auto stmt = impl_->Run(lock, sql, params);
        if (!stmt) return std::unexpected(stmt.error());
        if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(DbError(impl_->db.get()));
        changed = sqlite3_changes64(impl_->db.get());
      }
      if (auto st = transaction->Commit(); !st) return std::unexpected(st.error());
      removed += changed;
    }
  }
  if (count.calls > 0) impl_->ForgetDistinct();
  return count;
}
