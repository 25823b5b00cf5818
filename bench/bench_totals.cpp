// The kept totals over a store of many calls spread over a year: each totals
// answer and the calls page with its count (no search) read from the totals,
// beside the same answer summed over the calls (the store's reference path),
// as a speed-up; the cost of inserting calls with the totals beside the bare
// inserts through the sqlite3 C API; the bytes per call of the store file with
// and without the totals; the totals per department and those narrowed to one
// department, likewise. Usage: bench_totals [calls] [insert calls]
// (defaults 1000000 and 200000).

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "departments/departments.h"
#include "store/store.h"
#include "store_floor.h"
#include "util/time.h"

namespace {

using bench::Clock;
using bench::Millis;

constexpr int64_t kYear = 365LL * 86400;  // seconds

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_totals: {}\n", what);
  std::exit(1);
}

// `count` calls spread at random over `seconds` from `start`, in the order of
// their start, as the import passes store them, with unique ids from `first`
// on: 60 extensions, three directions, four trunks, four statuses.
std::vector<Call> MakeCalls(int64_t count, TimePoint start, int64_t seconds, int64_t first) {
  std::mt19937_64 rng(static_cast<uint64_t>(first) + 1);
  const char* directions[] = {"out", "out", "out", "in", "in", "internal"};
  const char* statuses[] = {"ANSWERED", "ANSWERED", "ANSWERED", "NO ANSWER", "BUSY", "FAILED"};
  const char* trunks[] = {"T1", "T2", "T3", "T4"};
  std::vector<int64_t> offsets(count);
  const auto spread = static_cast<uint64_t>(std::max<int64_t>(seconds, 1));
  for (auto& offset : offsets) offset = static_cast<int64_t>(rng() % spread);
  std::sort(offsets.begin(), offsets.end());
  std::vector<Call> calls(count);
  for (int64_t i = 0; i < count; ++i) {
    Call& c = calls[i];
    c.UniqueID = fmt::format("1735689600.{}", first + i);
    c.Direction = *ParseDirection(directions[rng() % 6]);
    c.Ext = std::to_string(100 + rng() % 60);
    std::string outside = fmt::format("09{:08}", rng() % 100000000);
    c.Src = c.Direction == CallDirection::kIn ? outside : c.Ext;
    c.Dst = c.Direction == CallDirection::kIn ? c.Ext : outside;
    c.Start = start + std::chrono::seconds(offsets[i]);
    c.Status = statuses[rng() % 6];
    c.Duration = static_cast<int64_t>(rng() % 600);
    c.BillSec = c.Status == std::string("ANSWERED") ? c.Duration / 2 : 0;
    if (c.Direction == CallDirection::kOut && c.Status == std::string("ANSWERED")) {
      c.Cost = static_cast<double>(rng() % 10000) / 10000;
      c.DstName = "Mobil O2";
      c.Operator = "O2";
    }
    if (c.Direction != CallDirection::kInternal) c.Trunk = trunks[rng() % 4];
  }
  return calls;
}

// The store's inserts, in batches of 50,000 as the import passes make them.
void StoreInsert(Store& store, const std::vector<Call>& calls) {
  for (size_t begin = 0; begin < calls.size(); begin += 50000) {
    auto batch = store.Begin();
    if (!batch) Die("begin");
    for (size_t i = begin; i < std::min(calls.size(), begin + 50000); ++i) {
      auto inserted = store.InsertCall(calls[i]);
      if (!inserted || !*inserted) Die("insert");
    }
    if (!batch->Commit()) Die("commit");
  }
}

// The floor of the inserts: a store file without the totals table and its
// triggers (the same table of calls, its indexes and its write-ahead log),
// with the store's INSERT statement bound through the sqlite3 C API, in the
// same batches.
void RawInsert(const std::string& path, const std::vector<Call>& calls) {
  auto floor = OpenFloorStore(path);
  if (!floor) Die(floor.error().message);
  sqlite3* db = (*floor)->db;
  sqlite3_stmt* s = (*floor)->insert;
  auto text = [s](int index, std::string_view value) {
    sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  };
  for (size_t begin = 0; begin < calls.size(); begin += 50000) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = begin; i < std::min(calls.size(), begin + 50000); ++i) {
      const Call& c = calls[i];
      std::string start = FormatUtcStamp(c.Start);
      text(1, c.UniqueID);
      text(2, c.Ext);
      text(3, c.Src);
      text(4, c.Dst);
      text(5, DirectionText(c.Direction));
      text(6, start);
      sqlite3_bind_int64(s, 7, c.Duration);
      sqlite3_bind_int64(s, 8, c.BillSec);
      text(9, c.Status);
      sqlite3_bind_double(s, 10, c.Cost);
      text(11, c.DstName);
      text(12, c.Operator);
      text(13, c.Trunk);
      if (sqlite3_step(s) != SQLITE_DONE) Die(sqlite3_errmsg(db));
      sqlite3_reset(s);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  }
}

// Best of `rounds` runs of each, alternating, so that both see the same
// machine load: the totals, then the reference path over the calls.
void Compare(const char* name, int rounds, Store& store, const std::function<void()>& read) {
  bench::Speedup(
      name, rounds, [&](bool use) { store.SetUseTotals(use); }, read, "over the calls");
}

