// Re-pricing and the unpriced report over a store of many calls spread over a
// year, each beside its floor measured in the same run:
//   - re-pricing every answered outgoing call (each price changes, so each is
//     written) against the same UPDATEs run in one transaction from one
//     prepared statement on an identical copy of the file;
//   - the unpriced report (query and grouping) against its SQL run straight
//     through the sqlite3 C API.
// Usage: bench_pricing [calls] [batch] [rest ms] (defaults: 1000000 and
// those of RepriceOptions). Target ratios: re-pricing at most 2, the report
// at most 1.5.

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "core/config.h"
#include "main/config_file.h"
#include "main/reprice_period.h"
#include "rating/rating.h"
#include "rating/unpriced.h"
#include "store/store.h"
#include "util/time.h"

namespace {

using bench::Clock;

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_pricing: {}\n", what);
  std::exit(1);
}

// Half the calls answered outgoing; of those one in twenty to a number the
// pricelist does not cover (a short service number).
void Fill(Store& store, int64_t count, TimePoint year_start) {
  std::mt19937_64 rng(7);
  const char* trunks[] = {"T1", "T2", "T3", "T4"};
  std::vector<int64_t> offsets(count);
  for (auto& offset : offsets) offset = static_cast<int64_t>(rng() % (365LL * 86400));
  std::sort(offsets.begin(), offsets.end());
  auto batch = store.Begin();
  if (!batch) Die("begin");
  for (int64_t i = 0; i < count; ++i) {
    Call c;
    c.UniqueID = fmt::format("bench:{}", i);
    bool out = rng() % 2 == 0;
    c.Direction = out ? CallDirection::kOut : (rng() % 2 ? CallDirection::kIn : CallDirection::kInternal);
    c.Ext = std::to_string(100 + rng() % 60);
    c.Src = c.Ext;
    bool unknown = rng() % 20 == 0;
    c.Dst = unknown ? fmt::format("1{:03}", rng() % 1000) : fmt::format("09{:02}{:06}", rng() % 60, rng() % 1000000);
    c.Start = year_start + std::chrono::seconds(offsets[i]);
    c.Status = rng() % 4 ? "ANSWERED" : "NO ANSWER";
    c.Duration = static_cast<int64_t>(rng() % 600) + 1;
    c.BillSec = c.Status == "ANSWERED" ? c.Duration : 0;
    if (out && c.Status == "ANSWERED") {
      c.Cost = unknown ? 0 : 9.9999;  // stale: every priced call changes
      c.DstName = unknown ? "Neznáma destinácia" : "Mobil";
    }
    if (c.Direction != CallDirection::kInternal) c.Trunk = trunks[rng() % 4];
    if (!store.InsertCall(c)) Die("insert");
  }
  if (!batch->Commit()) Die("commit");
}

sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) Die("open " + path);
  return db;
}

struct NewPrice {
  int64_t id;
  double cost;
  std::string name, op;
};

