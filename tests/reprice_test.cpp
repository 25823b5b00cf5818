// Re-pricing a period: the run over a fake and over a real store, the
// command line of the mode, and the program end to end.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "core/config.h"
#include "main/config_file.h"
#include "main/flags.h"
#include "main/reprice_period.h"
#include "rating/rating.h"
#include "run_program.h"
#include "store/store.h"
#include "store/store_impl.h"
#include "test_support.h"
#include "util/file.h"
#include "util/time.h"

namespace {

// A trunk's outcome with its totals in units of 0.0001.
TrunkRepricing Trunk(std::string trunk, int64_t calls, int64_t changed, int64_t old_units, int64_t new_units) {
  // Builds the expected outcome of one trunk: calls seen, calls changed, and the old and new
  // totals, so 600 here reads as 0.0600 in the report.
  return {std::move(trunk), calls, changed, Money::FromUnits(old_units), Money::FromUnits(new_units)};
}

using namespace std::chrono_literals;

// The SQL copy of the rule of which calls get a price, which re-pricing and
// the unpriced report read with, picks the calls that GetsPrice picks.
TEST(PricedCalls, TheStoresSqlHoldsTheRatingsRule) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  SqliteDb owned(db);
  ASSERT_TRUE(Exec(db, "CREATE TABLE calls (direction TEXT, status TEXT)").has_value());
  // Six directions by seven statuses, 42 pairs, with case and trailing-space variants and empty
  // text, so any gap between the SQL condition and GetsPrice in matching text shows up as a
  // failing pair.
  const char* directions[] = {"out", "in", "internal", "OUT", "out ", ""};
  const char* statuses[] = {"ANSWERED", "answered", "NO ANSWER", "BUSY", "FAILED", "ANSWERED ", ""};
  for (const char* direction : directions) {
    for (const char* status : statuses) {
      SCOPED_TRACE(std::string(direction) + "|" + status);
      // The table is emptied for each pair, so the count below is 0 or 1 and compares directly
      // with GetsPrice.
      ASSERT_TRUE(Exec(db, "DELETE FROM calls").has_value());
      sqlite3_stmt* raw = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO calls VALUES (?, ?)", -1, &raw, nullptr), SQLITE_OK);
      SqliteStmt insert(raw);
      // The texts are string literals that outlive the statement, so SQLITE_STATIC lets SQLite use
      // them without a copy.
      sqlite3_bind_text(raw, 1, direction, -1, SQLITE_STATIC);
      sqlite3_bind_text(raw, 2, status, -1, SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE);
      Call call;
      call.Direction = ParseDirection(direction).value_or(CallDirection::kIn);  // no other text is "out"
      call.Status = status;
      // kPricedCalls is appended after WHERE as a bare condition over the two columns the table
      // has.
      EXPECT_EQ(QueryInt(db, (std::string("SELECT COUNT(*) FROM calls WHERE ") + kPricedCalls).c_str()),
                GetsPrice(call) ? 1 : 0);
    }
  }
}

// A store in memory: calls handed out in batches from the cursor on, changes
// kept only from batches that were written; batch number `fail_at` (from 1)
// fails before anything of it is kept.
class FakeCalls : public RepriceSource {
 public:
  std::vector<StoredPrice> calls;  // in cursor order: by id
  std::vector<bool> writes;        // the `write` of every batch asked for
  // Zero fails no batch, since batch numbers start at 1.
  int fail_at = 0;

  // Takes up to `limit` calls after cursor.id and hands a copy of each to `reprice`, then either
  // fails (when this is batch `fail_at`) or, if `write` is set, copies the batch back over the
  // stored calls, and advances the cursor to its last id. The count is 0 once the calls run out,
  // which ends a run: five calls in batches of 2 record four batches.
  Result<int64_t> Batch(RepriceCursor& cursor, int64_t limit, bool write,
                        const std::function<bool(StoredPrice&)>& reprice) override {
    writes.push_back(write);
    // A linear search for the first id above the cursor, which relies on `calls` being sorted by
    // id.
    auto first = std::find_if(calls.begin(), calls.end(), [&](const StoredPrice& c) { return c.ID > cursor.id; });
    // Clamps to the calls that are left: one call past the cursor with a limit of 2 gives a batch
    // of one.
    auto last = first + std::min<int64_t>(limit, calls.end() - first);
    std::vector<StoredPrice> batch(first, last);
    for (StoredPrice& c : batch) reprice(c);
    // writes.size() is the number of this batch counted from 1, because of the push above; failing
    // here leaves both the stored calls and the cursor as they were.
    if (static_cast<int>(writes.size()) == fail_at) return Fail("database is locked", SQLITE_BUSY);
    if (write) std::copy(batch.begin(), batch.end(), first);
    // An empty batch leaves the cursor where it is.
    if (!batch.empty()) cursor.id = batch.back().ID;
    return static_cast<int64_t>(batch.size());
  }
};