int64_t PageBytes(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  int64_t bytes = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    bytes = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = argc > 1 ? std::atoll(argv[1]) : 1000000;
  int64_t insert_count = argc > 2 ? std::atoll(argv[2]) : 200000;
  if (count <= 0 || insert_count <= 0) Die("usage: bench_totals [calls] [insert calls]");
  std::string dir = (std::filesystem::temp_directory_path() / "kalvion-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  TimePoint year_start = ParseRFC3339("2025-01-01T00:00:00+01:00").value();

  // Inserts: the store with its totals and the bare inserts, each into a
  // fresh file, alternating, best of three (not BestOf: the files go between
  // rounds, untimed); the calls as dense as those of a
  // PBX with ten million calls a year.
  {
    std::vector<Call> calls = MakeCalls(insert_count, year_start, kYear * insert_count / 10000000, 0);
    bench::Best best;
    for (int round = 0; round < 3; ++round) {
      std::string store_path = fmt::format("{}/store{}.db", dir, round),
                  raw_path = fmt::format("{}/raw{}.db", dir, round);
      auto t0 = Clock::now();
      {
        auto opened = OpenStore(store_path);
        if (!opened) Die(opened.error().message);
        StoreInsert(**opened, calls);
      }
      auto t1 = Clock::now();
      RawInsert(raw_path, calls);
      auto t2 = Clock::now();
      best.ours = std::min(best.ours, t1 - t0);
      best.floor = std::min(best.floor, t2 - t1);
      // Each round into fresh files, the old ones out of the page cache.
      for (const std::string& path : {store_path, raw_path}) {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
      }
    }
    fmt::print("insert {} calls with totals {:10.1f} ms   bare inserts {:10.1f} ms   ratio {:.2f}\n", insert_count,
               Millis(best.ours), Millis(best.floor), Millis(best.ours) / Millis(best.floor));
  }

  std::string path = dir + "/kalvion.db";
  auto opened = OpenStore(path);
  if (!opened) Die(opened.error().message);
  Store& store = **opened;
  auto fill_start = Clock::now();
  for (int64_t done = 0; done < count;) {  // in parts, so that 10,000,000 calls fit in memory
    int64_t part = std::min<int64_t>(count - done, 1000000);
    TimePoint part_start = year_start + std::chrono::seconds(kYear * done / count);
    std::vector<Call> calls = MakeCalls(part, part_start, kYear * part / count, done);
    StoreInsert(store, calls);
    done += part;
  }
  fmt::print("{} calls stored in {:.1f} s\n", count, Millis(Clock::now() - fill_start) / 1000);

  int64_t file = static_cast<int64_t>(std::filesystem::file_size(path));
  int64_t totals = PageBytes(path, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'call_totals'");
  int64_t rows = PageBytes(path, "SELECT COUNT(*) FROM call_totals");
  fmt::print("store file {:.1f} bytes per call; without the totals {:.1f}; the totals {:.1f} ({} rows)\n",
             static_cast<double>(file) / count, static_cast<double>(file - totals) / count,
             static_cast<double>(totals) / count, rows);

  TimePoint year_end = ParseRFC3339("2026-01-01T00:00:00+01:00").value();
  CallFilter all{.From = year_start, .To = year_end};
  CallFilter month{.From = ParseRFC3339("2025-06-01T00:00:00+02:00").value(),
                   .To = ParseRFC3339("2025-07-01T00:00:00+02:00").value()};
  auto check = [](auto result) {
    if (!result) Die(result.error().message);
  };
  Compare("Summary over all", 3, store, [&] { check(store.Summary(all)); });
  Compare("SummaryByTrunk over all", 3, store, [&] { check(store.SummaryByTrunk(all)); });
  Compare("SummaryByDay over all", 3, store, [&] { check(store.SummaryByDay(all)); });
  Compare("Summary of one month", 3, store, [&] { check(store.Summary(month)); });
  Compare("calls page and count, all", 3, store, [&] { check(store.QueryCalls(all)); });
  CallFilter ext = all;
  ext.Ext = "123";
  ext.Direction = "out";
  Compare("calls page and count, ext out", 3, store, [&] { check(store.QueryCalls(ext)); });

  // Departments over the 60 extensions, 100-159: ranges, single items and
  // extensions of none.
  auto departments = ParseDepartments("Obchod;100-119\nSklad;120-129,130\nVedenie;131-139,0140\nServis;141-149\n");
  if (!departments) Die(departments.error().message);
  Compare("departments over all", 3, store, [&] {
    auto per_ext = store.Summary(all);
    check(per_ext);
    SummarizeByDepartment(*per_ext, {}, *departments);
  });
  for (std::string_view name : {std::string_view("Sklad"), kNoDepartment}) {
    CallFilter dept = all;
    dept.Dept = departments->Members(name);
    Compare(fmt::format("Summary over all, dept {}", name).c_str(), 3, store, [&] { check(store.Summary(dept)); });
    Compare(fmt::format("calls page and count, dept {}", name).c_str(), 3, store,
            [&] { check(store.QueryCalls(dept)); });
  }

  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
