// The import pass and loop and the trunk-listing mode against a real MariaDB.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "importing/import.h"
#include "main/collector_factory.h"
#include "main/config_file.h"
#include "mariadb_server.h"
#include "rating/rating.h"
#include "run_program.h"
#include "store/store.h"
#include "test_support.h"
#include "util/file.h"
#include "util/time.h"

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A store in a temporary folder and a rating that prices every number.
struct LocalSide {
  // The open is checked with EXPECT rather than ASSERT because a fatal assertion cannot be used in
  // a constructor; the move below takes the store from the result.
  LocalSide() {
    auto opened = OpenStore(dir.path() + "/kalvion.db");
    EXPECT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    // One rule with an empty prefix at 0.06 per minute, no setup fee, and first and next intervals
    // of 1. Every test's calls are priced by this rule.
    auto def = std::make_shared<Rater>("test", std::vector<Rule>{{.Prefix = "",
                                                                  .Name = "Vsetko",
                                                                  .Operator = "",
                                                                  .PricePerMin = 0.06,
                                                                  .SetupFee = 0,
                                                                  .FirstInterval = 1,
                                                                  .NextInterval = 1}});
    // No trunk map is given, so the rating is built from the default config's pricelist with `def`
    // as its rater. The returned value is moved onto the heap.
    rating = std::make_unique<TrunkRating>(*NewTrunkRating(std::nullopt, defaultConfig().Pricelist, def));
  }
  // Returns the destination numbers (Dst), not ids, of every stored call, sorted so that
  // comparisons do not depend on the store's order. The filter ends ten years ahead and allows a
  // million rows, so every call a test writes comes back in one page. A failed query gives an
  // empty list.
  std::vector<std::string> StoredIds() {
    CallFilter all;
    all.To = std::chrono::system_clock::now() + hours(24 * 3650);
    all.Limit = 1000000;
    auto page = store->QueryCalls(all);
    std::vector<std::string> ids;
    if (page) {
      for (const Call& c : page->calls) ids.push_back(c.Dst);
    }
    std::ranges::sort(ids);
    return ids;
  }
  TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<TrunkRating> rating;
};

// Each test gets a fresh CDR database on the shared server and a collector built from that
// database's config. local_ is constructed before SetUp runs, so the store exists before the
// collector is made.
class ImportMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = CdrDatabase::OnSharedServer();
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    auto collector = NewCollector(db_->ConfigFor());
    ASSERT_TRUE(collector) << collector.error().message;
    collector_ = std::move(*collector);
  }
  std::unique_ptr<CdrDatabase> db_;
  std::unique_ptr<Collector> collector_;
  LocalSide local_;
};

// The first pass sets the import point to the latest calldate it saw, 10:30. The second pass shows
// that a row whose calldate lies 29 minutes before that point is still fetched when it is written
// late.
TEST_F(ImportMariaDb, ALongCallWrittenWhenItEndsIsImported) {
  ASSERT_TRUE(db_->Insert({
      {.calldate = "2026-03-02 10:00:00", .src = "101", .dst = "0901", .duration = 60, .billsec = 50, .uniqueid = "1"},
      {.calldate = "2026-03-02 10:30:00", .src = "101", .dst = "0902", .duration = 60, .billsec = 50, .uniqueid = "2"},
  }));
  ImportResult first =
      ImportCalls(*local_.store, *collector_, *local_.rating, FromWallClockText("2026-03-02 10:35:00"));
  ASSERT_FALSE(first.error) << first.error->message;
  EXPECT_EQ(first.stored, 2);
  std::string point = local_.store->GetState("last_import");
  // The offset is +01:00 because 2 March is winter time in the zone that integration_main sets.
  EXPECT_EQ(point, "2026-03-02T10:30:00+01:00");

  // Began at 10:01, ended at 11:01: the PBX writes it then.
  ASSERT_TRUE(db_->Insert({{.calldate = "2026-03-02 10:01:00",
                            .src = "101",
                            .dst = "0903",
                            .duration = 3600,
                            .billsec = 3590,
                            .uniqueid = "3"}}));
  ImportResult second =
      ImportCalls(*local_.store, *collector_, *local_.rating, FromWallClockText("2026-03-02 11:02:00"));
  ASSERT_FALSE(second.error) << second.error->message;
  EXPECT_EQ(second.stored, 1);
  // The point stays at 10:30: the late row's calldate, 10:01, is earlier, so it does not move the
  // point backwards.
  EXPECT_EQ(local_.store->GetState("last_import"), point);
  EXPECT_EQ(local_.StoredIds(), (std::vector<std::string>{"0901", "0902", "0903"}));
}