// The price fields of one stored call; the destination name and operator default to empty.
StoredPrice Stored(int64_t id, std::string dst, int64_t billsec, std::string trunk, double cost, std::string name = "",
                   std::string op = "") {
  return {.ID = id,
          .Dst = std::move(dst),
          .BillSec = billsec,
          .Trunk = std::move(trunk),
          .Cost = cost,
          .DstName = std::move(name),
          .Operator = std::move(op)};
}

// 09: 0.06 per minute in whole minutes; 02: 0.03 per started minute; a trunk
// T2 with an operator of its own.
TrunkRating NewPrices() {
  Config cfg = defaultConfig();
  // Trunks is optional, so it is emplaced before T2 is added to it.
  cfg.Trunks.emplace();
  (*cfg.Trunks)["T2"] = TrunkConfig{.Operator = "Op2", .Pricelist = ""};
  // Both rules charge in 60-second steps, so 61 s is billed as two minutes: 0.12 under 09.
  auto def = std::make_shared<const Rater>("novy", std::vector<Rule>{{.Prefix = "09",
                                                                      .Name = "Mobil nový",
                                                                      .Operator = "",
                                                                      .PricePerMin = 0.06,
                                                                      .SetupFee = 0,
                                                                      .FirstInterval = 60,
                                                                      .NextInterval = 60},
                                                                     {.Prefix = "02",
                                                                      .Name = "Bratislava",
                                                                      .Operator = "",
                                                                      .PricePerMin = 0.03,
                                                                      .SetupFee = 0,
                                                                      .FirstInterval = 60,
                                                                      .NextInterval = 60}});
  return *NewTrunkRating(cfg.Trunks, cfg.Pricelist, def);
}

TEST(Reprice, CountsAndWritesBatchByBatch) {
  TrunkRating rating = NewPrices();
  FakeCalls fake;
  // Call 1 is 61 s under 09, two minutes, 0.12; call 4 is 1 s, one minute, 0.06; calls 2 and 3
  // stay at 0.03 for 30 s under 02.
  fake.calls = {Stored(1, "0903123456", 61, "T1", 0.5, "Mobil"),                      // 0.12 now
                Stored(2, "0212345678", 30, "T2", 0.03, "Bratislava", "Op2"),         // unchanged
                Stored(3, "0212345678", 30, "T2", 0.03, "Bratislava", ""),            // operator only
                Stored(4, "0905000000", 1, "", 0, std::string(kUnknownDestination)),  // 0.06 now
                Stored(5, "0903123456", 120, "T1", 0.1234, "Mobil")};                 // 0.12 now
  auto want_after = fake.calls;
  // Call 3 gains only the operator of T2, and the counts below show that this alone does not make
  // a call count as changed.
  want_after[0].Cost = 0.12, want_after[0].DstName = "Mobil nový";
  want_after[2].Operator = "Op2";
  want_after[3].Cost = 0.06, want_after[3].DstName = "Mobil nový";
  want_after[4].Cost = 0.12, want_after[4].DstName = "Mobil nový";
  // Trunks come in name order with the empty one first: T1 held 0.5 + 0.1234 = 0.6234 and now
  // holds 0.12 + 0.12 = 0.24; T2 stays at 0.03 + 0.03 = 0.06.
  std::vector<TrunkRepricing> want = {Trunk("", 1, 1, 0, 600), Trunk("T1", 2, 2, 6234, 2400),
                                      Trunk("T2", 2, 0, 600, 600)};

  // A copy, so the dry run and the real run start from the same calls.
  FakeCalls dry = fake;
  RepriceOutcome tried = RepriceCalls(dry, rating, {.dry_run = true, .batch = 2, .rest = {}});
  EXPECT_FALSE(tried.error);
  EXPECT_EQ(tried.trunks, want);
  EXPECT_EQ(dry.writes, std::vector<bool>(4, false));  // three batches and the empty one
  // The dry run computed the new prices but stored none.
  EXPECT_EQ(dry.calls[0].Cost, 0.5);

  RepriceOutcome done = RepriceCalls(fake, rating, {.batch = 2, .rest = {}});
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.trunks, want);
  EXPECT_EQ(fake.writes, std::vector<bool>(4, true));
  for (size_t i = 0; i < fake.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fake.calls[i].Cost, want_after[i].Cost);
    EXPECT_EQ(fake.calls[i].DstName, want_after[i].DstName);
    EXPECT_EQ(fake.calls[i].Operator, want_after[i].Operator);
  }
  // The Spolu line adds the trunks: 1 + 2 + 2 calls, 1 + 2 + 0 changed, 0 + 0.6234 + 0.06 = 0.6834
  // and 0.06 + 0.24 + 0.06 = 0.36.
  EXPECT_EQ(repriceReport(done.trunks),
            "Linka                   Hovorov  Zmenenych    Povodne spolu       Nove spolu\n"
            "(bez linky)                   1          1           0.0000           0.0600\n"
            "T1                            2          2           0.6234           0.2400\n"
            "T2                            2          0           0.0600           0.0600\n"
            "Spolu                         5          3           0.6834           0.3600\n");
}

