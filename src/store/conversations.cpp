// The stored conversations, their keys and their totals (see CallWriter).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/store_impl.h"
#include "store/totals.h"
#include "util/time.h"

namespace {

// `cost` holds units of 0.0001 (exact sums); `charged` the unique ids of the
// charging calls, one per line; `counted`: in the totals; `returned`: the
// stored start of the conversation that returned a missed one, else NULL.
// The totals count conversations in their column `calls`, as the calls'
// totals count calls, and the unreturned ones in `unreturned`.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS conversations (\n"
    "\tid INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL UNIQUE,\n"
    "\tstart_time TEXT NOT NULL, end_time TEXT NOT NULL, direction TEXT NOT NULL, ext TEXT NOT NULL,\n"
    "\tnumber TEXT NOT NULL, trunk TEXT NOT NULL, answered INTEGER NOT NULL, status TEXT NOT NULL,\n"
    "\twait INTEGER NOT NULL, billsec INTEGER NOT NULL, duration INTEGER NOT NULL, cost INTEGER NOT NULL,\n"
    "\tdst_name TEXT NOT NULL, operator TEXT NOT NULL, legs INTEGER NOT NULL, complete INTEGER NOT NULL,\n"
    "\tcounted INTEGER NOT NULL, charged TEXT NOT NULL, number_key TEXT NOT NULL, returned TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_conversations_start ON conversations(start_time);\n"
    // A number's conversations in time, for `returned`.
    "CREATE INDEX IF NOT EXISTS idx_conversations_number ON conversations(number_key, start_time);\n"
    "CREATE INDEX IF NOT EXISTS idx_conversations_ext_start ON conversations(ext, start_time);\n"
    // The few that wait to be counted, by their end.
    "CREATE INDEX IF NOT EXISTS idx_conversations_waiting ON conversations(end_time) WHERE NOT counted;\n"
    "CREATE TABLE IF NOT EXISTS conversation_keys (\n"
    "\tkey TEXT PRIMARY KEY, conversation INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_conversation_keys_conversation ON conversation_keys(conversation);\n"
    "CREATE TABLE IF NOT EXISTS conversation_totals (\n"
    "\tspan INTEGER NOT NULL, period TEXT NOT NULL,\n"
    "\text TEXT NOT NULL, direction TEXT NOT NULL, trunk TEXT NOT NULL, answered INTEGER NOT NULL,\n"
    "\tcalls INTEGER NOT NULL, billsec INTEGER NOT NULL, cost INTEGER NOT NULL, unreturned INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (span, period, ext, direction, trunk, answered)\n"
    ") WITHOUT ROWID;\n";

// The columns of a conversation that its totals read, in this order.
const std::string kTotalsColumns =
    std::string("start_time, ext, direction, trunk, answered, billsec, cost, ") + kUnreturnedSql;

// How long after a missed conversation one that returns it may start.
constexpr std::chrono::days kReturnWindow{7};

// Conversations that return a missed one: answered, incoming or outgoing.
constexpr const char* kReturningSql = "(answered AND direction IN ('in','out'))";

std::vector<Call> ById(std::vector<Call> calls) {
  std::ranges::sort(calls, {}, &Call::ID);
  return calls;
}

}  // namespace

Status EnsureConversations(sqlite3* db) {
  // Conversations kept without what `returned` needs are dropped and built
  // again from the calls, as on a store that never had them.
  if (columnExists(db, "conversations", "id") && !columnExists(db, "conversations", "number_key")) {
    auto transaction = Transaction::Begin(db, Transaction::Lock::kImmediate);
    if (!transaction) return std::unexpected(transaction.error());
    std::string sql = fmt::format(
        "DROP TABLE conversations;\nDROP TABLE IF EXISTS conversation_keys;\nDROP TABLE IF EXISTS "
        "conversation_totals;\nDELETE FROM state WHERE key = '{}';\n{}",
        kConversationsBuiltKey, kSchema);
    if (auto st = Exec(db, sql.c_str()); !st) return st;
    return transaction->Commit();
  }
  return Exec(db, kSchema);
}

