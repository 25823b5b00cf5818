// The first import of a PBX backlog into an empty store, against the floor
// of the same work done straight through the client libraries, in one run.
//
//   bench_import [rows=50000] [runs=3]
//
// Starts a private MariaDB with tests/integration/mariadb.sh (or uses the one
// whose env file KALVION_MARIADB_ENV names), fills a `cdr` table with `rows`
// calls of the last two months, then times, best of `runs`:
//   floor   all rows fetched with one prepared statement of the C client and
//           inserted into a fresh store file without the kept totals as they
//           arrive, one transaction per 50,000 rows;
//   import  the import loop's rounds into a fresh store (collector, rating,
//           store, passes of 50,000 rows), until a round asks for a pause;
//           every round before that must have asked for none;
//   repeat  the same rounds again over the same rows, all already stored;
//   without the import's rounds into a fresh store whose conversations are
//           neither read nor kept (the import as it was before them);
//   steady  once, over stores that hold the backlog with and without
//           conversations: 100 polls that each find 20 new rows, as the
//           service's regular work, one round of each store per poll.
// Wall time: the server's share of the work runs in its own process.
// Targets: import at most 2x the floor, also for a backlog of 1,000,000 rows;
// import at most 1.3x the import without conversations, the backlog and the
// steady passes.