TEST_F(ImportMariaDb, CallsOfTheRepeatedAutumnHourAreImported) {
  // 25 October 2026: at 03:00 summer time the clocks go back to 02:00.
  local_.store->SetState("last_import", "2026-10-25T02:30:00+02:00");
  // 02:10 winter time, 40 minutes after the import point; its wall-clock time
  // lies below the point's.
  ASSERT_TRUE(db_->Insert({{.calldate = "2026-10-25 02:10:00",
                            .src = "101",
                            .dst = "0904",
                            .duration = 30,
                            .billsec = 20,
                            .uniqueid = "4"}}));
  // Now is 03:15 winter time, which is 02:15 UTC. The point 02:30+02:00 is 00:30 UTC and the row
  // at 02:10+01:00 is 01:10 UTC, so the row lies inside the window even though its text sorts
  // earlier.
  ImportResult got = ImportCalls(*local_.store, *collector_, *local_.rating, FromWallClockText("2026-10-25 03:15:00"));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.stored, 1);
  EXPECT_EQ(local_.StoredIds(), (std::vector<std::string>{"0904"}));
}

// Keeps each captured line without its first 20 characters and its last one. Every line is assumed
// to be at least 21 characters long.
std::vector<std::string> Messages(const LogCapture& log) {
  std::vector<std::string> messages;
  for (const std::string& line : log.lines()) messages.push_back(line.substr(20, line.size() - 21));
  return messages;
}

// Uses a private server so that suspending it does not affect the other tests. There are five
// expected messages although two rounds fail: the outage is reported by a single error line, and
// the recovery gets its own line before the next import count.
TEST(ImportLoopMariaDb, SurvivesTheServerStoppingAndStartingAgain) {
  auto own = OwnMariaDb::Start();
  ASSERT_TRUE(own) << own.error().message;
  auto db = CdrDatabase::Create((*own)->server());
  ASSERT_TRUE(db) << db.error().message;
  TimePoint now = std::chrono::system_clock::now();
  ASSERT_TRUE((*db)->Insert({{.calldate = WallClockText(now - hours(2)),
                              .src = "101",
                              .dst = "0905",
                              .duration = 30,
                              .billsec = 20,
                              .uniqueid = "5"}}));
  LocalSide local;
  StavPripojenia stav;
  Config cfg = (*db)->ConfigFor();
  // cfg is declared before loop, so the factory's reference to it stays valid for every call the
  // loop makes.
  ImportLoop loop(cfg.PollSec, stav, *local.store, *local.rating, [&cfg] { return NewCollector(cfg); });
  LogCapture log;

  loop.Round();
  EXPECT_TRUE(stav.Info().ok);
  ASSERT_TRUE((*own)->Suspend());
  // Two rounds run while the server is down. The message checks below show that the second failure
  // adds no log line.
  loop.Round();
  loop.Round();
  InfoPripojenia down = stav.Info();
  EXPECT_FALSE(down.ok);
  EXPECT_FALSE(down.chyba.empty());
  // The collector's name is still reported while the connection is down.
  EXPECT_EQ(down.kolektor, "FreePBX / Asterisk (MySQL)");

  ASSERT_TRUE((*own)->Resume());
  // After resuming, the row is written through a new raw session. The statement names the cdr
  // columns itself and sets disposition to ANSWERED.
  auto session = SqlSession::Open((*own)->server(), (*db)->name());
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(
      session->Exec(fmt::format("INSERT INTO cdr (calldate, src, dst, duration, billsec, disposition, uniqueid) "
                                "VALUES ('{}', '101', '0906', 30, 20, 'ANSWERED', '6')",
                                WallClockText(now - hours(1)))));
  loop.Round();
  EXPECT_TRUE(stav.Info().ok);
  // The row written before the outage, 0905, is not stored twice after the reconnect.
  EXPECT_EQ(local.StoredIds(), (std::vector<std::string>{"0905", "0906"}));

  std::vector<std::string> messages = Messages(log);
  ASSERT_EQ(messages.size(), 5u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "Kolektor: FreePBX / Asterisk (MySQL) - pripojene");
  EXPECT_EQ(messages[1], "Importovanych 1 novych hovorov");
  EXPECT_TRUE(messages[2].starts_with("Chyba pri importe CDR: ")) << messages[2];
  EXPECT_EQ(messages[3], "Spojenie s ustrednou obnovene");
  EXPECT_EQ(messages[4], "Importovanych 1 novych hovorov");
}

