// The accountant's reports over a store of many calls spread over a year: each
// totals route beside the same SQL run straight through the sqlite3 C API on a
// connection of its own (the floor), as a ratio; and the Excel workbook beside
// the CSV export of the same calls and beside libxlsxwriter alone writing as
// many rows, each with its peak memory above the process's size before it. Usage: bench_reports [calls] (default
// 1000000).

#include <sqlite3.h>
#include <sys/resource.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "bench_measure.h"
#include "bench_web_support.h"
#include "web_client.h"

namespace {

using bench::Clock;
using bench::Compare;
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

// Processor time of the whole process so far (all threads), ms.
double CpuMillis() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The floor of the workbook: libxlsxwriter alone writing `rows` rows of the
// same kinds of cells as the export (one date-time, eight texts, three numbers,
// one cost) from memory, in the same constant-memory mode; the file's size.
size_t BareWorkbook(const std::string& path, int64_t rows) {
  std::string tmpdir = std::filesystem::temp_directory_path().string();
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = tmpdir.data();
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Hovory");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "d.m.yyyy hh:mm:ss");
  lxw_format* cost = workbook_add_format(wb);
  format_set_num_format(cost, "0.0000");
  const char* texts[] = {"123", "Kancelaria 123", "123", "0903123456", "out", "T2", "Mobil O2", "O2"};
  for (lxw_row_t row = 0; row < rows; ++row) {
    worksheet_write_number(ws, row, 0, 45658.5 + row / 86400.0, date);
    for (lxw_col_t col = 1; col <= 8; ++col) worksheet_write_string(ws, row, col, texts[col - 1], nullptr);
    worksheet_write_number(ws, row, 9, row % 600, nullptr);
    worksheet_write_number(ws, row, 10, row % 300, nullptr);
    worksheet_write_string(ws, row, 11, "ANSWERED", nullptr);
    worksheet_write_number(ws, row, 12, (row % 10000) / 10000.0, cost);
  }
  if (workbook_close(wb) != LXW_NO_ERROR) Die("bare workbook");
  size_t size = std::filesystem::file_size(path);
  std::filesystem::remove(path);
  return size;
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
    RawRun(raw,
           "SELECT COALESCE(trunk,''), " + totals +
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

  // The two exports and the library alone, alternating; wall time and the
  // process's processor time (steadier on a shared machine), each export with
  // its own peak of memory.
  struct Run {
    const char* name;
    std::function<size_t()> run;
    Clock::duration wall = Clock::duration::max();
    double cpu_ms = 1e300;
    double peak_mib = 0;
    size_t bytes = 0;
  } runs[] = {
      {"/api/export.csv", [&] { return bench::Download(port, "/api/export.csv?" + query); }},
      {"/api/export.xlsx", [&] { return bench::Download(port, "/api/export.xlsx?" + query); }},
      {"libxlsxwriter alone", [&] { return BareWorkbook((service.folder / "bare.xlsx").string(), calls); }},
  };
  double idle_mib = bench::StatusMib("VmRSS:");
  for (int round = 0; round < 2; ++round) {
    for (Run& r : runs) {
      double before = bench::StatusMib("VmRSS:");
      bench::ResetPeakMemory();
      double cpu0 = CpuMillis();
      auto t0 = Clock::now();
      r.bytes = r.run();
      r.wall = std::min(r.wall, Clock::now() - t0);
      r.cpu_ms = std::min(r.cpu_ms, CpuMillis() - cpu0);
      r.peak_mib = std::max(r.peak_mib, bench::StatusMib("VmHWM:") - before);
    }
  }
  for (const Run& r : runs) {
    fmt::print(
        "{:<28} {:10.1f} ms   cpu {:10.1f} ms   {:6.1f} MiB   peak memory {:.1f} MiB above the {:.1f} MiB "
        "before\n",
        r.name, Millis(r.wall), r.cpu_ms, r.bytes / 1048576.0, r.peak_mib, idle_mib);
  }
  auto ratio = [&](const Run& a, const Run& b) {
    return fmt::format("ratio {:.2f} (processor time {:.2f})", Millis(a.wall) / Millis(b.wall), a.cpu_ms / b.cpu_ms);
  };
  fmt::print("workbook / CSV export        {}\n", ratio(runs[1], runs[0]));
  fmt::print("workbook / libxlsxwriter     {}\n", ratio(runs[1], runs[2]));
  return 0;
}