TEST(Reprice, StopsAtAFailedBatchCountingOnlyWhatWasStored) {
  TrunkRating rating = NewPrices();
  FakeCalls fake;
  fake.calls = {Stored(1, "0903123456", 61, "T1", 0.5), Stored(2, "0903123456", 61, "T1", 0.5),
                Stored(3, "0903123456", 61, "T1", 0.5)};
  // Batch 1 holds ids 1 and 2; batch 2, holding id 3, fails.
  fake.fail_at = 2;
  RepriceOutcome outcome = RepriceCalls(fake, rating, {.batch = 2, .rest = {}});
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message, "database is locked");
  // Only batch 1 counts: two calls at 0.5, 10000 units, now 2 × 0.12 = 0.24.
  EXPECT_EQ(outcome.trunks, (std::vector<TrunkRepricing>{Trunk("T1", 2, 2, 10000, 2400)}));
  EXPECT_EQ(fake.calls[1].Cost, 0.12);
  EXPECT_EQ(fake.calls[2].Cost, 0.5);
  // A second run completes it.
  fake.fail_at = 0;
  // The second run counts all three calls again; ids 1 and 2 already hold 0.12, so only id 3
  // changes, and 0.12 + 0.12 + 0.5 = 0.74 becomes 0.36.
  RepriceOutcome again = RepriceCalls(fake, rating, {.batch = 2, .rest = {}});
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.trunks, (std::vector<TrunkRepricing>{Trunk("T1", 3, 1, 7400, 3600)}));
}