// Two failing rounds produce one message. The round after the resume logs only the connection
// line: the database holds no rows, so no import count is logged.
TEST(ImportLoopMariaDb, WaitsForAServerThatIsDownAtStart) {
  auto own = OwnMariaDb::Start();
  ASSERT_TRUE(own) << own.error().message;
  auto db = CdrDatabase::Create((*own)->server());
  ASSERT_TRUE(db) << db.error().message;
  Config cfg = (*db)->ConfigFor();
  // The poll interval appears in the failure message as "kazdych 5 s".
  cfg.PollSec = 5;
  ASSERT_TRUE((*own)->Suspend());
  LocalSide local;
  StavPripojenia stav;
  ImportLoop loop(cfg.PollSec, stav, *local.store, *local.rating, [&cfg] { return NewCollector(cfg); });
  LogCapture log;
  loop.Round();
  loop.Round();
  EXPECT_FALSE(stav.Info().ok);
  ASSERT_TRUE((*own)->Resume());
  loop.Round();
  EXPECT_TRUE(stav.Info().ok);
  std::vector<std::string> messages = Messages(log);
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(messages[0].starts_with("Ustredna nie je dostupna: pripojenie na FreePBX MySQL zlyhalo: "))
      << messages[0];
  EXPECT_TRUE(messages[0].ends_with(" (skusam dalej kazdych 5 s)")) << messages[0];
  EXPECT_EQ(messages[1], "Kolektor: FreePBX / Asterisk (MySQL) - pripojene");
}