void Store::Impl::AddPendingConversation(sqlite3_stmt* stmt, int at, int64_t sign) {
  AddPending(pending_totals.conversations,
             {ColumnText(stmt, at), ColumnText(stmt, at + 1), ColumnText(stmt, at + 2), ColumnText(stmt, at + 3),
              sqlite3_column_int64(stmt, at + 4) != 0},
             {sign, sign * sqlite3_column_int64(stmt, at + 5), sign * sqlite3_column_int64(stmt, at + 6),
              sign * sqlite3_column_int64(stmt, at + 7)});
}

Status Store::Impl::InTransaction(const Held& held, const std::function<Status()>& body) {
  std::optional<Transaction> own;
  if (sqlite3_get_autocommit(db.get())) {
    pending_totals.clear();  // left by a transaction that was rolled back
    auto begun = Transaction::Begin(db.get());
    if (!begun) return std::unexpected(begun.error());
    own.emplace(std::move(*begun));
  }
  Status st = body();
  if (st && own) {
    st = FlushTotals(held);
    if (st) st = own->Commit();
  }
  if (!st) {
    own.reset();
    if (sqlite3_get_autocommit(db.get())) pending_totals.clear();
  }
  return st;
}

Status Store::Impl::ReadCallsOnce(const Held& held, const std::string& sql,
                                  const std::vector<std::vector<Param>>& params, std::set<int64_t>& seen,
                                  std::vector<Call>& calls) {
  for (const auto& p : params) {
    auto stmt = Run(held, sql, p);
    if (!stmt) return std::unexpected(stmt.error());
    auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
      if (seen.contains(sqlite3_column_int64(s, 0))) return {};
      Call call;
      if (auto read = ReadCallRow(s, call); !read) return read;
      seen.insert(call.ID);
      calls.push_back(std::move(call));
      return {};
    });
    if (!st) return st;
  }
  return {};
}

Result<std::vector<Call>> Store::CallsOfConversations(std::span<const std::string> keys) {
  auto lock = impl_->Lock();
  std::set<std::string> all(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const std::vector<Param> param = {key};
    auto stmt = impl_->Run(lock,
                           "SELECT b.key FROM conversation_keys AS a JOIN conversation_keys AS b "
                           "ON b.conversation = a.conversation WHERE a.key = ?",
                           param);
    if (!stmt) return std::unexpected(stmt.error());
    auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
      all.emplace(ColumnText(s, 0));
      return {};
    });
    if (!st) return std::unexpected(st.error());
  }
  std::vector<std::vector<Param>> params;
  for (const std::string& key : all) params.push_back({key});
  std::set<int64_t> seen;
  std::vector<Call> calls;
  // Through the index by linkedid and the unique one by unique id.
  const std::string sql =
      std::string(kSelectCalls) + "WHERE linkedid = ?1 OR (unique_id = ?1 AND COALESCE(linkedid,'') = '')";
  if (auto st = impl_->ReadCallsOnce(lock, sql, params, seen, calls); !st) return std::unexpected(st.error());
  return ById(std::move(calls));
}

Result<std::vector<Call>> Store::CallsOnChannels(std::span<const std::string> channels, TimePoint from, TimePoint to) {
  std::string lo = FormatUtcStamp(from), hi = FormatUtcStamp(to);
  std::vector<std::vector<Param>> params;
  for (const std::string& channel : channels) params.push_back({channel, lo, hi});
  auto lock = impl_->Lock();
  std::set<int64_t> seen;
  std::vector<Call> calls;
  // Through both indexes by channel (a multi-index OR).
  const std::string sql =
      std::string(kSelectCalls) + "WHERE (channel = ?1 OR dstchannel = ?1) AND start_time BETWEEN ?2 AND ?3";
  if (auto st = impl_->ReadCallsOnce(lock, sql, params, seen, calls); !st) return std::unexpected(st.error());
  return ById(std::move(calls));
}

