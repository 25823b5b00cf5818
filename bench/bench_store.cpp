// The report queries over a store of many calls spread over a year, each timed
// beside the same SQL run straight through the sqlite3 C API on a connection of
// its own (the floor), as a ratio. Also the peak memory of the export's full
// read. Usage: bench_store [calls] (default 1000000).

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "store/store.h"
#include "util/time.h"

namespace {

using bench::Clock;

// Peak resident memory of the process so far, in MiB.
double PeakRssMib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_store: {}\n", what);
  std::exit(1);
}

// Builds the test store from a fixed seed, so every run gets the same calls. The weights are set
// by repeats in the arrays: half the directions are outgoing, a third incoming and a sixth
// internal, and half the statuses are ANSWERED.
void Fill(Store& store, int64_t count, TimePoint year_start) {
  std::mt19937_64 rng(42);
  const char* directions[] = {"out", "out", "out", "in", "in", "internal"};
  const char* statuses[] = {"ANSWERED", "ANSWERED", "ANSWERED", "NO ANSWER", "BUSY", "FAILED"};
  const char* trunks[] = {"T1", "T2", "T3", "T4"};
  const char* destinations[] = {"Mobil O2", "Mobil Orange", "Pevná sieť", "Česko", "Neznáma destinácia"};
  // Calls arrive in the order of their start, as the import passes store them.
  const int64_t year_seconds = 365LL * 86400;
  std::vector<int64_t> offsets(count);
  for (auto& offset : offsets) offset = static_cast<int64_t>(rng() % year_seconds);
  std::sort(offsets.begin(), offsets.end());
  // All the inserts go into one transaction, committed after the loop; any failed insert or a
  // failed commit ends the program.
  auto batch = store.Begin();
  if (!batch) Die("begin");
  for (int64_t i = 0; i < count; ++i) {
    Call c;
    // The index makes each UniqueID distinct, even when the random suffix repeats.
    c.UniqueID = fmt::format("bench:{}:{}", i, rng() % 100000);
    c.Direction = *ParseDirection(directions[rng() % 6]);
    std::string ext = std::to_string(100 + rng() % 60);
    // An outside number is 09 and eight zero-padded digits, so a draw of 5 gives 0900000005.
    std::string outside = fmt::format("09{:08}", rng() % 100000000);
    if (c.Direction == CallDirection::kOut) {
      c.Src = ext;
      c.Dst = outside;
    } else if (c.Direction == CallDirection::kIn) {
      c.Src = outside;
      c.Dst = ext;
    } else {
      c.Src = ext;
      c.Dst = std::to_string(100 + rng() % 60);
    }
    c.Ext = ext;
    c.Start = year_start + std::chrono::seconds(offsets[i]);
    c.Status = statuses[rng() % 6];
    c.Duration = static_cast<int64_t>(rng() % 600);
    // Answered calls bill half their duration, rounded down: a duration of 301 bills 150; other
    // statuses bill 0.
    c.BillSec = c.Status == std::string("ANSWERED") ? c.Duration / 2 : 0;
    if (c.Direction == CallDirection::kOut && c.Status == std::string("ANSWERED")) {
      // Cost falls in 0 to 0.9999 in steps of 0.0001, and only answered outgoing calls get a cost
      // and a destination.
      c.Cost = static_cast<double>(rng() % 10000) / 10000;
      c.DstName = destinations[rng() % 5];
      c.Operator = "O2";
    }
    // Internal calls keep no trunk, which the floor's COALESCE(trunk,'') turns into an empty text.
    if (c.Direction != CallDirection::kInternal) c.Trunk = trunks[rng() % 4];
    auto inserted = store.InsertCall(c);
    if (!inserted) Die("insert: " + inserted.error().message);
  }
  if (!batch->Commit()) Die("commit");
}

// The floor: `sql` with `texts` then `ints` bound, every row stepped and every
// column read in the type the store reads it.
int64_t RawRun(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts,
               const std::vector<int64_t>& ints) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  // Placeholders are numbered from 1 in one run: every text first, then every integer, so the SQL
  // must list its text parameters before its integer ones.
  int index = 1;
  for (const auto& text : texts) sqlite3_bind_text(stmt, index++, text.c_str(), -1, SQLITE_STATIC);
  for (int64_t value : ints) sqlite3_bind_int64(stmt, index++, value);
  // The sum gives each read column a use; callers ignore the returned value.
  int64_t sink = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    int columns = sqlite3_column_count(stmt);
    for (int col = 0; col < columns; ++col) {
      switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER: sink += sqlite3_column_int64(stmt, col); break;
        case SQLITE_FLOAT: sink += static_cast<int64_t>(sqlite3_column_double(stmt, col)); break;
        // Text and NULL columns both land here and are read as text with their byte length.
        default: sqlite3_column_text(stmt, col); sink += sqlite3_column_bytes(stmt, col);
      }
    }
  }
  sqlite3_finalize(stmt);
  return sink;
}

// The four placeholders are the two time bounds, bound as text, then LIMIT and OFFSET, bound as
// integers.
const char* kSelectCalls =
    "SELECT id, unique_id, ext, src, dst, direction, start_time, duration, billsec, status, cost, dst_name, "
    "operator, COALESCE(trunk,'')\n\t\tFROM calls WHERE start_time >= ? AND start_time < ? "
    "ORDER BY start_time DESC LIMIT ? OFFSET ?";