// A real store in Bratislava time, with calls in and around March 2026.
class RepriceStore : public ::testing::Test {
 protected:
  // Opens a store in the temporary folder and inserts nine calls: three that the run reprices, one
  // in T2 that keeps its price, two just outside March, and three that kPricedCalls leaves out by
  // status or direction.
  void SetUp() override {
    auto store = OpenStore(path_);
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    auto call = [](std::string id, const char* start, std::string direction, std::string status, std::string dst,
                   int64_t billsec, std::string trunk, double cost, std::string name, std::string op = "") {
      Call c;
      c.UniqueID = std::move(id);
      c.Ext = "101";
      c.Src = "101";
      c.Dst = std::move(dst);
      c.Direction = *ParseDirection(direction);
      c.Start = *ParseRFC3339(start);
      c.Duration = billsec + 5;
      c.BillSec = billsec;
      c.Status = std::move(status);
      c.Cost = cost;
      c.DstName = std::move(name);
      c.Operator = std::move(op);
      c.Trunk = std::move(trunk);
      return c;
    };
    std::string unknown(kUnknownDestination);
    // first and last lie on the bounds of March in local time, +01:00 before and +02:00 after the
    // change to summer time; before lies one second earlier and after exactly at the end.
    calls_ = {
        call("first", "2026-03-01T00:00:00+01:00", "out", "ANSWERED", "0903123456", 61, "T1", 0.5, "Mobil"),
        call("last", "2026-03-31T23:59:59+02:00", "out", "ANSWERED", "0212345678", 30, "T2", 0.03, "Bratislava", "Op2"),
        call("unknown", "2026-03-15T12:00:00+01:00", "out", "ANSWERED", "+421905111222", 120, "", 0, unknown),
        call("idle", "2026-03-16T12:00:00+01:00", "out", "ANSWERED", "0903123456", 0, "T1", 0.2, "Mobil"),
        call("before", "2026-02-28T23:59:59+01:00", "out", "ANSWERED", "0903123456", 61, "T1", 0.5, "Mobil"),
        call("after", "2026-04-01T00:00:00+02:00", "out", "ANSWERED", "0903123456", 61, "T1", 0.5, "Mobil"),
        call("missed", "2026-03-10T12:00:00+01:00", "out", "NO ANSWER", "0903123456", 0, "T1", 0.4, "x"),
        call("incoming", "2026-03-10T13:00:00+01:00", "in", "ANSWERED", "101", 61, "T1", 0.7, "y"),
        call("internal", "2026-03-10T14:00:00+01:00", "internal", "ANSWERED", "0903", 61, "", 0.8, "z"),
    };
    // An ASSERT inside the loop ends SetUp at the first insert that fails.
    for (const Call& c : calls_) ASSERT_TRUE(store_->InsertCall(c));
  }

  // unique id -> (cost, destination name, operator) of every stored call.
  std::map<std::string, std::tuple<double, std::string, std::string>> Prices() {
    // From the epoch to 2030 with room for a thousand calls, which covers every call of the
    // fixture.
    CallFilter all{.From = TimePoint{}, .To = *ParseRFC3339("2030-01-01T00:00:00Z"), .Limit = 1000};
    auto page = store_->QueryCalls(all);
    EXPECT_TRUE(page) << page.error().message;
    std::map<std::string, std::tuple<double, std::string, std::string>> prices;
    for (const Call& c : page->calls) prices[c.UniqueID] = {c.Cost, c.DstName, c.Operator};
    return prices;
  }

  RepriceOutcome Run(bool dry_run) {
    // The period runs from local midnight of 1 March up to local midnight of 1 April, and the call
    // at 2026-04-01T00:00:00+02:00 falls outside it.
    StoreCalls march(*store_, *ParseLocalDate("2026-03-01"), *ParseLocalDate("2026-04-01"));
    return RepriceCalls(march, rating_, {.dry_run = dry_run, .batch = 2, .rest = {}});
  }

  // Declared first, so the zone is in place before the members below are built.
  ScopedTimeZone zone_{"Europe/Bratislava"};
  TempDir dir_;
  // Built from dir_, which is declared above and so already exists.
  std::string path_ = dir_.path() + "/kalvion.db";
  std::unique_ptr<Store> store_;
  std::vector<Call> calls_;
  TrunkRating rating_ = NewPrices();
  // unknown: 120 s, 0 before, 0.12 now; T1: first 0.5 → 0.12 and idle 0.2 → 0, so 7000 → 1200; T2:
  // last stays at 0.03.
  const std::vector<TrunkRepricing> want_ = {Trunk("", 1, 1, 0, 1200), Trunk("T1", 2, 2, 7000, 1200),
                                             Trunk("T2", 1, 0, 300, 300)};
};