Status Store::WriteConversations(std::span<const Conversation> conversations) {
  auto lock = impl_->Lock();
  Store::Impl& impl = *impl_;
  return impl.InTransaction(lock, [&]() -> Status {
    // For `returned`: the numbers and starts of the returning conversations
    // taken out or written, and the missed ones written.
    std::set<std::pair<std::string, std::string>> returning;
    std::set<int64_t> missed;
    for (const Conversation& c : conversations) {
      // The stored conversations it replaces, taken out of the totals.
      std::set<int64_t> replaced;
      for (const std::string& key : c.keys) {
        const std::vector<Param> param = {key};
        auto stmt = impl.Run(lock, "SELECT conversation FROM conversation_keys WHERE key = ?", param);
        if (!stmt) return std::unexpected(stmt.error());
        auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
          replaced.insert(sqlite3_column_int64(s, 0));
          return {};
        });
        if (!st) return st;
      }
      for (int64_t id : replaced) {
        const std::vector<Param> param = {id};
        auto gone = impl.Run(lock,
                             fmt::format("DELETE FROM conversations WHERE id = ? RETURNING counted, {}, {}, number_key",
                                         kTotalsColumns, kReturningSql),
                             param);
        if (!gone) return std::unexpected(gone.error());
        auto st = EachRow(gone->get(), [&](sqlite3_stmt* s) -> Status {
          if (sqlite3_column_int64(s, 0) != 0) impl.AddPendingConversation(s, 1, -1);
          if (sqlite3_column_int64(s, 9) != 0 && !ColumnText(s, 10).empty()) {
            returning.emplace(ColumnText(s, 10), ColumnText(s, 1));
          }
          return {};
        });
        if (!st) return st;
        auto keys = impl.Run(lock, "DELETE FROM conversation_keys WHERE conversation = ?", param);
        if (!keys) return std::unexpected(keys.error());
        if (sqlite3_step(keys->get()) != SQLITE_DONE) return std::unexpected(DbError(impl.db.get()));
      }
      std::string charged;
      for (const std::string& id : c.charged) charged += (charged.empty() ? "" : "\n") + id;
      // The id kept, or 0 for a new one.
      const int64_t kept = replaced.empty() ? 0 : *replaced.begin();
      const std::vector<Param> row = {kept,
                                      c.key,
                                      FormatUtcStamp(c.start),
                                      FormatUtcStamp(c.end),
                                      std::string(DirectionText(c.direction)),
                                      c.ext,
                                      c.number,
                                      c.trunk,
                                      int64_t{c.answered},
                                      c.status,
                                      c.wait,
                                      c.billsec,
                                      c.duration,
                                      c.cost.Units(),
                                      c.dst_name,
                                      c.operator_name,
                                      c.legs,
                                      int64_t{c.complete},
                                      int64_t{c.counted},
                                      charged,
                                      c.number_key};
      // Written unreturned; settled below with the others.
      auto insert = impl.Run(lock,
                             fmt::format("INSERT INTO conversations (id, key, start_time, end_time, direction, ext, "
                                         "number, trunk, answered, status, wait, billsec, duration, cost, dst_name, "
                                         "operator, legs, complete, counted, charged, number_key) VALUES (NULLIF(?, "
                                         "0), ?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING id, counted, {}, {}, "
                                         "{}",
                                         kTotalsColumns, kReturningSql, kMissedSql),
                             row);
      if (!insert) return std::unexpected(insert.error());
      int64_t id = 0;
      auto st = EachRow(insert->get(), [&](sqlite3_stmt* s) -> Status {
        id = sqlite3_column_int64(s, 0);
        if (sqlite3_column_int64(s, 1) != 0) impl.AddPendingConversation(s, 2, 1);
        if (c.number_key.empty()) return {};
        if (sqlite3_column_int64(s, 10) != 0) returning.emplace(c.number_key, ColumnText(s, 2));
        if (sqlite3_column_int64(s, 11) != 0) missed.insert(id);
        return {};
      });
      if (!st) return st;
      for (const std::string& key : c.keys) {
        const std::vector<Param> alias_row = {key, id};
        auto alias = impl.Run(lock,
                              "INSERT INTO conversation_keys VALUES (?, ?) "
                              "ON CONFLICT DO UPDATE SET conversation = excluded.conversation",
                              alias_row);
        if (!alias) return std::unexpected(alias.error());
        if (sqlite3_step(alias->get()) != SQLITE_DONE) return std::unexpected(DbError(impl.db.get()));
      }
    }
    return impl.SettleReturned(lock, returning, missed);
  });
}

