// The stored conversations, their keys and their totals (see CallWriter).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/store_impl.h"
#include "store/totals.h"
#include "util/time.h"

namespace {

// A conversation's own key is its `key`; conversation_keys holds the other
// keys joined into it (a file written before may hold the own one there too,
// which every reader takes as the same). `cost` holds units of 0.0001 (exact
// sums); `charged` the unique ids of the charging calls, one per line;
// `counted`: in the totals; `returned`: the stored start of the conversation
// that returned a missed one, else NULL. The totals count conversations in
// their column `calls`, as the calls' totals count calls, and the unreturned
// ones in `unreturned`.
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
    // A number's missed conversations and those that return them (kMissedSql,
    // kReturningSql), in time, for `returned`: each query reads only its own
    // kind, however often a number calls.
    "CREATE INDEX IF NOT EXISTS idx_conversations_missed ON conversations(number_key, start_time) WHERE direction = "
    "'in' AND NOT answered;\n"
    "CREATE INDEX IF NOT EXISTS idx_conversations_returning ON conversations(number_key, start_time) WHERE answered "
    "AND direction IN ('in','out');\n"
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

// The ids of the conversations that the keys of the JSON array ?1 belong
// to, as the table `asked`, each once; a statement follows.
constexpr const char* kConversationsOfKeys =
    "WITH asked(id) AS (SELECT c.id FROM json_each(?1) AS j CROSS JOIN conversations AS c ON c.key = j.value\n"
    "UNION SELECT k.conversation FROM json_each(?1) AS j CROSS JOIN conversation_keys AS k ON k.key = j.value)\n";

// A JSON array of `texts` for json_each. Written here rather than with the
// page's JSON writer, which replaces bytes that are not UTF-8: these texts
// must come back from json_each byte for byte.
std::string JsonTextArray(std::span<const std::string> texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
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

Result<std::vector<Call>> Store::CallsOfConversations(std::span<const std::string> keys,
                                                      const std::unordered_set<std::string_view>& known) {
  auto lock = impl_->Lock();
  std::set<std::string> all(keys.begin(), keys.end());
  // Bound without a copy: kept until the statement is done.
  const std::vector<Param> asked = {JsonTextArray(keys)};
  auto aliases = impl_->Run(lock,
                            std::string(kConversationsOfKeys) +
                                "SELECT c.key FROM asked CROSS JOIN conversations AS c ON c.id = asked.id\n"
                                "UNION ALL SELECT k.key FROM asked CROSS JOIN conversation_keys AS k "
                                "ON k.conversation = asked.id",
                            asked);
  if (!aliases) return std::unexpected(aliases.error());
  auto st = EachRow(aliases->get(), [&](sqlite3_stmt* s) -> Status {
    all.emplace(ColumnText(s, 0));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Their ids first, through the index by linkedid and the unique one by
  // unique id, one look-up per key (a join, not IN, which would first copy
  // the keys into an index of their own); whole rows only for the calls the
  // caller does not have.
  const std::vector<Param> all_keys = {JsonTextArray(std::vector(all.begin(), all.end()))};
  auto ids =
      impl_->Run(lock,
                 "SELECT c.id, c.unique_id FROM json_each(?1) AS j CROSS JOIN calls AS c ON c.linkedid = j.value\n"
                 "UNION ALL SELECT c.id, c.unique_id FROM json_each(?1) AS j CROSS JOIN calls AS c "
                 "ON c.unique_id = j.value WHERE COALESCE(c.linkedid,'') = ''",
                 all_keys);
  if (!ids) return std::unexpected(ids.error());
  std::string wanted;
  st = EachRow(ids->get(), [&](sqlite3_stmt* s) -> Status {
    if (known.contains(ColumnText(s, 1))) return {};
    wanted += fmt::format("{}{}", wanted.empty() ? "[" : ",", sqlite3_column_int64(s, 0));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  std::vector<Call> calls;
  if (wanted.empty()) return calls;
  const std::vector<Param> rows = {wanted + "]"};
  auto stmt =
      impl_->Run(lock, std::string(kSelectCalls) + "WHERE id IN (SELECT value FROM json_each(?)) ORDER BY id", rows);
  if (!stmt) return std::unexpected(stmt.error());
  st = EachRow(stmt->get(), [&](sqlite3_stmt* s) { return ReadCallRow(s, calls.emplace_back()); });
  if (!st) return std::unexpected(st.error());
  return calls;
}

Result<std::vector<std::string>> Store::LinkedIDsOnChannels(std::span<const std::string> channels, TimePoint from,
                                                            TimePoint to) {
  const std::vector<Param> params = {JsonTextArray(channels), FormatUtcStamp(from), FormatUtcStamp(to)};
  auto lock = impl_->Lock();
  // Through both indexes by channel, one look-up per name, as above.
  auto stmt = impl_->Run(lock,
                         "SELECT c.linkedid FROM json_each(?1) AS j CROSS JOIN calls AS c ON c.channel = j.value "
                         "WHERE c.start_time BETWEEN ?2 AND ?3 AND c.linkedid <> ''\nUNION ALL SELECT c.linkedid "
                         "FROM json_each(?1) AS j CROSS JOIN calls AS c ON c.dstchannel = j.value "
                         "WHERE c.start_time BETWEEN ?2 AND ?3 AND c.linkedid <> ''",
                         params);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> linkedids;
  auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
    linkedids.emplace_back(ColumnText(s, 0));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return linkedids;
}

Status Store::WriteConversations(std::span<const Conversation> conversations) {
  auto lock = impl_->Lock();
  Store::Impl& impl = *impl_;
  return impl.InTransaction(lock, [&]() -> Status {
    // The stored conversation of each key written, read at once.
    std::vector<std::string> written;
    for (const Conversation& c : conversations) written.insert(written.end(), c.keys.begin(), c.keys.end());
    std::map<std::string, int64_t, std::less<>> stored;
    const std::vector<Param> asked = {JsonTextArray(written)};
    auto found =
        impl.Run(lock,
                 "SELECT c.key, c.id FROM json_each(?1) AS j CROSS JOIN conversations AS c ON c.key = j.value\n"
                 "UNION ALL SELECT k.key, k.conversation FROM json_each(?1) AS j "
                 "CROSS JOIN conversation_keys AS k ON k.key = j.value",
                 asked);
    if (!found) return std::unexpected(found.error());
    auto read = EachRow(found->get(), [&](sqlite3_stmt* s) -> Status {
      stored.emplace(ColumnText(s, 0), sqlite3_column_int64(s, 1));
      return {};
    });
    if (!read) return read;
    // A stored conversation that an earlier one of `conversations` replaced
    // is gone (its keys with it): no later one replaces it again.
    std::set<int64_t> gone_before;
    // For `returned`: the numbers and starts of the returning conversations
    // taken out and of those written, and the missed ones written.
    std::set<std::pair<std::string, std::string>> returning_gone, returning_written;
    std::set<int64_t> missed;
    for (const Conversation& c : conversations) {
      // The stored conversations it replaces, taken out of the totals.
      std::set<int64_t> replaced;
      for (const std::string& key : c.keys) {
        if (auto it = stored.find(key); it != stored.end() && !gone_before.contains(it->second)) {
          replaced.insert(it->second);
        }
      }
      gone_before.insert(replaced.begin(), replaced.end());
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
            returning_gone.emplace(ColumnText(s, 10), ColumnText(s, 1));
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
      const std::string start = FormatUtcStamp(c.start);
      // Written unreturned; settled below with the others. Its totals and
      // kind come from `c`, as kTotalsColumns, kMissedSql and kReturningSql
      // read them: a RETURNING clause made each insert about five times as
      // slow. Bound in place: a parameter list copied every text.
      static const std::string insert_sql =
          "INSERT INTO conversations (id, key, start_time, end_time, direction, ext, number, trunk, answered, "
          "status, wait, billsec, duration, cost, dst_name, operator, legs, complete, counted, charged, number_key) "
          "VALUES (NULLIF(?, 0), ?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
      auto insert = impl.Prepare(lock, insert_sql);
      if (!insert) return std::unexpected(insert.error());
      sqlite3_stmt* s = insert->get();
      const std::string end = FormatUtcStamp(c.end);
      sqlite3_bind_int64(s, 1, kept);
      const std::string_view texts[] = {c.key, start, end, DirectionText(c.direction), c.ext, c.number, c.trunk};
      int index = 2;
      for (std::string_view text : texts) BindText(s, index++, text);
      sqlite3_bind_int64(s, 9, int64_t{c.answered});
      BindText(s, 10, c.status);
      const int64_t numbers[] = {c.wait, c.billsec, c.duration, c.cost.Units()};
      index = 11;
      for (int64_t n : numbers) sqlite3_bind_int64(s, index++, n);
      BindText(s, 15, c.dst_name);
      BindText(s, 16, c.operator_name);
      sqlite3_bind_int64(s, 17, c.legs);
      sqlite3_bind_int64(s, 18, int64_t{c.complete});
      sqlite3_bind_int64(s, 19, int64_t{c.counted});
      BindText(s, 20, charged);
      BindText(s, 21, c.number_key);
      if (sqlite3_step(s) != SQLITE_DONE) return std::unexpected(DbError(impl.db.get()));
      const int64_t id = sqlite3_last_insert_rowid(impl.db.get());
      const bool is_missed = c.direction == CallDirection::kIn && !c.answered;
      const bool returns = c.answered && (c.direction == CallDirection::kIn || c.direction == CallDirection::kOut);
      if (c.counted) {
        impl.AddPending(impl.pending_totals.conversations,
                        {start, c.ext, DirectionText(c.direction), c.trunk, c.answered},
                        {1, c.billsec, c.cost.Units(), int64_t{is_missed}});
      }
      if (!c.number_key.empty()) {
        if (returns) returning_written.emplace(c.number_key, start);
        if (is_missed) missed.insert(id);
      }
      for (const std::string& key : c.keys) {
        if (key == c.key) continue;  // the conversation's own
        const std::vector<Param> alias_row = {key, id};
        auto alias = impl.Run(lock,
                              "INSERT INTO conversation_keys VALUES (?, ?) "
                              "ON CONFLICT DO UPDATE SET conversation = excluded.conversation",
                              alias_row);
        if (!alias) return std::unexpected(alias.error());
        if (sqlite3_step(alias->get()) != SQLITE_DONE) return std::unexpected(DbError(impl.db.get()));
      }
    }
    // One taken out and written again with its number and start (a
    // conversation rebuilt with a later call) returns what it returned.
    std::set<std::pair<std::string, std::string>> moved;
    std::ranges::set_symmetric_difference(returning_gone, returning_written, std::inserter(moved, moved.end()));
    return impl.SettleReturned(lock, moved, missed);
  });
}

Status Store::Impl::SettleReturned(const Held& held, const std::set<std::pair<std::string, std::string>>& returning,
                                   std::set<int64_t> missed) {
  // A returning conversation at `start` may return the missed ones of the
  // window before it.
  for (const auto& [number, start] : returning) {
    auto at = ParseRFC3339(start);  // the stored form reads
    if (!at) continue;
    static const std::string sql = fmt::format(
        "SELECT id FROM conversations WHERE number_key = ? AND start_time >= ? AND start_time < ? AND {}", kMissedSql);
    const std::vector<Param> params = {number, FormatUtcStamp(*at - kReturnWindow), start};
    auto stmt = Run(held, sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    auto st = EachRow(stmt->get(), [&](sqlite3_stmt* s) -> Status {
      missed.insert(sqlite3_column_int64(s, 0));
      return {};
    });
    if (!st) return st;
  }
  // Each missed one gets the first returning start of its window; its totals
  // move from the old value to the new one.
  static const std::string first = fmt::format(
      "SELECT MIN(start_time) FROM conversations WHERE number_key = ? AND start_time > ? AND start_time <= ? AND {}",
      kReturningSql);
  static const std::string read = fmt::format(
      "SELECT number_key, start_time, returned, counted, {} FROM conversations WHERE id = ?", kTotalsColumns);
  static const std::string update_sql =
      fmt::format("UPDATE conversations SET returned = NULLIF(?, 0) WHERE id = ? RETURNING {}", kTotalsColumns);
  for (int64_t id : missed) {
    const std::vector<Param> param = {id};
    auto row = Run(held, read, param);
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
    auto set = Run(held, update_sql, update);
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