// The trunk name is the channel text between the slash and the last dash:
// "PJSIP/my-provider-00000a1f" gives my-provider. A destination channel counts as outgoing and a
// source channel as incoming. The fourth row, 240 days old, falls outside the six-month window, so
// oldtrunk is not listed.
TEST_F(ImportMariaDb, ListTrunksModePrintsTheTrunksOfTheLastMonths) {
  TimePoint now = std::chrono::system_clock::now();
  ASSERT_TRUE(db_->Insert({
      {.calldate = WallClockText(now - hours(24 * 3)),
       .src = "101",
       .dst = "0903123456",
       .dstchannel = "PJSIP/my-provider-00000a1f",
       .uniqueid = "1"},
      {.calldate = WallClockText(now - hours(24 * 2)),
       .src = "101",
       .dst = "0903123457",
       .dstchannel = "PJSIP/my-provider-00000a20",
       .uniqueid = "2"},
      {.calldate = WallClockText(now - hours(24)),
       .src = "0244445555",
       .dst = "102",
       .channel = "SIP/optrunk-0000002a",
       .uniqueid = "3"},
      {.calldate = WallClockText(now - hours(24 * 30 * 8)),
       .src = "101",
       .dst = "0903123456",
       .dstchannel = "SIP/oldtrunk-01",
       .uniqueid = "4"},
  }));
  Config cfg = db_->ConfigFor();
  // Only optrunk is configured, which is why only its row is marked "(nastavena)" and why
  // my-provider still appears in the suggested "trunks" block.
  cfg.Trunks.emplace();
  (*cfg.Trunks)["optrunk"] = TrunkConfig{};
  TempDir run_dir;
  // The program reads config.json from run_dir, where RunKalvion runs it.
  ASSERT_TRUE(WriteFile(run_dir.path() + "/config.json", ConfigJson(cfg), 0600));

  ProgramRun run = RunKalvion({"-list-trunks"}, run_dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // The last-use column is the latest calldate of each trunk: two days ago for my-provider and one
  // day ago for optrunk, in dd.mm.yyyy form.
  EXPECT_EQ(run.out,
            fmt::format("Linky pouzite za poslednych 6 mesiacov:\n\n"
                        "  LINKA                 ODCHODZIE PRICHODZIE   NAPOSLEDY\n"
                        "  my-provider                   2          0   {}\n"
                        "  optrunk                       0          1   {}  (nastavena)\n"
                        "\nDo config.json doplnte oddiel \"trunks\", napr.:\n\n  \"trunks\": {{\n"
                        "    \"my-provider\": {{ \"operator\": \"\", \"pricelist\": \"\" }},\n"
                        "    \"optrunk\": {{ \"operator\": \"\", \"pricelist\": \"\" }}\n"
                        "  }}\n\nPrazdny \"pricelist\" znamena predvoleny cennik (pricelists/sk_vzor.csv).\n",
                        FormatLocal(now - hours(24 * 2), "%d.%m.%Y"), FormatLocal(now - hours(24), "%d.%m.%Y")));
  EXPECT_EQ(run.err, "");

  // With a zero-month window none of the rows count, and a different single-line message replaces
  // the table.
  run = RunKalvion({"-list-trunks", "-list-trunks-months", "0"}, run_dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Za poslednych 0 mesiacov nebola v ustredni pouzita ziadna linka.\n");

  // A wrong password makes the mode exit with status 1, print nothing on stdout and report the
  // server's "Access denied" on stderr.
  cfg.FreePBX.Password = "zle";
  ASSERT_TRUE(WriteFile(run_dir.path() + "/config.json", ConfigJson(cfg), 0600));
  run = RunKalvion({"-list-trunks"}, run_dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(" Chyba kolektora: pripojenie na FreePBX MySQL zlyhalo: Access denied"), std::string::npos)
      << run.err;
}

}  // namespace

// An Asterisk uniqueid "pbx-<epoch>.<counter>" of a channel made at the
// wall-clock time `at`.
std::string UniqueIdAt(const std::string& at, int counter) {
  // Reads the text as local wall-clock time and takes whole epoch seconds. For example,
  // "2026-03-02 10:00:00" at +01:00 is 09:00 UTC, epoch 1772442000, which gives
  // "pbx-1772442000.<counter>".
  auto epoch = std::chrono::floor<seconds>(FromWallClockText(at)).time_since_epoch().count();
  return fmt::format("pbx-{}.{}", epoch, counter);
}

// One leg of the conversation `linkedid`; its own uniqueid is `linkedid` for
// the first leg.
CdrRow Leg(const std::string& calldate, const std::string& dst, int64_t duration, int64_t billsec,
           const std::string& uniqueid, const std::string& linkedid) {
  // Every leg has the same caller and the same trunk channel PJSIP/op-00000001. The destination
  // channel is built from dst. A leg with billsec 0 is marked NO ANSWER, any other ANSWERED.
  return {.calldate = calldate,
          .src = "0905111222",
          .dst = dst,
          .dcontext = "from-trunk",
          .channel = "PJSIP/op-00000001",
          .dstchannel = "PJSIP/" + dst + "-00000002",
          .duration = duration,
          .billsec = billsec,
          .disposition = billsec > 0 ? "ANSWERED" : "NO ANSWER",
          .uniqueid = uniqueid,
          .linkedid = linkedid,
          .lastapp = "Dial"};
}

// A call of its own (its uniqueid is its linkedid).
CdrRow Single(const std::string& calldate, const std::string& dst, int counter, int64_t duration = 30) {
  // billsec is five seconds less than duration, so the default of 30 gives 25.
  std::string id = UniqueIdAt(calldate, counter);
  return Leg(calldate, dst, duration, duration - 5, id, id);
}

// The import point after the first pass is 10:20. Each later pass must also store legs that began
// before the point because they share a linkedid with a row that ended later. The pass at 10:42
// stores nothing, so no row is stored twice. The result is then compared with a single import of
// the same rows.
TEST_F(ImportMariaDb, EarlierLegsWrittenWithTheLastOneAreCaughtUpInTheSamePass) {
  // SCOPED_TRACE labels any failure with the pass's time. ASSERT inside the lambda ends only the
  // lambda, which returns void as gtest requires.
  auto pass = [&](const std::string& now, int64_t stored) {
    SCOPED_TRACE(now);
    ImportResult got = ImportCalls(*local_.store, *collector_, *local_.rating, FromWallClockText(now));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.stored, stored);
  };
  ASSERT_TRUE(db_->Insert({Single("2026-03-02 10:20:00", "110", 1)}));
  pass("2026-03-02 10:22:00", 1);

  // A transfer at 10:05: the leg before it is written only when the
  // transferred call ends at 10:25, together with the leg after it.
  const std::string transfer = UniqueIdAt("2026-03-02 10:00:00", 2);
  ASSERT_TRUE(db_->Insert({
      Leg("2026-03-02 10:00:00", "201", 300, 290, transfer, transfer),
      Leg("2026-03-02 10:05:00", "202", 1200, 1190, UniqueIdAt("2026-03-02 10:05:00", 3), transfer),
      Single("2026-03-02 10:24:00", "111", 4),
  }));
  // Three rows: the two transfer legs, of which 201 began at 10:00, before the point, plus 111.
  pass("2026-03-02 10:26:00", 3);

  // A hunt group rings 301, 302 and 303 in turn from 10:02; 304 answers at
  // 10:03 and talks until 10:40, when every row of the call is written.
  const std::string hunt = UniqueIdAt("2026-03-02 10:02:00", 5);
  ASSERT_TRUE(db_->Insert({
      Leg("2026-03-02 10:02:00", "301", 20, 0, hunt, hunt),
      Leg("2026-03-02 10:02:00", "302", 20, 0, UniqueIdAt("2026-03-02 10:02:00", 6), hunt),
      Leg("2026-03-02 10:02:40", "303", 20, 0, UniqueIdAt("2026-03-02 10:02:40", 7), hunt),
      Leg("2026-03-02 10:03:00", "304", 2220, 2200, UniqueIdAt("2026-03-02 10:03:00", 8), hunt),
      Single("2026-03-02 10:38:00", "112", 9),
  }));
  // Five rows: the four hunt-group legs, all of which started before 10:20, plus 112.
  pass("2026-03-02 10:41:00", 5);
  pass("2026-03-02 10:42:00", 0);
  EXPECT_EQ(local_.StoredIds(),
            (std::vector<std::string>{"110", "111", "112", "201", "202", "301", "302", "303", "304"}));

  // The conversations and their totals are those of the finished day
  // imported at once (the rows share the trunk's channel, so the calls that
  // overlap it join across the passes).
  LocalSide at_once;
  // A second, empty store imports every row of the same database in one pass.
  ASSERT_FALSE(
      ImportCalls(*at_once.store, *collector_, *at_once.rating, FromWallClockText("2026-03-02 10:42:00")).error);
  // Lists every conversation with its keys joined by spaces in key order, so that the two stores'
  // outputs can be compared as text.
  const std::string conversations =
      "SELECT key, start_time, end_time, direction, ext, number, trunk, answered, status, wait, billsec, duration, "
      "cost, dst_name, operator, legs, complete, counted, charged, (SELECT group_concat(key, ' ') FROM (SELECT key "
      "FROM conversation_keys WHERE conversation = c.id ORDER BY key)) FROM conversations AS c ORDER BY key";
  const std::string totals = "SELECT * FROM conversation_totals ORDER BY 1, 2, 3, 4, 5, 6";
  auto in_passes = RunSql(local_.dir.path() + "/kalvion.db", conversations);
  // Guards against the comparison passing only because both queries returned nothing.
  EXPECT_FALSE(in_passes.empty());
  EXPECT_EQ(in_passes, RunSql(at_once.dir.path() + "/kalvion.db", conversations));
  EXPECT_EQ(RunSql(local_.dir.path() + "/kalvion.db", totals), RunSql(at_once.dir.path() + "/kalvion.db", totals));
}