TEST_F(RepriceStore, ChangesOnlyAnsweredOutgoingCallsOfThePeriod) {
  auto before = Prices();
  RepriceOutcome dry = Run(true);
  EXPECT_FALSE(dry.error);
  EXPECT_EQ(dry.trunks, want_);
  // The dry run left every stored price as it was.
  EXPECT_EQ(Prices(), before);

  RepriceOutcome done = Run(false);
  EXPECT_FALSE(done.error) << done.error->message;
  EXPECT_EQ(done.trunks, want_);
  auto after = Prices();
  auto want = before;
  want["first"] = {0.12, "Mobil nový", ""};
  // The 09 rule prices the +421905111222 number too: 120 s = 0.12.
  want["unknown"] = {0.12, "Mobil nový", ""};
  // A call with no billed seconds costs 0 and loses its destination name.
  want["idle"] = {0, "", ""};
  EXPECT_EQ(after, want);
  // Nothing left to change.
  RepriceOutcome again = Run(false);
  // Index 1 is T1 in name order; first and idle already hold their new prices.
  EXPECT_EQ(again.trunks[1].changed, 0);
  EXPECT_EQ(Prices(), want);
}

// The number the trunk dialled prices the call, not the one the person
// dialled with the outside-line prefix ("00…" would be international).
TEST_F(RepriceStore, PricesTheNumberTheTrunkDialled) {
  Call prefixed = calls_[0];
  prefixed.UniqueID = "prefixed";
  // The expected 0.12 under 09 shows that Dialled was priced, not the 00-prefixed Dst.
  prefixed.Dst = "00903123456";
  prefixed.Dialled = "0903123456";
  ASSERT_TRUE(store_->InsertCall(prefixed));
  ASSERT_FALSE(Run(false).error);
  EXPECT_EQ(Prices()["prefixed"], std::make_tuple(0.12, std::string("Mobil nový"), std::string()));
}

