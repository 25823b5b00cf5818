// The accountant's reports over a store of many calls spread over a year: each
// totals route beside the same SQL run straight through the sqlite3 C API on a
// connection of its own (the floor), as a ratio; and the Excel workbook beside
// the CSV export of the same calls, each with its peak memory above the
// process's size before it. Usage: bench_reports [calls] (default 1000000).

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "bench_web_support.h"
#include "web_client.h"

namespace {

using bench::Clock;
using bench::Die;
using bench::Millis;

// The floor: `sql` with `texts` bound, every row stepped and every column read.
void RawRun(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  int index = 1;
  for (const auto& text : texts) sqlite3_bind_text(stmt, index++, text.c_str(), -1, SQLITE_STATIC);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
      if (sqlite3_column_type(stmt, col) == SQLITE_TEXT) {
        sqlite3_column_text(stmt, col);
      } else {
        sqlite3_column_double(stmt, col);
      }
    }
  }
  sqlite3_finalize(stmt);
}

// The days of [from, to) with their bounds, as the days query takes them.
std::string DaysJson(TimePoint from, TimePoint to) {
  std::string json = "[";
  for (TimePoint lo = from; lo < to;) {
    std::string day = FormatLocal(lo, "%Y-%m-%d");
    TimePoint next = AddLocalDate(*ParseLocalDate(day), 0, 0, 1);
    if (json.size() > 1) json += ',';
    json += fmt::format(R"(["{}","{}","{}"])", day, FormatUtcStamp(lo), FormatUtcStamp(std::min(next, to)));
    lo = next;
  }
  return json + "]";
}

// Best of `rounds` runs of each, alternating, so that both see the same load.
void Compare(const char* name, int rounds, const std::function<void()>& ours, const std::function<void()>& floor) {
  Clock::duration best_ours = Clock::duration::max(), best_floor = Clock::duration::max();
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    floor();
    auto t2 = Clock::now();
    best_ours = std::min(best_ours, t1 - t0);
    best_floor = std::min(best_floor, t2 - t1);
  }
  fmt::print("{:<28} {:10.1f} ms   floor {:10.1f} ms   ratio {:.2f}\n", name, Millis(best_ours), Millis(best_floor),
             Millis(best_ours) / Millis(best_floor));
}

}  // namespace

int main(int argc, char** argv) {
  int64_t calls = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  auto start = Clock::now();
  bench::Service service(calls);
  fmt::print("store of {} calls made in {:.1f} s\n", calls, Millis(Clock::now() - start) / 1000);
  int port = service.server->port();
  std::string db_path = (service.folder / "kalvion.db").string();
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Die("open floor");

  const std::string query = "from=2024-12-31&to=2026-01-01";
  TimePoint from = *ParseLocalDate("2024-12-31"), to = *ParseLocalDate("2026-01-02");
  std::vector<std::string> period = {FormatUtcStamp(from), FormatUtcStamp(to)};
  auto route = [port](std::string target) {
    return [port, target] {
      auto answer = HttpGet(port, target);
      if (!answer || answer->status != 200) Die("no answer for " + target);
    };
  };
  const std::string totals =
      "COUNT(*), SUM(CASE WHEN status='ANSWERED' THEN 1 ELSE 0 END), COALESCE(SUM(billsec),0), "
      "COALESCE(SUM(cost),0) FROM calls ";
  Compare("/api/summary/trunks", 3, route("/api/summary/trunks?" + query), [&] {
    RawRun(raw, "SELECT COALESCE(trunk,''), " + totals +
                    "WHERE start_time >= ? AND start_time < ? GROUP BY 1 ORDER BY 5 DESC, 1",
           period);
  });
  Compare("/api/summary/destinations", 3, route("/api/summary/destinations?" + query), [&] {
    RawRun(raw,
           "SELECT dst_name, COUNT(*), COALESCE(SUM(billsec),0), COALESCE(SUM(cost),0) FROM calls "
           "WHERE start_time >= ? AND start_time < ? AND direction = ? AND dst_name<>'' "
           "GROUP BY dst_name ORDER BY 4 DESC, 2 DESC, 1",
           {period[0], period[1], "out"});
  });
  Compare("/api/summary/days", 3, route("/api/summary/days?" + query), [&] {
    RawRun(raw,
           "WITH days(day, lo, hi) AS (SELECT value->>0, value->>1, value->>2 FROM json_each(?))\n"
           "SELECT day, COUNT(calls.id), COALESCE(SUM(CASE WHEN status='ANSWERED' THEN 1 ELSE 0 END),0), "
           "COALESCE(SUM(billsec),0), COALESCE(SUM(cost),0) FROM days LEFT JOIN calls "
           "ON start_time >= days.lo AND start_time < days.hi GROUP BY day ORDER BY day",
           {DaysJson(from, to)});
  });
  sqlite3_close(raw);

  // The two exports, alternating; each with its own peak of memory.
  struct Export {
    const char* name;
    std::string target;
    Clock::duration best = Clock::duration::max();
    double peak_mib = 0;
    size_t bytes = 0;
  } exports[] = {{"/api/export.csv", "/api/export.csv?" + query}, {"/api/export.xlsx", "/api/export.xlsx?" + query}};
  double idle_mib = bench::StatusMib("VmRSS:");
  for (int round = 0; round < 2; ++round) {
    for (Export& e : exports) {
      double before = bench::StatusMib("VmRSS:");
      bench::ResetPeakMemory();
      auto t0 = Clock::now();
      e.bytes = bench::Download(port, e.target);
      e.best = std::min(e.best, Clock::now() - t0);
      e.peak_mib = std::max(e.peak_mib, bench::StatusMib("VmHWM:") - before);
    }
  }
  for (const Export& e : exports) {
    fmt::print("{:<28} {:10.1f} ms   {:7.1f} MiB   peak memory {:.1f} MiB above the {:.1f} MiB before\n", e.name,
               Millis(e.best), e.bytes / 1048576.0, e.peak_mib, idle_mib);
  }
  fmt::print("workbook / CSV export        ratio {:.2f}\n", Millis(exports[1].best) / Millis(exports[0].best));
  return 0;
}
