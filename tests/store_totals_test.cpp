// The kept totals: every answer read from them equals the same sums over the
// calls themselves, and every change of the calls keeps them equal to a fresh
// build from the calls.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "departments/departments.h"
#include "store/store.h"
#include "store/totals.h"
#include "test_support.h"

namespace {

TimePoint At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

constexpr const char* kAllTotals = "SELECT * FROM call_totals ORDER BY span, period, ext, direction, trunk, answered";

// The totals of the file at `path` as a fresh build from its calls makes them:
// a copy without the table, opened.
std::vector<std::string> RebuiltTotals(const std::string& path) {
  // A copy of what is committed, write-ahead log included.
  std::string copy = path + ".copy";
  std::filesystem::remove(copy);
  RunSql(path, "VACUUM INTO '" + copy + "'");
  RunSql(copy, "DROP TABLE call_totals");
  auto store = OpenStore(copy);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return RunSql(copy, kAllTotals);
}

// Calls over ten weeks around the changes of daylight-saving time of the
// zones below, with a few per second at month, day and hour edges.
std::vector<Call> RandomCalls(int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const char* exts[] = {"101", "102", "1010", "", "200"};
  const char* directions[] = {"out", "out", "in", "internal"};
  const char* statuses[] = {"ANSWERED", "ANSWERED", "NO ANSWER", "BUSY", "answered"};
  const char* trunks[] = {"T1", "T2", ""};
  TimePoint begin = At("2025-03-20T00:00:00Z");
  const char* edges[] = {"2025-03-31T23:59:59Z", "2025-04-01T00:00:00Z", "2025-04-05T13:30:00Z",
                         "2025-03-30T00:59:59Z", "2025-04-06T16:30:00Z", "2025-04-06T02:30:00Z"};
  std::vector<Call> calls;
  for (int i = 0; i < count; ++i) {
    Call c;
    c.UniqueID = fmt::format("u{}", i);
    c.Ext = exts[rng() % 5];
    c.Src = c.Ext;
    c.Dst = fmt::format("0903{:06}", rng() % 1000000);
    c.Direction = *ParseDirection(directions[rng() % 4]);
    c.Start = i % 10 == 0 ? At(edges[rng() % 6]) : begin + std::chrono::seconds(rng() % (70 * 86400));
    c.Status = statuses[rng() % 5];
    c.Duration = static_cast<int64_t>(rng() % 900);
    c.BillSec = c.Status == "ANSWERED" ? c.Duration / 2 : 0;
    c.Cost = c.BillSec ? static_cast<double>(rng() % 100000) / 10000 : 0;
    c.DstName = c.Cost > 0 ? "Mobil" : "";
    c.Trunk = trunks[rng() % 3];
    calls.push_back(std::move(c));
  }
  return calls;
}

// Every totals answer of `f`, from the kept totals and from the calls.
void ExpectSameAnswers(Store& store, const CallFilter& f, const std::string& what) {
  auto both = [&](auto read) {
    store.SetUseTotals(true);
    auto kept = read();
    store.SetUseTotals(false);
    auto plain = read();
    store.SetUseTotals(true);
    ASSERT_TRUE(kept.has_value()) << what << ": " << kept.error().message;
    ASSERT_TRUE(plain.has_value()) << what << ": " << plain.error().message;
    EXPECT_EQ(*kept, *plain) << what;
  };
  both([&] { return store.Summary(f); });
  both([&] { return store.SummaryByTrunk(f); });
  both([&] { return store.SummaryByDay(f); });
  both([&]() -> Result<int64_t> {
    auto page = store.QueryCalls(f);
    if (!page) return std::unexpected(page.error());
    return page->total;
  });
  both([&] { return store.CountCalls(f); });
}

// The lists of extensions and trunks, from the totals, equal those of the
// calls.
void ExpectSameLists(Store& store, const std::string& path) {
  EXPECT_EQ(store.Extensions(), RunSql(path, "SELECT DISTINCT ext FROM calls WHERE ext<>'' ORDER BY ext"));
  EXPECT_EQ(store.Trunks(),
            RunSql(path, "SELECT DISTINCT trunk FROM calls WHERE trunk IS NOT NULL AND trunk<>'' ORDER BY trunk"));
}

class TotalsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(path_);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store_ = std::move(*store);
  }

  void Insert(const std::vector<Call>& calls) {
    auto batch = store_->Begin();
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    for (const Call& c : calls) ASSERT_TRUE(store_->InsertCall(c).has_value());
    ASSERT_TRUE(batch->Commit().has_value());
  }

  TempDir dir_;
  std::string path_ = dir_.path() + "/kalvion.db";
  std::unique_ptr<Store> store_;
};