#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "importing/import.h"
#include "importing/status.h"
#include "main/collector_factory.h"
#include "mariadb_server.h"
#include "rating/rating.h"
#include "store/store.h"
#include "store_floor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kSourceDir = KALVION_SOURCE_DIR;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_import: %s\n", message.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Rows [first, end) as a PBX writes them, row i starting at origin + i *
// step: outgoing, incoming and internal, several trunks and channel kinds,
// most answered.
std::vector<CdrRow> Backlog(size_t first, size_t end, std::chrono::system_clock::time_point origin,
                            std::chrono::seconds step) {
  std::mt19937 rng(static_cast<unsigned>(7 + first));
  const char* trunks[] = {"PJSIP/o2-sk-0000", "SIP/telekom-0000", "PJSIP/orange-trunk-000"};
  const char* dispositions[] = {"ANSWERED", "ANSWERED", "ANSWERED", "NO ANSWER", "BUSY"};
  std::vector<CdrRow> rows;
  for (size_t i = first; i < end; ++i) {
    auto start = origin + step * static_cast<int64_t>(i);
    std::string ext = std::to_string(101 + rng() % 25);
    std::string outside = fmt::format("09{:02}{:06}", rng() % 50, rng() % 1000000);
    std::string trunk = fmt::format("{}{:04x}", trunks[rng() % 3], i % 65536);
    std::string local_channel = fmt::format("PJSIP/{}-{:08x}", ext, i);
    CdrRow row{.calldate = WallClockText(start),
               .src = ext,
               .dst = outside,
               .channel = local_channel,
               .dstchannel = trunk,
               .disposition = dispositions[rng() % 5],
               .uniqueid = fmt::format("{}.{}", std::chrono::system_clock::to_time_t(start), i)};
    row.linkedid = row.uniqueid;  // each call a conversation of one row
    row.duration = static_cast<int64_t>(rng() % 600);
    row.billsec = row.disposition == "ANSWERED" ? row.duration * 9 / 10 : 0;
    switch (rng() % 3) {
      case 1: row.src = outside, row.dst = ext, row.channel = trunk, row.dstchannel = local_channel; break;
      case 2:
        row.dst = std::to_string(101 + rng() % 25);
        row.dstchannel = fmt::format("PJSIP/{}-{:08x}", row.dst, i);
        break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The floor: the rows through the C client, each inserted as it arrives, in
// one SQLite transaction per 50,000 rows as the import's passes make them (one
// transaction for a million rows is slower: its log outgrows the cache).
// Returns the seconds taken; `count` the rows.
double Floor(const MariaDbServer& server, const std::string& database, const std::string& db_path, size_t* count) {
  auto session = SqlSession::Open(server, database);
  if (!session) Die(session.error().message);
  MYSQL* h = session->handle();
  auto floor_store = OpenFloorStore(db_path);
  if (!floor_store) Die(floor_store.error().message);
  sqlite3* db = (*floor_store)->db;
  sqlite3_stmt* insert = (*floor_store)->insert;
  // Connecting and making the schema are outside the timing, as for the import.
  auto start = Clock::now();
  const std::string sql =
      "SELECT calldate, src, dst, duration, billsec, disposition, uniqueid, dcontext,\n"
      "\t\tCOALESCE(channel,''), COALESCE(dstchannel,'')\n"
      "\t\tFROM cdr WHERE calldate > ? ORDER BY calldate ASC";
  MYSQL_STMT* stmt = mysql_stmt_init(h);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) Die(mysql_stmt_error(stmt));
  MYSQL_TIME since{};
  since.year = 2000, since.month = 1, since.day = 1, since.time_type = MYSQL_TIMESTAMP_DATETIME;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_DATETIME;
  param.buffer = &since;
  if (mysql_stmt_bind_param(stmt, &param) || mysql_stmt_execute(stmt)) Die(mysql_stmt_error(stmt));
  MYSQL_TIME calldate{};
  long long duration = 0, billsec = 0;
  char text[7][256];
  unsigned long lengths[7];
  MYSQL_BIND out[10]{};
  out[0].buffer_type = MYSQL_TYPE_DATETIME;
  out[0].buffer = &calldate;
  out[3].buffer_type = MYSQL_TYPE_LONGLONG;
  out[3].buffer = &duration;
  out[4].buffer_type = MYSQL_TYPE_LONGLONG;
  out[4].buffer = &billsec;
  int text_columns[] = {1, 2, 5, 6, 7, 8, 9};
  for (int k = 0; k < 7; ++k) {
    MYSQL_BIND& b = out[text_columns[k]];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = text[k];
    b.buffer_length = sizeof text[k];
    b.length = &lengths[k];
  }
  mysql_stmt_bind_result(stmt, out);
  auto bind = [&](int index, int k) {
    sqlite3_bind_text(insert, index, text[k], static_cast<int>(lengths[k]), SQLITE_STATIC);
  };
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  size_t rows = 0;
  while (mysql_stmt_fetch(stmt) == 0) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ", calldate.year, calldate.month, calldate.day,
                  calldate.hour, calldate.minute, calldate.second);
    std::string id = "fpbx:" + std::string(text[3], lengths[3]) + ":0:" + std::to_string(billsec);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
    // The extension: the shorter number, so that the index by extension
    // sees the few keys the import gives it.
    bind(2, lengths[0] <= lengths[1] ? 0 : 1);
    bind(3, 0);
    bind(4, 1);
    sqlite3_bind_text(insert, 5, "out", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, stamp, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 7, duration);
    sqlite3_bind_int64(insert, 8, billsec);
    bind(9, 2);
    sqlite3_bind_double(insert, 10, 0);
    sqlite3_bind_text(insert, 11, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 12, "", -1, SQLITE_STATIC);
    bind(13, 6);
    if (sqlite3_step(insert) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    if (++rows % 50000 == 0) sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  double elapsed = Seconds(start);
  mysql_stmt_close(stmt);
  *count = rows;
  return elapsed;
}

// The import loop's rounds from a fresh collector until one asks for a pause;
// dies when a round fails. Returns the calls stored and the rounds run.
struct Rounds {
  int64_t stored = 0;
  int rounds = 0;
};
Rounds ImportBacklog(Store& store, CallWriter& writer, const Config& cfg, const TrunkRating& rating) {
  auto made = NewCollector(cfg);
  if (!made) Die(made.error().message);
  std::unique_ptr<Collector> collector = std::move(*made);
  StavPripojenia stav;
  ImportLoop loop(cfg.PollSec, stav, writer, rating,
                  [&]() -> Result<std::unique_ptr<Collector>> { return std::move(collector); });
  auto now = std::chrono::system_clock::now();
  CallFilter all{.From = now - std::chrono::days(366), .To = now + std::chrono::days(1)};
  int64_t before = store.CountCalls(all).value_or(-1);
  Rounds result;
  do {
    loop.Round();
    ++result.rounds;
    if (InfoPripojenia info = stav.Info(); !info.ok) Die("an import round failed: " + info.chyba);
  } while (loop.Pause() == std::chrono::seconds(0));
  result.stored = store.CountCalls(all).value_or(-1) - before;
  return result;
}

// The store as the import saw it before conversations: every conversation
// asked for has no calls, and none is kept.
class WithoutConversations : public CallWriter {
 public:
  explicit WithoutConversations(Store& store) : store_(store) {}
  std::string GetState(std::string_view key) override { return store_.GetState(key); }
  void SetState(std::string_view key, std::string_view value) override { store_.SetState(key, value); }
  Result<bool> InsertCall(const Call& call) override { return store_.InsertCall(call); }
  Result<std::optional<TimePoint>> OldestOfConversation(std::string_view linkedid) override {
    return store_.OldestOfConversation(linkedid);
  }
  Result<HourCounts> CountPerHour(TimePoint from, TimePoint to, std::string_view key_prefix) override {
    return store_.CountPerHour(from, to, key_prefix);
  }
  Result<ImportBatch> Begin() override { return store_.Begin(); }
  bool KeepsConversations() const override { return false; }
  Result<std::vector<Call>> CallsOfConversations(std::span<const std::string>,
                                                 const std::unordered_set<std::string_view>&) override {
    return std::vector<Call>{};
  }
  Result<std::vector<std::string>> LinkedIDsOnChannels(std::span<const std::string>, TimePoint, TimePoint) override {
    return std::vector<std::string>{};
  }
  Status WriteConversations(std::span<const Conversation>) override { return {}; }
  Result<int64_t> CountWaitingConversations(TimePoint) override { return 0; }
  Result<std::vector<std::string>> ConversationKeysAfter(const std::optional<std::pair<TimePoint, TimePoint>>& period,
                                                         int64_t& after_id, int64_t limit) override {
    return store_.ConversationKeysAfter(period, after_id, limit);
  }
  Result<int64_t> RepriceBatch(TimePoint from, TimePoint to, RepriceCursor& cursor, int64_t limit, bool write,
                               const std::function<bool(StoredPrice& call)>& reprice) override {
    return store_.RepriceBatch(from, to, cursor, limit, write, reprice);
  }

 private:
  Store& store_;
};

// The service's regular work: after the backlog, `passes` polls that each
// find `per_pass` new rows, one round of each loop per poll (which goes first
// alternates). Returns the seconds of the rounds of `with` and `without`.
std::pair<double, double> SteadyState(CdrDatabase& db, size_t first_row, int passes, size_t per_pass, const Config& cfg,
                                      const TrunkRating& rating, CallWriter& with, CallWriter& without) {
  StavPripojenia stav[2];
  CallWriter* writers[2] = {&with, &without};
  std::unique_ptr<ImportLoop> loops[2];
  for (int k = 0; k < 2; ++k) {
    loops[k] =
        std::make_unique<ImportLoop>(cfg.PollSec, stav[k], *writers[k], rating,
                                     [&cfg]() -> Result<std::unique_ptr<Collector>> { return NewCollector(cfg); });
    loops[k]->Round();  // the collector, and the backlog already stored
  }
  double seconds[2] = {0, 0};
  auto origin = std::chrono::system_clock::now() - std::chrono::seconds(3 * per_pass * passes + 60);
  for (int pass = 0; pass < passes; ++pass) {
    size_t first = first_row + pass * per_pass;
    if (auto filled = db.Insert(
            Backlog(first, first + per_pass, origin - std::chrono::seconds(3 * first_row), std::chrono::seconds(3)));
        !filled) {
      Die(filled.error().message);
    }
    for (int turn = 0; turn < 2; ++turn) {
      int k = (pass + turn) % 2;
      auto start = Clock::now();
      loops[k]->Round();
      seconds[k] += Seconds(start);
      if (InfoPripojenia info = stav[k].Info(); !info.ok) Die("a steady round failed: " + info.chyba);
    }
  }
  return {seconds[0], seconds[1]};
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  char folder_template[] = "/tmp/bench-import-XXXXXX";
  fs::path folder = ::mkdtemp(folder_template);

  std::unique_ptr<OwnMariaDb> own;
  auto server = SharedMariaDb();
  if (!server) {
    auto started = OwnMariaDb::Start();
    if (!started) Die(started.error().message);
    own = std::move(*started);
    server = own->server();
  }
  auto db = CdrDatabase::Create(*server);
  if (!db) Die(db.error().message);
  auto now = std::chrono::system_clock::now();
  for (size_t first = 0; first < rows; first += 100000) {  // in parts, so that a million rows fit in memory
    // The calls of the last two months.
    auto filled = (*db)->Insert(Backlog(first, std::min(rows, first + 100000), now - std::chrono::days(60),
                                        std::chrono::seconds(59 * 24 * 3600 / rows)));
    if (!filled) {
      Die(filled.error().message);
    }
  }

  Config cfg = (*db)->ConfigFor();
  auto pricelist = LoadPricelist((kSourceDir / "pricelists/sk_vzor.csv").string());
  auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, std::make_shared<Rater>(pricelist ? *pricelist : Rater()));
  if (!rating) Die(rating.error().message);

  double floor = 1e9, import = 1e9, repeat = 1e9, plain = 1e9;
  size_t fetched = 0;
  Rounds first, again;
  for (int run = 0; run < runs; ++run) {
    fs::path floor_db = folder / fmt::format("floor-{}.db", run);
    floor = std::min(floor, Floor(*server, (*db)->name(), floor_db.string(), &fetched));
    fs::path store_db = folder / fmt::format("kalvion-{}.db", run);
    auto store = OpenStore(store_db.string());
    if (!store) Die(store.error().message);
    auto start = Clock::now();
    first = ImportBacklog(**store, **store, cfg, *rating);
    import = std::min(import, Seconds(start));
    // Again from no import point: every row is read again and ignored.
    (*store)->SetState("last_import", "");
    start = Clock::now();
    again = ImportBacklog(**store, **store, cfg, *rating);
    repeat = std::min(repeat, Seconds(start));
    if (again.stored != 0) Die("the repeated rounds stored calls");
    store->reset();
    fs::remove(floor_db);
    fs::remove(store_db);
    auto plain_store = OpenStore(store_db.string());
    if (!plain_store) Die(plain_store.error().message);
    WithoutConversations without(**plain_store);
    start = Clock::now();
    if (ImportBacklog(**plain_store, without, cfg, *rating).stored != static_cast<int64_t>(rows)) {
      Die("the import without conversations stored another number of calls");
    }
    plain = std::min(plain, Seconds(start));
    plain_store->reset();
    fs::remove(store_db);
  }
  if (first.stored != static_cast<int64_t>(rows))
    Die(fmt::format("the import stored {} of {} rows", first.stored, rows));
  constexpr int kPasses = 100;
  constexpr size_t kPerPass = 20;
  auto with_store = OpenStore((folder / "steady-with.db").string());
  auto plain_store = OpenStore((folder / "steady-without.db").string());
  if (!with_store || !plain_store) Die("a store for the steady passes did not open");
  WithoutConversations without(**plain_store);
  ImportBacklog(**with_store, **with_store, cfg, *rating);
  ImportBacklog(**plain_store, without, cfg, *rating);
  auto [steady, steady_plain] = SteadyState(**db, rows, kPasses, kPerPass, cfg, *rating, **with_store, without);
  std::printf("rows in the PBX: %zu, fetched by the floor: %zu, stored by the import: %lld in %d rounds\n", rows,
              fetched, static_cast<long long>(first.stored), first.rounds);
  std::printf("floor  (C client + SQLite inserts):     %8.3f s\n", floor);
  std::printf("import (the loop's rounds, no pause):  %8.3f s  %.2fx the floor (target <= 2x)\n", import,
              import / floor);
  std::printf("repeat (the same rows, all stored):    %8.3f s  %.2fx the floor\n", repeat, repeat / floor);
  std::printf("import without keeping conversations:  %8.3f s  import %.2fx of it (target <= 1.3x)\n", plain,
              import / plain);
  std::printf(
      "steady: %d passes of %zu new calls:     %8.3f s  %.2fx the same passes without conversations "
      "(%.3f s; target <= 1.3x)\n",
      kPasses, kPerPass, steady, steady / steady_plain, steady_plain);
  fs::remove_all(folder);
  return 0;
}