// The floor of re-pricing: `prices` written by one prepared UPDATE in one
// transaction.
void FloorUpdates(sqlite3* db, const std::vector<NewPrice>& prices) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  if (sqlite3_prepare_v2(db, "UPDATE calls SET cost = ?, dst_name = ?, operator = ? WHERE id = ?", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    Die(sqlite3_errmsg(db));
  }
  for (const NewPrice& p : prices) {
    sqlite3_bind_double(stmt, 1, p.cost);
    sqlite3_bind_text(stmt, 2, p.name.c_str(), static_cast<int>(p.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, p.op.c_str(), static_cast<int>(p.op.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 4, p.id);
    if (sqlite3_step(stmt) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
}

const char* kUnpricedSql =
    "SELECT dst, COUNT(*), COALESCE(SUM(billsec),0) FROM calls WHERE start_time >= ? AND start_time < ? "
    "AND direction = 'out' AND status = 'ANSWERED' AND billsec > 0 "
    "AND (dst_name = ? OR (dst_name = '' AND cost = 0)) GROUP BY dst";

int64_t FloorUnpriced(sqlite3* db, const std::string& from, const std::string& to) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kUnpricedSql, -1, &stmt, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  sqlite3_bind_text(stmt, 1, from.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, to.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, "Neznáma destinácia", -1, SQLITE_STATIC);
  int64_t sink = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    sqlite3_column_text(stmt, 0);
    sink += sqlite3_column_bytes(stmt, 0) + sqlite3_column_int64(stmt, 1) + sqlite3_column_int64(stmt, 2);
  }
  sqlite3_finalize(stmt);
  return sink;
}

void Report(const char* name, const bench::Best& best) { bench::PrintRatio(name, best, {.name_width = 34}); }

}  // namespace

int main(int argc, char** argv) {
  int64_t count = argc > 1 ? std::atoll(argv[1]) : 1000000;
  if (count <= 0) Die("usage: bench_pricing [calls]");
  std::string dir = (std::filesystem::temp_directory_path() / "kalvion-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  std::string path = dir + "/kalvion.db", copy = dir + "/floor.db";
  TimePoint year_start = ParseRFC3339("2025-01-01T00:00:00Z").value();
  TimePoint year_end = ParseRFC3339("2026-01-01T00:00:00Z").value();

  auto opened = OpenStore(path);
  if (!opened) Die(opened.error().message);
  Store& store = **opened;
  auto fill_start = Clock::now();
  Fill(store, count, year_start);
  fmt::print("{} calls stored in {:.1f} s\n", count, std::chrono::duration<double>(Clock::now() - fill_start).count());

  // The unpriced report first, best of five, alternating with its floor.
  sqlite3* raw = OpenRaw(path);
  auto compare_unpriced = [&](const char* name, TimePoint from, TimePoint to) {
    size_t groups = 0;
    auto best = bench::BestOf(
        5,
        [&] {
          auto numbers = store.UnpricedNumbers(CallFilter{.From = from, .To = to}, kUnknownDestination);
          if (!numbers) Die(numbers.error().message);
          std::vector<NumberCount> counts;
          counts.reserve(numbers->size());
          for (const NumberTotals& n : *numbers) counts.push_back({n.Dst, n.Calls, n.BillSec});
          groups = GroupUnpriced(counts).size();
        },
        [&] { FloorUnpriced(raw, FormatUtcStamp(from), FormatUtcStamp(to)); });
    Report(name, best);
    fmt::print("  {} groups\n", groups);
  };
  compare_unpriced("unpriced report, the year", year_start, year_end);
  compare_unpriced("unpriced report, one month", ParseRFC3339("2025-06-01T00:00:00Z").value(),
                   ParseRFC3339("2025-07-01T00:00:00Z").value());
  sqlite3_close(raw);

  // Re-pricing: the run on the store, the floor on a copy made before it
  // (the log moved into the file first, so that the file alone is whole).
  sqlite3* checkpoint = OpenRaw(path);
  if (sqlite3_exec(checkpoint, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Die(sqlite3_errmsg(checkpoint));
  }
  sqlite3_close(checkpoint);
  std::filesystem::copy_file(path, copy);
  Config cfg = defaultConfig();
  auto def = std::make_shared<const Rater>("bench", std::vector<Rule>{{.Prefix = "09",
                                                                       .Name = "Mobil nový",
                                                                       .Operator = "Op",
                                                                       .PricePerMin = 0.06,
                                                                       .SetupFee = 0,
                                                                       .FirstInterval = 60,
                                                                       .NextInterval = 1}});
  auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, def);
  if (!rating) Die(rating.error().message);
  StoreCalls year(store, year_start, year_end);
  auto t0 = Clock::now();
  RepriceOptions options;
  if (argc > 2) options.batch = std::atoll(argv[2]);
  if (argc > 3) options.rest = std::chrono::milliseconds(std::atoll(argv[3]));
  fmt::print("batches of {} calls, {} ms rest after each\n", options.batch, options.rest.count());
  RepriceOutcome outcome = RepriceCalls(year, *rating, options);
  auto ours = Clock::now() - t0;
  if (outcome.error) Die(outcome.error->message);
  int64_t changed = 0;
  for (const auto& t : outcome.trunks) changed += t.changed;

  // The prices it wrote, read back, are what the floor writes.
  std::vector<NewPrice> prices;
  sqlite3* done = OpenRaw(path);
  sqlite3* before = OpenRaw(copy);
  {
    sqlite3_stmt* now = nullptr;
    sqlite3_stmt* old = nullptr;
    const char* sql = "SELECT id, cost, dst_name, operator FROM calls ORDER BY id";
    sqlite3_prepare_v2(done, sql, -1, &now, nullptr);
    sqlite3_prepare_v2(before, sql, -1, &old, nullptr);
    while (sqlite3_step(now) == SQLITE_ROW && sqlite3_step(old) == SQLITE_ROW) {
      auto text = [](sqlite3_stmt* s, int col) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        return std::string(t ? t : "");
      };
      NewPrice p{sqlite3_column_int64(now, 0), sqlite3_column_double(now, 1), text(now, 2), text(now, 3)};
      if (p.cost != sqlite3_column_double(old, 1) || p.name != text(old, 2) || p.op != text(old, 3)) {
        prices.push_back(std::move(p));
      }
    }
    sqlite3_finalize(now);
    sqlite3_finalize(old);
  }
  sqlite3_close(done);
  auto t1 = Clock::now();
  FloorUpdates(before, prices);
  auto floor = Clock::now() - t1;
  sqlite3_close(before);
  fmt::print("re-priced {} calls with a changed price, {} rows written\n", changed, prices.size());
  Report("re-pricing the year", {ours, floor});

  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
