// The first import of a PBX backlog into an empty store, against the floor
// of the same work done straight through the client libraries, in one run.
//
//   bench_import [rows=50000] [runs=3]
//
// Starts a private MariaDB with tests/integration/mariadb.sh (or uses the one
// whose env file KALVION_MARIADB_ENV names), fills a `cdr` table with `rows`
// calls, then times, best of `runs`:
//   floor   the rows fetched with a prepared statement of the C client and
//           inserted into a fresh SQLite file in one transaction;
//   import  ImportCalls into a fresh store (collector, rating, store);
//   repeat  a second ImportCalls over the same rows, all already stored.
// Wall time: the server's share of the work runs in its own process.
// Target: import at most 2x the floor.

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

#include "collector/import.h"
#include "core/config.h"
#include "main/collector_factory.h"
#include "mariadb_server.h"
#include "rating/rating.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kSourceDir = KALVION_SOURCE_DIR;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_import: %s\n", message.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Calls of the last two months as a PBX writes them: outgoing, incoming and
// internal, several trunks and channel kinds, most answered.
std::vector<CdrRow> Backlog(size_t count) {
  std::mt19937 rng(7);
  auto now = std::chrono::system_clock::now();
  const char* trunks[] = {"PJSIP/o2-sk-0000", "SIP/telekom-0000", "PJSIP/orange-trunk-000"};
  const char* dispositions[] = {"ANSWERED", "ANSWERED", "ANSWERED", "NO ANSWER", "BUSY"};
  std::vector<CdrRow> rows;
  for (size_t i = 0; i < count; ++i) {
    auto start = now - std::chrono::hours(24 * 60) + std::chrono::seconds(i * (59 * 24 * 3600 / count));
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

struct Row {
  MYSQL_TIME calldate;
  std::string text[8];
  long long duration, billsec;
};

// The floor: the rows through the C client, then one SQLite transaction.
double Floor(const MariaDbServer& server, const std::string& database, const std::string& db_path, size_t* count) {
  auto session = SqlSession::Open(server, database);
  if (!session) Die(session.error().message);
  MYSQL* h = session->handle();
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE calls (id INTEGER PRIMARY KEY AUTOINCREMENT, unique_id TEXT UNIQUE, ext TEXT, "
               "src TEXT, dst TEXT, direction TEXT, start_time DATETIME, duration INTEGER, billsec INTEGER, "
               "status TEXT, cost REAL, dst_name TEXT, operator TEXT, trunk TEXT);"
               "CREATE INDEX idx_calls_start ON calls(start_time); CREATE INDEX idx_calls_ext ON calls(ext);",
               nullptr, nullptr, nullptr);
  // Connecting and making the schema are outside the timing, as for the import.
  auto start = Clock::now();
  const std::string sql =
      "SELECT calldate, src, dst, duration, billsec, disposition, uniqueid, dcontext,\n"
      "\t\tCOALESCE(channel,''), COALESCE(dstchannel,'')\n"
      "\t\tFROM cdr WHERE calldate > ? ORDER BY calldate ASC LIMIT 50000";
  MYSQL_STMT* stmt = mysql_stmt_init(h);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) Die(mysql_stmt_error(stmt));
  MYSQL_TIME since{};
  since.year = 2000, since.month = 1, since.day = 1, since.time_type = MYSQL_TIMESTAMP_DATETIME;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_DATETIME;
  param.buffer = &since;
  if (mysql_stmt_bind_param(stmt, &param) || mysql_stmt_execute(stmt)) Die(mysql_stmt_error(stmt));
  Row cur{};
  char buffers[8][256];
  unsigned long lengths[8];
  MYSQL_BIND out[10]{};
  out[0].buffer_type = MYSQL_TYPE_DATETIME;
  out[0].buffer = &cur.calldate;
  out[3].buffer_type = MYSQL_TYPE_LONGLONG;
  out[3].buffer = &cur.duration;
  out[4].buffer_type = MYSQL_TYPE_LONGLONG;
  out[4].buffer = &cur.billsec;
  int text_columns[] = {1, 2, 5, 6, 7, 8, 9};
  for (int k = 0; k < 7; ++k) {
    MYSQL_BIND& b = out[text_columns[k]];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers[k];
    b.buffer_length = sizeof buffers[k];
    b.length = &lengths[k];
  }
  mysql_stmt_bind_result(stmt, out);
  std::vector<Row> rows;
  while (mysql_stmt_fetch(stmt) == 0) {
    for (int k = 0; k < 7; ++k) cur.text[k].assign(buffers[k], lengths[k]);
    rows.push_back(cur);
  }
  mysql_stmt_close(stmt);

  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO calls (unique_id, ext, src, dst, direction, start_time, duration, "
                     "billsec, status, cost, dst_name, operator, trunk) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const Row& r : rows) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ", r.calldate.year, r.calldate.month,
                  r.calldate.day, r.calldate.hour, r.calldate.minute, r.calldate.second);
    std::string id = "fpbx:" + r.text[3] + ":0:" + std::to_string(r.billsec);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, r.text[0].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, r.text[0].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, r.text[1].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "out", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, stamp, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 7, r.duration);
    sqlite3_bind_int64(insert, 8, r.billsec);
    sqlite3_bind_text(insert, 9, r.text[2].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 10, 0);
    sqlite3_bind_text(insert, 11, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 12, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 13, r.text[6].c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double elapsed = Seconds(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  *count = rows.size();
  return elapsed;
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
  if (auto filled = (*db)->Insert(Backlog(rows)); !filled) Die(filled.error().message);

  Config cfg = (*db)->ConfigFor();
  auto pricelist = LoadPricelist((kSourceDir / "pricelists/sk_vzor.csv").string());
  auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, std::make_shared<Rater>(pricelist ? *pricelist : Rater()));
  if (!rating) Die(rating.error().message);
  auto collector = NewCollector(cfg);
  if (!collector) Die(collector.error().message);

  double floor = 1e9, import = 1e9, repeat = 1e9;
  size_t fetched = 0;
  int64_t stored = 0;
  for (int run = 0; run < runs; ++run) {
    fs::path floor_db = folder / fmt::format("floor-{}.db", run);
    floor = std::min(floor, Floor(*server, (*db)->name(), floor_db.string(), &fetched));
    auto store = OpenStore((folder / fmt::format("kalvion-{}.db", run)).string());
    if (!store) Die(store.error().message);
    auto start = Clock::now();
    ImportResult first = ImportCalls(**store, **collector, *rating);
    import = std::min(import, Seconds(start));
    if (first.error) Die(first.error->message);
    stored = first.stored;
    // The second pass re-reads what the first stored: every insert is ignored.
    (*store)->SetState("last_import", "");
    start = Clock::now();
    ImportResult second = ImportCalls(**store, **collector, *rating);
    repeat = std::min(repeat, Seconds(start));
    if (second.error || second.stored != 0) Die("the repeated pass stored calls");
  }
  std::printf("rows in the PBX: %zu, fetched by the floor: %zu, stored by the import: %lld\n", rows, fetched,
              static_cast<long long>(stored));
  std::printf("floor  (C client + one SQLite transaction): %8.3f s\n", floor);
  std::printf("import (ImportCalls into an empty store):   %8.3f s  %.2fx the floor (target <= 2x)\n", import,
              import / floor);
  std::printf("repeat (the same rows, all already stored): %8.3f s  %.2fx the floor\n", repeat, repeat / floor);
  fs::remove_all(folder);
  return 0;
}