TEST_F(TotalsTest, AnswersEqualTheSumsOverTheCallsInManyZonesAndFilters) {
  Insert(RandomCalls(3000, 1));
  EXPECT_EQ(RunSql(path_, kAllTotals), RebuiltTotals(path_));
  ExpectSameLists(*store_, path_);

  std::mt19937_64 rng(2);
  const char* exts[] = {"", "", "101", "1010", "", "999"};
  const char* directions[] = {"", "", "out", "in", "internal"};
  const char* trunks[] = {"", "", "T1", "T2", "T9"};
  const char* zones[] = {"UTC", "Europe/Bratislava", "Asia/Kolkata", "Australia/Adelaide", "America/St_Johns"};
  const TimePoint begin = At("2025-03-15T00:00:00Z");
  for (const char* zone : zones) {
    ScopedTimeZone tz(zone);
    for (int i = 0; i < 60; ++i) {
      CallFilter f;
      // Local midnights (whole days, as the page asks), whole hours, or any
      // second; now and then an empty or reversed period.
      auto point = [&]() -> TimePoint {
        TimePoint t = begin + std::chrono::seconds(rng() % (80 * 86400));
        switch (rng() % 3) {
          case 0: return *ParseLocalDate(FormatLocal(t, "%Y-%m-%d"));
          case 1: return std::chrono::floor<std::chrono::hours>(t);
          default: return t + std::chrono::milliseconds(rng() % 1000);
        }
      };
      f.From = point();
      f.To = rng() % 8 == 0 ? f.From : point();
      if (f.To < f.From && rng() % 4 != 0) std::swap(f.From, f.To);
      f.Ext = exts[rng() % 6];
      f.Direction = directions[rng() % 5];
      f.Trunk = trunks[rng() % 5];
      if (rng() % 10 == 0) f.Search = "0903";
      std::string what =
          fmt::format("{} {} .. {} ext {:?} dir {:?} trunk {:?} search {:?}", zone, FormatRFC3339Local(f.From),
                      FormatRFC3339Local(f.To), f.Ext, f.Direction, f.Trunk, f.Search);
      ExpectSameAnswers(*store_, f, what);
      if (HasFailure()) return;
    }
  }
}