// In each case, the pass a minute later must miss the late row. Reconcile over the 48 hours before
// now must then add exactly that row and log one line for its hour, and a second Reconcile must
// add nothing.
TEST_F(ImportMariaDb, ReconciliationStoresRowsThatNoFetchReads) {
  struct Case {
    const char* name;
    std::vector<CdrRow> before;  // imported by a pass at `now`
    std::vector<CdrRow> late;    // written after that pass
    const char* now;
    std::vector<std::string> stored;  // by the pass after, then by the reconciliation
  };
  // Ring-all legs that share uniqueid, start and billsec are one stored call.
  CdrRow ring_a = Single("2026-03-03 09:00:00", "121", 20, 20);
  CdrRow ring_b = ring_a;
  ring_b.dst = "122";
  const std::vector<Case> cases = {
      {"a row written 6 minutes after it ended",
       {Single("2026-03-02 10:09:00", "101", 1)},
       {Single("2026-03-02 10:00:00", "102", 2, 60)},
       "2026-03-02 10:10:00",
       {"101", "102"}},
      {"a call longer than 24 hours",
       {Single("2026-03-03 09:59:00", "103", 3)},
       {Single("2026-03-02 09:00:00", "104", 4, 25 * 3600)},
       "2026-03-03 10:00:00",
       {"103", "104"}},
      {"a row written while a future-dated row is in the PBX",
       {Single("2026-03-06 10:00:00", "105", 5), Single("2026-03-02 10:01:50", "106", 6), ring_a, ring_b},
       {Single("2026-03-02 10:01:00", "107", 7)},
       "2026-03-02 10:02:00",
       {"105", "106", "107", "121"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = CdrDatabase::OnSharedServer();
    ASSERT_TRUE(db) << db.error().message;
    auto made = NewCollector((*db)->ConfigFor());
    ASSERT_TRUE(made) << made.error().message;
    // Reconcile needs the collector's HourlyCounter interface. The reference cast throws
    // std::bad_cast if the collector does not have it.
    auto& counter = dynamic_cast<HourlyCounter&>(**made);
    LocalSide local;
    TimePoint now = FromWallClockText(c.now);
    ASSERT_TRUE((*db)->Insert(c.before));
    ASSERT_FALSE(ImportCalls(*local.store, **made, *local.rating, now).error);
    ASSERT_TRUE((*db)->Insert(c.late));
    ASSERT_FALSE(ImportCalls(*local.store, **made, *local.rating, now + minutes(1)).error);
    // Before reconciliation, exactly the late row is missing.
    EXPECT_EQ(local.StoredIds().size(), c.stored.size() - 1) << "a fetch read the late row";

    LogCapture log;
    // The 48-hour window reaches back to the 25-hour call's start: 09:00 on 2 March is 25 hours
    // before the pass at 10:00 on 3 March.
    auto added = Reconcile(*local.store, counter, *local.rating, now - hours(48), now + minutes(2));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, 1);
    EXPECT_EQ(local.StoredIds(), c.stored);
    EXPECT_EQ(log.lines().size(), 1u);
    for (const std::string& line : log.lines()) {
      EXPECT_NE(line.find("Kontrola CDR: v hodine 2026-03-0"), std::string::npos) << line;
      EXPECT_NE(line.find(":00 doplnenych 1 chybajucich zaznamov"), std::string::npos) << line;
    }
    // The row added above is now stored, so counting again finds no gap.
    auto again = Reconcile(*local.store, counter, *local.rating, now - hours(48), now + minutes(2));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
  }
}

TEST_F(ImportMariaDb, ReadsTheConversationColumnsAndDoesWithoutThoseAnOlderTableLacks) {
  ASSERT_TRUE(db_->Insert({{.calldate = "2026-03-02 10:00:00",
                            .src = "101",
                            .dst = "0901",
                            .channel = "PJSIP/101-0000000a",
                            .dstchannel = "PJSIP/op-0000000b",
                            .duration = 60,
                            .billsec = 50,
                            .uniqueid = "pbx-1772442000.2",
                            .linkedid = "pbx-1772442000.1",
                            .sequence = 7,
                            .lastapp = "Dial",
                            .lastdata = "PJSIP/0901@op,300"}}));
  // Fetch from 09:00 returns the row written at 10:00 together with its conversation columns.
  auto fetched = collector_->Fetch(FromWallClockText("2026-03-02 09:00:00"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  ASSERT_EQ(fetched->calls.size(), 1u);
  const Call& call = fetched->calls[0];
  EXPECT_EQ(call.LinkedID, "pbx-1772442000.1");
  EXPECT_EQ(call.Sequence, 7);
  EXPECT_EQ(call.Channel, "PJSIP/101-0000000a");
  EXPECT_EQ(call.DstChannel, "PJSIP/op-0000000b");
  EXPECT_EQ(call.LastApp, "Dial");

  // A table of an older PBX, without linkedid and sequence.
  ASSERT_TRUE(db_->session().Exec("ALTER TABLE cdr DROP COLUMN linkedid, DROP COLUMN sequence"));
  // A collector made after the ALTER works against the table without linkedid and sequence.
  auto older = NewCollector(db_->ConfigFor());
  ASSERT_TRUE(older) << older.error().message;
  fetched = (*older)->Fetch(FromWallClockText("2026-03-02 09:00:00"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  ASSERT_EQ(fetched->calls.size(), 1u);
  EXPECT_EQ(fetched->calls[0].LinkedID, "");
  EXPECT_EQ(fetched->calls[0].Sequence, 0);
  auto legs = (*older)->FetchLinked({"pbx-1772442000.1"}, FromWallClockText("2026-03-02 09:00:00"),
                                    FromWallClockText("2026-03-02 11:00:00"));
  ASSERT_TRUE(legs) << legs.error().message;
  // Without a linkedid column, the linked legs cannot be looked up, and the result is an empty
  // list rather than an error.
  EXPECT_TRUE(legs->empty());
}