// The times of the store's queries in ms with three places.
void Compare(const char* name, int rounds, const std::function<void()>& ours, const std::function<void()>& floor) {
  // Three decimal places, because these queries can take well under a millisecond.
  bench::Compare(name, rounds, ours, floor, {.decimals = 3});
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = argc > 1 ? std::atoll(argv[1]) : 1000000;
  // atoll gives 0 for an argument that is not a number, so such input stops here as well.
  if (count <= 0) Die("usage: bench_store [calls]");
  std::string dir = (std::filesystem::temp_directory_path() / "kalvion-bench-XXXXXX").string();
  // mkdtemp writes the unique name into the string's own buffer in place of the XXXXXX.
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  std::string path = dir + "/kalvion.db";

  auto opened = OpenStore(path);
  if (!opened) Die(opened.error().message);
  Store& store = **opened;
  TimePoint year_start = ParseRFC3339("2025-01-01T00:00:00Z").value();
  TimePoint year_end = ParseRFC3339("2026-01-01T00:00:00Z").value();
  auto fill_start = Clock::now();
  Fill(store, count, year_start);
  fmt::print("{} calls stored in {:.1f} s (one transaction)\n", count,
             std::chrono::duration<double>(Clock::now() - fill_start).count());

  sqlite3* raw = nullptr;
  // The floor gets its own connection, opened after the fill, so it does not share the store's
  // connection.
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) Die("open floor");
  // The bounds are bound as UTC stamp text, the form in which start_time is compared in the SQL.
  const std::vector<std::string> period = {FormatUtcStamp(year_start), FormatUtcStamp(year_end)};
  CallFilter all{.From = year_start, .To = year_end};

  // The export's full read first, while the process's peak memory is still
  // that of the fill.
  double rss_before = PeakRssMib();
  int64_t rows = 0;
  Compare(
      "full read (export)", 3,
      [&] {
        // In chunks of 1000, as the export reads.
        rows = 0;
        std::optional<CallCursor> after;
        do {
          auto chunk = store.ReadCallChunk(all, after, 1000);
          if (!chunk) Die(chunk.error().message);
          // Every stored duration is at least 0, so this counts each row while still reading a
          // field of each call.
          for (const Call& c : chunk->calls) rows += c.Duration >= 0;
          // The loop starts with no cursor and stops when a chunk returns no next cursor.
          after = std::move(chunk->next);
        } while (after);
      },
      [&] {
        // One query with LIMIT 1000000 reads the whole year at the default count.
        RawRun(raw, kSelectCalls, period, {1000000, 0});
      });
  fmt::print("  {} rows; peak memory {:.1f} MiB before, {:.1f} MiB after the streamed read\n", rows, rss_before,
             PeakRssMib());

  auto page = [&](int64_t offset) {
    CallFilter f = all;
    f.Offset = offset;
    // The filter is captured by copy and the store by reference, so each closure keeps its own
    // offset.
    return [&store, f] {
      auto result = store.QueryCalls(f);
      if (!result) Die(result.error().message);
    };
  };
  auto raw_page = [&](int64_t offset) {
    return [&, offset] {
      // Each floor page runs two statements: the count of the period, then 200 rows at the offset.
      RawRun(raw, "SELECT COUNT(*) FROM calls WHERE start_time >= ? AND start_time < ?", period, {});
      RawRun(raw, kSelectCalls, period, {200, offset});
    };
  };
  Compare("QueryCalls first page", 5, page(0), raw_page(0));
  // At the default count the offset is 900000, near the end of the ordered rows.
  Compare("QueryCalls offset 90%", 5, page(count * 9 / 10), raw_page(count * 9 / 10));

  CallFilter month{.From = ParseRFC3339("2025-06-01T00:00:00Z").value(),
                   .To = ParseRFC3339("2025-07-01T00:00:00Z").value()};
  auto summary = [&store](CallFilter f) {
    return [&store, f] {
      if (!store.Summary(f)) Die("summary");
    };
  };
  const std::string summary_sql =
      "SELECT ext, COUNT(*),\n\t\tSUM(CASE WHEN status='ANSWERED' THEN 1 ELSE 0 END),\n\t\tCOALESCE(SUM(billsec),0), "
      "COALESCE(SUM(cost),0)\n\t\tFROM calls WHERE start_time >= ? AND start_time < ? GROUP BY ext ORDER BY 5 DESC";
  Compare("Summary over all", 3, summary(all), [&] { RawRun(raw, summary_sql, period, {}); });
  Compare("Summary of one month", 5, summary(month), [&] {
    RawRun(raw, summary_sql, {FormatUtcStamp(month.From), FormatUtcStamp(month.To)}, {});
  });

  // For comparison: the same full read gathered into one list.
  CallFilter full = all;
  // The limit is raised so that the query gathers up to a million calls at once. The peak printed
  // below is the whole process's highest so far, so it also holds every earlier run.
  full.Limit = 1000000;
  auto list = store.QueryCalls(full);
  if (!list) Die(list.error().message);
  fmt::print("QueryCalls of {} calls into a list: peak memory {:.1f} MiB\n", list->calls.size(), PeakRssMib());

  sqlite3_close(raw);
  // The store is closed before its folder is deleted.
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