// A department's filter keeps exactly the calls that Departments puts in it,
// read from the totals as from the calls, over whole and cut periods.
TEST_F(TotalsTest, DepartmentFilterKeepsTheCallsOfItsExtensions) {
  const char* exts[] = {"101",
                        "0101",
                        "1001",
                        "200",
                        "0200",
                        "9",
                        "10",
                        "010",
                        "*97",
                        "0300",
                        "300",
                        "",
                        "abc",
                        "0000000",
                        "0",
                        "1-2",
                        "18446744073709551617"};
  std::vector<Call> calls = RandomCalls(2000, 5);
  for (size_t i = 0; i < calls.size(); ++i) calls[i].Ext = exts[i % std::size(exts)];
  Insert(calls);
  auto departments = ParseDepartments(
      "Obchod;100-103,200\nSklad;9-10,*97,0300,0-0\nVelke;18446744073709551616-18446744073709551620\nPrazdne;\n");
  ASSERT_TRUE(departments.has_value());
  struct Period {
    const char* from;
    const char* to;
  } periods[] = {{"2025-03-01T00:00:00Z", "2025-07-01T00:00:00Z"},
                 {"2025-03-31T22:10:00Z", "2025-04-06T16:30:00Z"},
                 {"2025-04-02T05:00:00Z", "2025-04-02T05:00:00Z"}};
  for (std::string_view name : {"Obchod", "Sklad", "Velke", "Prazdne", "Nikto", "Bez oddelenia"}) {
    for (const Period& p : periods) {
      for (const char* direction : {"", "out"}) {
        CallFilter f{.From = At(p.from), .To = At(p.to), .Direction = direction};
        f.Dept = departments->Members(name);
        std::string what = fmt::format("{} {} .. {} {}", name, p.from, p.to, direction);
        ExpectSameAnswers(*store_, f, what);
        int64_t expected = 0;
        for (const Call& c : calls) {
          expected += c.Start >= f.From && c.Start < f.To && (f.Direction.empty() || DirectionText(c) == f.Direction) &&
                      departments->DepartmentName(c.Ext) == name;
        }
        EXPECT_EQ(store_->CountCalls(f).value_or(-1), expected) << what;
        store_->SetUseTotals(false);
        EXPECT_EQ(store_->CountCalls(f).value_or(-1), expected) << what;
        store_->SetUseTotals(true);
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(TotalsTest, CostsSumExactlyToTheFourDecimalPrices) {
  std::vector<Call> calls = RandomCalls(3, 3);
  for (Call& c : calls) {
    c.Start = At("2025-04-10T10:00:00Z");
    c.Ext = "101";
    c.Status = "ANSWERED";
    c.BillSec = 60;
    c.Trunk = "T1";
  }
  calls[0].Cost = 0.1;
  calls[1].Cost = 0.2;
  calls[2].Cost = 0.0001;
  Insert(calls);
  auto totals = store_->Summary(CallFilter{.From = At("2025-04-01T00:00:00Z"), .To = At("2025-05-01T00:00:00Z")});
  ASSERT_TRUE(totals.has_value()) << totals.error().message;
  ASSERT_EQ(totals->size(), 1u);
  EXPECT_EQ((*totals)[0].Cost.Value(), 0.3001);  // not 0.1 + 0.2 + 0.0001 in binary
}

// A stored price becomes units of 0.0001 one way in C++ and in SQL, at the
// half-way cases and their neighbours above and below too.
TEST(PriceUnits, CppAndSqlRoundAlike) {
  std::vector<double> prices = {0, 0.1, 0.2, 0.3001, 2.5e-5, 0.12345, 1e15, -1e15, 9.3e18, -9.3e18, 1e300};
  for (double units : {0.5, 1.5, 2.5, 1234.5, 4503599627370495.5, 4503599627370497.0}) {
    for (double sign : {1.0, -1.0}) {
      double price = sign * units / 10000;
      prices.insert(prices.end(), {price, std::nextafter(price, 1e300), std::nextafter(price, -1e300)});
    }
  }
  prices.push_back(0.49999999999999994 / 10000);  // + 0.5 rounds to 1 in a double
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  SqliteDb owned(db);
  std::string sql = "SELECT " + kCostUnits + " FROM (SELECT ? AS cost)";
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  SqliteStmt stmt(raw);
  auto sql_units = [&](auto bind) {
    sqlite3_reset(raw);
    bind();
    EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW);
    return sqlite3_column_int64(raw, 0);
  };
  for (double price : prices) {
    EXPECT_EQ(Money::FromPrice(price).Units(), sql_units([&] { sqlite3_bind_double(raw, 1, price); }))
        << fmt::format("{:.17g}", price);
  }
  // What is not a number is 0 on both sides.
  EXPECT_EQ(Money::FromPrice(std::nan("")).Units(), 0);
  EXPECT_EQ(sql_units([&] { sqlite3_bind_null(raw, 1); }), 0);
  EXPECT_EQ(sql_units([&] { sqlite3_bind_text(raw, 1, "1,5", -1, SQLITE_STATIC); }), 0);
  EXPECT_EQ(Money::FromUnits(-12345).Format(), "-1.2345");
  EXPECT_EQ(Money::FromUnits(7).Format(), "0.0007");
}

TEST_F(TotalsTest, ImportRepricingAndOtherChangesKeepTotalsEqualToAFreshBuild) {
  std::vector<Call> calls = RandomCalls(800, 4);
  Insert(std::vector<Call>(calls.begin(), calls.begin() + 500));
  // A dropped batch leaves nothing; duplicates count once; a call outside a
  // batch is counted in its own transaction.
  {
    auto batch = store_->Begin();
    ASSERT_TRUE(batch.has_value());
    for (size_t i = 500; i < 600; ++i) ASSERT_TRUE(store_->InsertCall(calls[i]).has_value());
  }
  Insert(std::vector<Call>(calls.begin() + 400, calls.end()));
  ASSERT_EQ(store_->InsertCall(calls[0]), false);
  Call single = calls[1];
  single.UniqueID = "single";
  ASSERT_EQ(store_->InsertCall(single), true);
  // A read in the middle of a batch sees none of it, from the totals as from
  // the calls; after the commit it sees all.
  const CallFilter all{.From = At("2025-03-01T00:00:00Z"), .To = At("2025-07-01T00:00:00Z")};
  {
    auto batch = store_->Begin();
    ASSERT_TRUE(batch.has_value());
    Call mid = calls[2];
    mid.UniqueID = "mid";
    ASSERT_EQ(store_->InsertCall(mid), true);
    ExpectSameAnswers(*store_, all, "mid-batch");
    EXPECT_EQ(store_->CountCalls(all), 801);
    ASSERT_TRUE(batch->Commit().has_value());
  }
  EXPECT_EQ(store_->CountCalls(all), 802);
  EXPECT_EQ(RunSql(path_, "SELECT SUM(calls) FROM call_totals WHERE span = 2"), std::vector<std::string>{"802"});
  EXPECT_EQ(RunSql(path_, kAllTotals), RebuiltTotals(path_));

  // Re-pricing: every price doubled, then a dry run that changes nothing.
  for (bool write : {true, false}) {
    RepriceCursor cursor;
    int64_t read;
    do {
      auto batch = store_->RepriceBatch(At("2025-01-01T00:00:00Z"), At("2026-01-01T00:00:00Z"), cursor, 100, write,
                                        [](StoredPrice& call) {
                                          call.Cost = call.Cost * 2 + 0.00005;
                                          return true;
                                        });
      ASSERT_TRUE(batch.has_value()) << batch.error().message;
      read = *batch;
    } while (read > 0);
  }
  EXPECT_EQ(RunSql(path_, kAllTotals), RebuiltTotals(path_));

  // Changes made by hand: calls inserted (one ignored as stored already, one
  // without a start); a call moved to another day, extension and status; a
  // trunk cleared; a start cleared; a price alone; calls deleted.
  RunSql(path_,
         "INSERT OR IGNORE INTO calls (unique_id, ext, src, dst, direction, start_time, duration, billsec, status, "
         "cost, dst_name, operator, trunk) VALUES ('hand', '101', '101', '0903', 'out', '2025-04-30T23:59:59Z', 9, 5, "
         "'ANSWERED', 0.0123, 'Mobil', 'O2', NULL), ('u1', '102', '', '', 'in', '2025-04-01T00:00:00Z', 1, 1, "
         "'ANSWERED', 5, '', '', 'T1'), ('nostart', '7777', '7777', '0905', 'out', NULL, 9, 5, 'ANSWERED', "
         "0.5, 'Mobil', 'O2', 'T7')");
  RunSql(path_, "UPDATE calls SET start_time = '2025-05-30T12:00:00Z', ext = '777', status = 'BUSY' WHERE id = 3");
  RunSql(path_, "UPDATE calls SET trunk = NULL WHERE id % 7 = 0");
  RunSql(path_, "UPDATE calls SET start_time = NULL WHERE id = 4");
  RunSql(path_, "UPDATE calls SET cost = 1.2345 WHERE id = 10");
  RunSql(path_, "DELETE FROM calls WHERE id % 5 = 0");
  EXPECT_EQ(RunSql(path_, kAllTotals), RebuiltTotals(path_));
  EXPECT_EQ(RunSql(path_, "SELECT COUNT(*) FROM call_totals WHERE calls = 0"), std::vector<std::string>{"0"});
  ExpectSameLists(*store_, path_);
  ExpectSameAnswers(*store_, {.From = At("2025-03-01T00:00:00Z"), .To = At("2025-07-01T00:00:00Z")}, "by hand");
}

// Each kind of write another program can make, with SQLite's
// recursive_triggers off (its default) and on: the totals stay those of a
// fresh build and answer as the plain sums over the calls do.
TEST_F(TotalsTest, EveryKindOfOutsideWriteKeepsTheTotals) {
  constexpr const char* kColumns =
      "(unique_id, ext, src, dst, direction, start_time, duration, billsec, status, cost, dst_name, operator, trunk)";
  // `u2` and `u3` are stored; `new1` is not.
  const std::string stored2 =
      "('u2', '555', '555', '0905', 'out', '2025-04-02T10:00:00Z', 70, 60, 'ANSWERED', 0.75, 'Mobil', 'O2', 'T9')";
  const std::string fresh =
      "('new1', '556', '556', '0906', 'out', '2025-04-03T11:00:00Z', 80, 70, 'ANSWERED', 1.25, 'Mobil', 'O2', 'T1')";
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"insert", fmt::format("INSERT INTO calls {} VALUES {}", kColumns, fresh)},
      {"insert or ignore of a stored call", fmt::format("INSERT OR IGNORE INTO calls {} VALUES {}", kColumns, stored2)},
      {"update",
       "UPDATE calls SET ext = '557', cost = 2.5, start_time = '2025-05-01T00:00:00Z' WHERE unique_id = 'u2'"},
      {"update of the price", "UPDATE calls SET cost = cost + 0.0001 WHERE unique_id = 'u3'"},
      {"delete", "DELETE FROM calls WHERE unique_id IN ('u2', 'u3')"},
      {"replace by unique_id", fmt::format("REPLACE INTO calls {} VALUES {}", kColumns, stored2)},
      {"insert or replace by unique_id, two rows",
       fmt::format("INSERT OR REPLACE INTO calls {} VALUES {}, {}", kColumns, stored2, fresh)},
      {"replace by id and unique_id at once (two rows go)",
       "REPLACE INTO calls (id, unique_id, ext, src, dst, direction, start_time, duration, billsec, status, cost, "
       "dst_name, operator, trunk) SELECT id, 'u3', '558', '', '', 'in', '2025-04-04T00:00:00Z', 1, 1, 'ANSWERED', "
       "0.1, '', '', NULL FROM calls WHERE unique_id = 'u2'"},
      {"replace by id", "REPLACE INTO calls SELECT * FROM calls WHERE unique_id = 'u2'"},
      {"upsert", fmt::format("INSERT INTO calls {} VALUES {} ON CONFLICT(unique_id) DO UPDATE SET cost = 9, "
                             "ext = excluded.ext, billsec = excluded.billsec",
                             kColumns, stored2)},
      {"upsert that does nothing",
       fmt::format("INSERT INTO calls {} VALUES {} ON CONFLICT DO NOTHING", kColumns, stored2)},
      {"replace and then a plain insert",
       fmt::format("REPLACE INTO calls {0} VALUES {1}; INSERT OR IGNORE INTO calls {0} VALUES {1}; INSERT INTO "
                   "calls {0} VALUES {2}",
                   kColumns, stored2, fresh)},
  };
  const CallFilter all{.From = At("2025-03-01T00:00:00Z"), .To = At("2025-07-01T00:00:00Z")};
  for (const char* pragma : {"", "PRAGMA recursive_triggers = ON; "}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", pragma, c.name));
      TempDir dir;
      std::string path = dir.path() + "/kalvion.db";
      auto store = OpenStore(path);
      ASSERT_TRUE(store.has_value()) << store.error().message;
      {
        auto batch = (*store)->Begin();
        ASSERT_TRUE(batch.has_value());
        for (const Call& call : RandomCalls(50, 5)) ASSERT_TRUE((*store)->InsertCall(call).has_value());
        ASSERT_TRUE(batch->Commit().has_value());
      }
      RunSql(path, pragma + c.sql);
      EXPECT_EQ(RunSql(path, kAllTotals), RebuiltTotals(path));
      ExpectSameAnswers(**store, all, c.name);
    }
  }
}