Status Store::Impl::SettleReturned(const Held& held, const std::set<std::pair<std::string, std::string>>& returning,
                                   std::set<int64_t> missed) {
  // A returning conversation at `start` may return the missed ones of the
  // window before it.
  for (const auto& [number, start] : returning) {
    auto at = ParseRFC3339(start);  // the stored form reads
    if (!at) continue;
    const std::vector<Param> params = {number, FormatUtcStamp(*at - kReturnWindow), start};
    auto stmt = Run(held,
                    fmt::format("SELECT id FROM conversations WHERE number_key = ? AND start_time >= ? AND "
                                "start_time < ? AND {}",
                                kMissedSql),
                    params);
    if (!stmt) return std::unexpected(stmt.error());
    auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
      missed.insert(sqlite3_column_int64(s, 0));
      return {};
    });
    if (!st) return st;
  }
  // Each missed one gets the first returning start of its window; its totals
  // move from the old value to the new one.
  const std::string first = fmt::format(
      "SELECT MIN(start_time) FROM conversations WHERE number_key = ? AND start_time > ? AND start_time <= ? AND {}",
      kReturningSql);
  for (int64_t id : missed) {
    const std::vector<Param> param = {id};
    auto row = Run(held,
                   fmt::format("SELECT number_key, start_time, returned, counted, {} FROM conversations WHERE id = ?",
                               kTotalsColumns),
                   param);
    if (!row) return std::unexpected(row.error());
    if (sqlite3_step(row->get()) != SQLITE_ROW) continue;  // replaced by a later one of the same write
    sqlite3_stmt* s = row->get();
    std::string number(ColumnText(s, 0)), start(ColumnText(s, 1));
    std::optional<std::string> was;
    if (sqlite3_column_type(s, 2) != SQLITE_NULL) was.emplace(ColumnText(s, 2));
    const bool counted = sqlite3_column_int64(s, 3) != 0;
    auto at = ParseRFC3339(start);
    std::optional<std::string> now;
    if (at && !number.empty()) {
      const std::vector<Param> params = {number, start, FormatUtcStamp(*at + kReturnWindow)};
      auto found = Run(held, first, params);
      if (!found) return std::unexpected(found.error());
      if (sqlite3_step(found->get()) != SQLITE_ROW) return std::unexpected(DbError(db.get()));
      if (sqlite3_column_type(found->get(), 0) != SQLITE_NULL) now.emplace(ColumnText(found->get(), 0));
    }
    if (now == was) continue;
    if (counted) AddPendingConversation(s, 4, -1);
    const std::vector<Param> update = {now ? Param(*now) : Param(int64_t{0}), id};
    auto set = Run(
        held, fmt::format("UPDATE conversations SET returned = NULLIF(?, 0) WHERE id = ? RETURNING {}", kTotalsColumns),
        update);
    if (!set) return std::unexpected(set.error());
    auto st = EachRow(set->get(), [&](sqlite3_stmt* u) -> Status {
      if (counted) AddPendingConversation(u, 0, 1);
      return {};
    });
    if (!st) return st;
  }
  return {};
}

Result<int64_t> Store::CountWaitingConversations(TimePoint ended_by) {
  const std::vector<Param> params = {FormatUtcStamp(ended_by)};
  auto lock = impl_->Lock();
  int64_t counted = 0;
  auto st = impl_->InTransaction(lock, [&]() -> Status {
    auto stmt =
        impl_->Run(lock,
                   fmt::format("UPDATE conversations SET counted = 1 WHERE NOT counted AND end_time <= ? RETURNING {}",
                               kTotalsColumns),
                   params);
    if (!stmt) return std::unexpected(stmt.error());
    return EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
      impl_->AddPendingConversation(s, 0, 1);
      ++counted;
      return {};
    });
  });
  if (!st) return std::unexpected(st.error());
  return counted;
}

Result<std::vector<std::string>> Store::ConversationKeysAfter(
    const std::optional<std::pair<TimePoint, TimePoint>>& period, int64_t& after_id, int64_t limit) {
  std::vector<Param> params = {after_id, limit};
  std::string sql =
      "SELECT id, CASE WHEN COALESCE(linkedid,'') = '' THEN unique_id ELSE linkedid END FROM calls WHERE id > ?1";
  if (period) {
    params.emplace_back(FormatUtcStamp(period->first));
    params.emplace_back(FormatUtcStamp(period->second));
    sql += " AND start_time >= ?3 AND start_time < ?4";
  }
  sql += " ORDER BY id LIMIT ?2";
  auto lock = impl_->Lock();
  auto stmt = impl_->Run(lock, sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> keys;
  auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
    after_id = sqlite3_column_int64(s, 0);
    keys.emplace_back(ColumnText(s, 1));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return keys;
}