// Another connection holds the write lock, as the import of the running
// service does during a pass: a batch can only begin once it ends.
TEST_F(RepriceStore, WaitsForAnotherWriterWithTheBusyTimeout) {
  // Opens a second connection and takes the write lock with BEGIN IMMEDIATE, then returns a thread
  // that commits and closes after `how_long`; a jthread joins when destroyed, so leaving its scope
  // waits until the lock is released.
  auto hold_write = [this](std::chrono::milliseconds how_long) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; SELECT COUNT(*) FROM calls;", nullptr, nullptr, nullptr), SQLITE_OK);
    return std::jthread([db, how_long] {
      std::this_thread::sleep_for(how_long);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
  };
  auto before = Prices();
  {
    auto writer = hold_write(1500ms);
    RepriceOutcome refused = Run(false);  // no busy timeout: the first batch fails at once
    ASSERT_TRUE(refused.error);
    // The mask keeps the primary result code, so an extended busy code matches too.
    EXPECT_EQ(refused.error->code & 0xff, SQLITE_BUSY) << refused.error->message;
    EXPECT_TRUE(refused.trunks.empty());
  }
  // Checked after the inner block, whose writer thread has committed and joined by then.
  EXPECT_EQ(Prices(), before);  // the failed batch left nothing behind

  // 20 s is well beyond the 1.5 s for which the writer holds the lock.
  store_->SetBusyTimeout(20s);
  auto writer = hold_write(1500ms);
  auto started = std::chrono::steady_clock::now();
  RepriceOutcome done = Run(false);
  // At least 1 s passed, so the run waited for the writer rather than failing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(done.error) << done.error->message;
  EXPECT_EQ(done.trunks, want_);
}

TEST(RepriceFlags, NeedsBothDaysOfThePeriod) {
  // Both the `-name value` and the `--name=value` forms are accepted.
  FlagsOutcome ok = parseFlags({"-reprice", "-from", "2026-03-01", "--to=2026-03-31", "-dry-run"});
  ASSERT_EQ(ok.kind, FlagsOutcome::kRun) << ok.error;
  EXPECT_TRUE(ok.flags.reprice);
  EXPECT_TRUE(ok.flags.dry_run);
  EXPECT_EQ(ok.flags.from, "2026-03-01");
  EXPECT_EQ(ok.flags.to, "2026-03-31");
  // A lone -reprice, a missing -to, a month without its leading zero, 30 February and -to without
  // a value are all refused.
  const std::vector<std::string> bad[] = {{"-reprice"},
                                          {"-reprice", "-from", "2026-03-01"},
                                          {"-reprice", "-from=2026-3-01", "-to=2026-03-31"},
                                          {"-reprice", "-from=2026-02-30", "-to=2026-03-31"},
                                          {"-reprice", "-to"}};
  for (const auto& args : bad) EXPECT_EQ(parseFlags(args).kind, FlagsOutcome::kError) << args[1];
  // Without -reprice the days are not needed.
  EXPECT_EQ(parseFlags({"-from", "x"}).kind, FlagsOutcome::kRun);
}

TEST(RepriceProgram, PrintsTotalsAndKeepsStatuses) {
  ScopedTimeZone zone("UTC");
  TempDir dir;
  std::string pricelist = dir.path() + "/cennik.csv";
  // A header line, then one rule whose price uses a decimal comma: 0.06 per minute.
  ASSERT_TRUE(WriteFile(pricelist, "prefix;dest;op;min;fee;first;next\n09;Mobil;;0,06;0;60;60\n", 0644));
  Config cfg = defaultConfig();
  cfg.DataDir = dir.path() + "/data";
  cfg.Pricelist = pricelist;
  cfg.FreePBX.Host = "127.0.0.1";
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json", ConfigJson(cfg), 0644));
  const std::map<std::string, std::string> env = {{"TZ", "UTC"}};
  const std::vector<std::string> period = {"-reprice", "-from", "2026-03-01", "-to", "2026-03-31"};

  // Before the data folder exists the run fails with status 1 and does not create the folder.
  ProgramRun missing = RunKalvion(period, dir.path(), "", env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("neexistuje"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(cfg.DataDir));

  ASSERT_TRUE(MakeFolders(cfg.DataDir, 0755));
  {
    auto store = OpenStore(cfg.DataDir + "/kalvion.db");
    ASSERT_TRUE(store);
    Call c;
    c.UniqueID = "x";
    c.Dst = "0903123456";
    c.Direction = CallDirection::kOut;
    c.Status = "ANSWERED";
    // The last second of March in UTC, still inside the period.
    c.Start = *ParseRFC3339("2026-03-31T23:59:59Z");
    c.BillSec = 61;
    c.Duration = 65;
    c.Cost = 0.5;
    c.Trunk = "T1";
    c.Ext = c.Src = "201";
    c.Channel = "SIP/201-00000001";
    c.DstChannel = "SIP/T1-00000002";
    ASSERT_TRUE((*store)->InsertCall(c));
  }
  // 61 s under 09 is two minutes: 0.5 before, 0.12 now.
  const std::string report =
      "Linka                   Hovorov  Zmenenych    Povodne spolu       Nove spolu\n"
      "T1                            1          1           0.5000           0.1200\n"
      "Spolu                         1          1           0.5000           0.1200\n";
  auto dry_args = period;
  dry_args.push_back("-dry-run");
  ProgramRun dry = RunKalvion(dry_args, dir.path(), "", env);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, report);
  EXPECT_NE(dry.err.find("Skusobny beh"), std::string::npos) << dry.err;
  const std::string db = cfg.DataDir + "/kalvion.db";
  // The dry run wrote no conversations.
  EXPECT_TRUE(RunSql(db, "SELECT id FROM conversations").empty());
  ProgramRun run = RunKalvion(period, dir.path(), "", env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report);
  // The conversations of the period are priced anew, with their totals.
  EXPECT_EQ(RunSql(db, "SELECT key, cost FROM conversations"), std::vector<std::string>{"x|1200"});
  EXPECT_EQ(RunSql(db, "SELECT period, cost FROM conversation_totals WHERE span = 2"),
            std::vector<std::string>{"2026-03|1200"});
  // A second run finds the call already at 0.12 and changes nothing.
  ProgramRun again = RunKalvion(period, dir.path(), "", env);
  EXPECT_NE(again.out.find("T1                            1          0           0.1200           0.1200\n"),
            std::string::npos)
      << again.out;

  // Without -to the command line is malformed: status 2, against 1 for a failure during the run.
  EXPECT_EQ(RunKalvion({"-reprice", "-from", "2026-03-01"}, dir.path(), "", env).status, 2);
  // A price of x cannot be read, so the run fails with status 1.
  ASSERT_TRUE(WriteFile(pricelist, "09;Mobil;;x;0;60;60\n", 0644));
  ProgramRun bad = RunKalvion(period, dir.path(), "", env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Chyba cennika: cennik "), std::string::npos) << bad.err;
}

}  // namespace