TEST(TotalsOpen, OldStoreGetsTheTableAndTheIndexBuiltOnceWithLogLines) {
  TempDir dir;
  std::string path = dir.path() + "/kalvion.db";
  // A file of a version before the totals, its calls without a trunk column.
  MakeOldStoreFile(
      path,
      "('a', '101', '101', '0903', 'out', '2025-03-14T09:05:00Z', 65, 60, 'ANSWERED', 0.1, 'Mobil', 'O2'), "
      "('b', '101', '101', '0904', 'out', '2025-03-14T09:59:59Z', 30, 20, 'ANSWERED', 0.2, 'Mobil', 'O2'), "
      "('c', '102', '0905', '102', 'in', '2025-03-31T23:00:00Z', 10, 0, 'NO ANSWER', 0, '', '')");
  {
    LogCapture log;
    auto store = OpenStore(path);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_NE(lines[0].find("Zostavujem index hovorov podla klapky"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Index hovorov podla klapky zostaveny za "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Zostavujem index hovorov podla rozhovoru"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("Index hovorov podla rozhovoru zostaveny za "), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("Zostavujem index hovorov podla kanala"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("Index hovorov podla kanala zostaveny za "), std::string::npos) << lines[5];
    EXPECT_NE(lines[6].find("Zostavujem index hovorov podla cieloveho kanala"), std::string::npos) << lines[6];
    EXPECT_NE(lines[7].find("Index hovorov podla cieloveho kanala zostaveny za "), std::string::npos) << lines[7];
    EXPECT_NE(lines[8].find("Zostavujem sucty hovorov"), std::string::npos) << lines[8];
    EXPECT_NE(lines[9].find("Sucty hovorov zostavene: 10 riadkov za "), std::string::npos) << lines[9];
    ExpectSameAnswers(**store, {.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")}, "old");
  }
  const std::vector<std::string> built{
      "1|2025-03-14|101|out||1|2|80|3000", "1|2025-03-31|102|in||0|1|0|0",      "2|2025-03|101|out||1|2|80|3000",
      "2|2025-03|102|in||0|1|0|0",         "3|2025-03-14T09||out||1|2|80|3000", "3|2025-03-31T23||in||0|1|0|0",
      "4|2025-03-14||out||1|2|80|3000",    "4|2025-03-31||in||0|1|0|0",         "5|2025-03||in||0|1|0|0",
      "5|2025-03||out||1|2|80|3000"};
  EXPECT_EQ(RunSql(path, kAllTotals), built);
  // A page filtered by extension reads that extension's calls in order.
  auto plan = RunSql(path,
                     "EXPLAIN QUERY PLAN SELECT * FROM calls WHERE start_time >= '2025-01-01' AND start_time < "
                     "'2026-01-01' AND ext = '101' AND direction = 'out' ORDER BY start_time DESC, id DESC LIMIT 100");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan.back().find("idx_calls_ext_start"), std::string::npos) << plan.back();
  // Totals of an earlier layout, with days and months per extension only, are
  // built again.
  RunSql(path, "DELETE FROM call_totals WHERE span > 2");
  RunSql(path, "PRAGMA user_version = 0");
  {
    LogCapture log;
    EXPECT_TRUE(OpenStore(path).has_value());
    EXPECT_EQ(log.lines().size(), 2u);
  }
  EXPECT_EQ(RunSql(path, kAllTotals), built);
  // Built once: the next open logs nothing.
  LogCapture log;
  EXPECT_TRUE(OpenStore(path).has_value());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace

// A purge removes the calls and conversations before its cutoff, in batches,
// and leaves the kept totals as they were: the summaries of whole months and
// days before it answer as before. A purged call is never stored again (it
// would be counted twice), also after a reopen, and an earlier cutoff does
// not move the recorded one back. A dry run only counts.
TEST_F(TotalsTest, APurgeRemovesTheOldCallsAndKeepsTheirTotals) {
  ScopedTimeZone tz("Europe/Bratislava");
  std::vector<Call> calls = RandomCalls(600, 11);
  Insert(calls);
  auto conversation = [](std::vector<std::string> keys, const char* start) {
    Conversation c;
    c.key = keys.front();
    c.keys = std::move(keys);
    c.start = At(start);
    c.end = c.start + std::chrono::minutes(1);
    return c;
  };
  Conversation old_one = conversation({"k-old", "k-alias"}, "2025-03-25T10:00:00Z");
  Conversation new_one = conversation({"k-new"}, "2025-04-25T10:00:00Z");
  ASSERT_TRUE(store_->WriteConversations(std::vector{old_one, new_one}).has_value());
  const TimePoint cutoff = *ParseLocalDate("2025-04-01");
  const std::string before = FormatUtcStamp(cutoff);
  const CallFilter whole{.From = At("2025-03-01T00:00:00Z"), .To = At("2025-06-01T00:00:00Z")};
  const CallFilter march{.From = *ParseLocalDate("2025-03-01"), .To = cutoff};
  auto answers = [&](const CallFilter& f) {
    return std::tuple{store_->Summary(f).value(), store_->SummaryByTrunk(f).value(), store_->SummaryByDay(f).value(),
                      store_->CountCalls(f).value()};
  };
  const auto whole_before = answers(whole), march_before = answers(march);
  const std::vector<std::string> totals = RunSql(path_, kAllTotals);
  const int64_t old_calls =
      std::stoll(RunSql(path_, "SELECT COUNT(*) FROM calls WHERE start_time < '" + before + "'")[0]);
  ASSERT_GT(old_calls, 50);

  auto dry = store_->PurgeBefore(cutoff, true);
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_EQ(dry->calls, old_calls);
  EXPECT_EQ(dry->conversations, 1);
  EXPECT_EQ(store_->PurgedBefore(), TimePoint::min());

  auto purged = store_->PurgeBefore(cutoff, false, 7);
  ASSERT_TRUE(purged.has_value()) << purged.error().message;
  EXPECT_EQ(purged->calls, old_calls);
  EXPECT_EQ(purged->conversations, 1);
  EXPECT_EQ(RunSql(path_, "SELECT COUNT(*) FROM calls WHERE start_time < '" + before + "'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(RunSql(path_, "SELECT key FROM conversations UNION ALL SELECT key FROM conversation_keys"),
            std::vector<std::string>{"k-new"});
  EXPECT_EQ(RunSql(path_, kAllTotals), totals);
  EXPECT_EQ(answers(march), march_before);
  // The period's whole months and days come from the totals; the calls left
  // are those from the cutoff on.
  EXPECT_EQ(std::get<0>(answers(whole)), std::get<0>(whole_before));
  EXPECT_EQ(std::get<2>(answers(whole)), std::get<2>(whole_before));

  store_.reset();
  SetUp();
  EXPECT_EQ(store_->PurgedBefore(), cutoff);
  Insert(calls);  // the PBX's rows fetched again
  EXPECT_EQ(RunSql(path_, kAllTotals), totals);
  auto again = store_->PurgeBefore(cutoff - std::chrono::hours(24 * 30), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->calls, 0);
  EXPECT_EQ(store_->PurgedBefore(), cutoff);
}
