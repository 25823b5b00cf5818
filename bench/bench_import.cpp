// The first import of a PBX backlog into an empty store, against the floor
// of the same work done straight through the client libraries, in one run.
//
//   bench_import [rows=50000] [runs=3]
//
// Starts a private MariaDB with tests/integration/mariadb.sh (or uses the one
// named by KALVION_MARIADB_ENV), fills a `cdr` table with `rows` calls, then
// times, best of `runs`:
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

#include "collector/factory.h"
#include "collector/import.h"
#include "main/config.h"
#include "rating/rating.h"
#include "store/store.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_import: %s\n", message.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Server {
  std::string host, user, password, database;
  unsigned port = 0;
};

Server ReadEnv(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) Die(text.error().message);
  Server s;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "KALVION_DB_HOST") s.host = value;
    if (key == "KALVION_DB_PORT") s.port = static_cast<unsigned>(std::atoi(value.c_str()));
    if (key == "KALVION_DB_USER") s.user = value;
    if (key == "KALVION_DB_PASSWORD") s.password = value;
  }
  return s;
}

MYSQL* Connect(const Server& s, const char* database) {
  MYSQL* h = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(h, s.host.c_str(), s.user.c_str(), s.password.c_str(), database, s.port, nullptr, 0)) {
    Die(mysql_error(h));
  }
  return h;
}

void Exec(MYSQL* h, const std::string& sql) {
  if (mysql_real_query(h, sql.data(), sql.size())) Die(mysql_error(h));
}

// Calls of the last two months as a PBX writes them: outgoing, incoming and
// internal, several trunks and channel kinds, most answered.
void Fill(MYSQL* h, size_t rows) {
  std::mt19937 rng(7);
  std::time_t now = std::time(nullptr);
  const char* trunks[] = {"PJSIP/o2-sk-0000", "SIP/telekom-0000", "PJSIP/orange-trunk-000"};
  const char* dispositions[] = {"ANSWERED", "ANSWERED", "ANSWERED", "NO ANSWER", "BUSY"};
  for (size_t first = 0; first < rows; first += 1000) {
    std::string sql =
        "INSERT INTO cdr (calldate, src, dst, dcontext, channel, dstchannel, duration, billsec, "
        "disposition, uniqueid) VALUES ";
    for (size_t i = first; i < std::min(rows, first + 1000); ++i) {
      std::time_t t = now - 60 * 24 * 3600 + static_cast<std::time_t>(i) * (59 * 24 * 3600 / rows);
      std::tm local{};
      localtime_r(&t, &local);
      char when[32];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
      std::string ext = std::to_string(101 + rng() % 25);
      std::string outside = fmt::format("09{:02}{:06}", rng() % 50, rng() % 1000000);
      std::string trunk = fmt::format("{}{:04x}", trunks[rng() % 3], i % 65536);
      std::string local_channel = fmt::format("PJSIP/{}-{:08x}", ext, i);
      const char* disposition = dispositions[rng() % 5];
      int duration = static_cast<int>(rng() % 600);
      int billsec = std::string(disposition) == "ANSWERED" ? duration * 9 / 10 : 0;
      std::string src = ext, dst = outside, channel = local_channel, dstchannel = trunk;
      switch (rng() % 3) {
        case 1:
          src = outside, dst = ext, channel = trunk, dstchannel = local_channel;
          break;
        case 2:
          dst = std::to_string(101 + rng() % 25), dstchannel = fmt::format("PJSIP/{}-{:08x}", dst, i);
          break;
      }
      if (i > first) sql += ",";
      sql += fmt::format("('{}','{}','{}','from-internal','{}','{}',{},{},'{}','{}.{}')", when, src, dst, channel,
                         dstchannel, duration, billsec, disposition, t, i);
    }
    Exec(h, sql);
  }
}

struct Row {
  MYSQL_TIME calldate;
  std::string text[8];
  long long duration, billsec;
};

// The floor: the rows through the C client, then one SQLite transaction.
double Floor(const Server& s, const std::string& database, const std::string& db_path, size_t* count) {
  MYSQL* h = Connect(s, database.c_str());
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
  mysql_close(h);
  *count = rows.size();
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  char folder_template[] = "/tmp/bench-import-XXXXXX";
  fs::path folder = ::mkdtemp(folder_template);

  std::string env_file;
  bool own_server = false;
  if (const char* shared = std::getenv("KALVION_MARIADB_ENV"); shared && *shared) {
    env_file = shared;
  } else {
    env_file = (folder / "server.env").string();
    std::string start = fmt::format("'{}' start '{}' >/dev/null", (kSourceDir / "tests/integration/mariadb.sh").string(),
                                    env_file);
    if (std::system(start.c_str()) != 0) Die("the MariaDB server did not start");
    own_server = true;
  }
  Server server = ReadEnv(env_file);
  std::string database = fmt::format("bench_{}", ::getpid());
  MYSQL* admin = Connect(server, nullptr);
  Exec(admin, fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", database));
  Exec(admin, "USE " + database);
  auto table = ReadFile((kSourceDir / "tests/integration/cdr-table.sql").string());
  if (!table) Die(table.error().message);
  Exec(admin, *table);
  Fill(admin, rows);

  Config cfg = defaultConfig();
  cfg.FreePBX = {server.host, server.port, server.user, server.password, database};
  auto pricelist = LoadPricelist((kSourceDir / "pricelists/sk_vzor.csv").string());
  auto rating = NewTrunkRating(cfg, std::make_shared<Rater>(pricelist ? *pricelist : Rater()));
  if (!rating) Die(rating.error().message);
  auto collector = NewCollector(cfg);
  if (!collector) Die(collector.error().message);

  double floor = 1e9, import = 1e9, repeat = 1e9;
  size_t fetched = 0;
  int64_t stored = 0;
  for (int run = 0; run < runs; ++run) {
    fs::path floor_db = folder / fmt::format("floor-{}.db", run);
    floor = std::min(floor, Floor(server, database, floor_db.string(), &fetched));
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

  Exec(admin, "DROP DATABASE " + database);
  mysql_close(admin);
  if (own_server) {
    std::string stop = fmt::format("'{}' stop '{}'", (kSourceDir / "tests/integration/mariadb.sh").string(), env_file);
    (void)std::system(stop.c_str());
  }
  fs::remove_all(folder);
  return 0;
}
