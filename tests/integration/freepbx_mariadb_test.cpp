// The FreePBX collector against a real MariaDB holding the PBX's `cdr` table.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include "freepbx/freepbx_collector.h"
#include "freepbx/mysql_conn.h"
#include "importing/import.h"
#include "main/collector_factory.h"
#include "main/trunk_listing.h"
#include "mariadb_server.h"
#include "rating/rating.h"
#include "store/store.h"
#include "test_support.h"

namespace {

using std::chrono::seconds;

// Each test gets its own CdrDatabase on the shared MariaDB server in SetUp, writes rows into its
// cdr table, then reads them back through a FreePBX collector that Connect builds from that
// database's config.
class FreePBXFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp asserts so that a server that can't be reached stops the test before any row is
    // written. When that happens db_ stays null.
    auto db = CdrDatabase::OnSharedServer();
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }
  std::unique_ptr<FreePBXCollector> Connect() {
    Config cfg = db_->ConfigFor();
    auto collector = NewFreePBXCollector(cfg.FreePBX, cfg.ExtMaxLen);
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void. Callers check the null pointer returned on failure instead.
    EXPECT_TRUE(collector) << collector.error().message;
    return collector ? std::move(*collector) : nullptr;
  }
  std::unique_ptr<CdrDatabase> db_;
};

TEST_F(FreePBXFetch, ReadsRowsAfterSinceOldestFirst) {
  // The rows are inserted out of time order, so the expected order can only come from the fetch
  // itself.
  ASSERT_TRUE(db_->Insert({
      {.calldate = "2026-03-02 10:00:00",
       .src = "101",
       .dst = "0903123456",
       .channel = "PJSIP/101-00000001",
       .dstchannel = "PJSIP/my-provider-00000a1f",
       .duration = 70,
       .billsec = 62,
       .uniqueid = "1772442000.1"},
      {.calldate = "2026-03-02 09:00:00",
       .src = "0903123456",
       .dst = "102",
       .dcontext = "from-trunk",
       .channel = "SIP/optrunk-0000002a",
       .dstchannel = "PJSIP/102-00000002",
       .duration = 30,
       .billsec = 0,
       .disposition = "NO ANSWER",
       .uniqueid = "1772438400.2"},
      {.calldate = "2026-03-02 11:00:00",
       .src = "101",
       .dst = "102",
       .channel = "PJSIP/101-00000003",
       .dstchannel = "PJSIP/102-00000004",
       .duration = 5,
       .billsec = 4,
       .uniqueid = "1772445600.3"},
      // Exactly at `since`: not fetched.
      {.calldate = "2026-03-02 08:00:00", .src = "101", .dst = "0903999999", .uniqueid = "x"},
      // NULL channels give no trunk.
      {.calldate = "2026-03-02 12:00:00",
       .src = "101",
       .dst = "0244445555",
       .duration = 9,
       .billsec = 8,
       .uniqueid = "1772449200.5"},
      {.calldate = "2026-03-02 12:30:00", .src = "0244445555", .dst = "101", .uniqueid = "1772451000.6"},
  }));
  auto collector = Connect();
  ASSERT_TRUE(collector);
  EXPECT_EQ(collector->Name(), "FreePBX / Asterisk (MySQL)");
  // Fetch takes rows strictly after this moment and returns them oldest first: 09:00, 10:00,
  // 11:00, 12:00, 12:30. The 08:00 row equals since and is left out, so five of the six rows come
  // back.
  auto batch = collector->Fetch(FromWallClockText("2026-03-02 08:00:00"));
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->calls.size(), 5u);

  Call in;
  // The UniqueID is built from the fpbx prefix, the row's uniqueid, the start as Unix seconds and
  // the billsec, here 0 for the unanswered call.
  in.UniqueID = fmt::format("fpbx:1772438400.2:{}:0",
                            std::chrono::system_clock::to_time_t(FromWallClockText("2026-03-02 09:00:00")));
  in.Ext = "102";
  in.Src = "0903123456";
  in.Dst = "102";
  in.Direction = CallDirection::kIn;
  in.Start = FromWallClockText("2026-03-02 09:00:00");
  in.Duration = 30;
  in.Status = "NO ANSWER";
  // The trunk is the channel name without its technology prefix and its trailing hyphenated
  // suffix. SIP/optrunk-0000002a gives optrunk, and PJSIP/my-provider-00000a1f gives my-provider
  // below.
  in.Trunk = "optrunk";
  in.Channel = "SIP/optrunk-0000002a";
  in.DstChannel = "PJSIP/102-00000002";
  // This compares the whole Call, so any field not set on in, such as BillSec, must come back
  // equal to a fresh Call's default.
  EXPECT_EQ(batch->calls[0], in);

  const Call& out = batch->calls[1];
  EXPECT_EQ(out.Direction, CallDirection::kOut);
  EXPECT_EQ(out.Ext, "101");
  EXPECT_EQ(out.Trunk, "my-provider");
  EXPECT_EQ(out.Duration, 70);
  EXPECT_EQ(out.BillSec, 62);
  EXPECT_EQ(out.Status, "ANSWERED");
  // 2026-03-02 10:00 in Bratislava is 09:00 UTC.
  EXPECT_EQ(out.UniqueID, "fpbx:1772442000.1:1772442000:62");

  // These three rows have no trunk. 11:00 runs between two extensions and is internal. 12:00 has
  // NULL channels and an outside dst, so it still counts as outgoing. 12:30 comes from an outside
  // number to 101 and counts as incoming.
  EXPECT_EQ(batch->calls[2].Direction, CallDirection::kInternal);
  EXPECT_EQ(batch->calls[2].Trunk, "");
  EXPECT_EQ(batch->calls[3].Direction, CallDirection::kOut);
  EXPECT_EQ(batch->calls[3].Trunk, "");
  EXPECT_EQ(batch->calls[4].Direction, CallDirection::kIn);
  EXPECT_EQ(batch->calls[4].Trunk, "");
}

// A day of an office PBX as FreePBX records it: the company number as caller
// ID, an emergency call, a feature code, a follow-me to a mobile, a queue and
// a ring group, a "+" number, a second trunk, and a phone whose extension is
// longer than ext_max_len.
TEST_F(FreePBXFetch, ADayOfRealRowsBooksEachExtensionItsCallsAndListsOnlyTrunks) {
  // Builds one row of the day. Duration is billsec plus 6, so every row carries six seconds of
  // ringing on top of the talk time. Disposition defaults to ANSWERED.
  auto row = [](const char* time, const char* src, const char* dst, const char* channel,
                std::optional<std::string> dstchannel, int64_t billsec, const char* uniqueid,
                const char* disposition = "ANSWERED") {
    return CdrRow{.calldate = fmt::format("2026-03-02 {}", time),
                  .src = src,
                  .dst = dst,
                  .channel = channel,
                  .dstchannel = std::move(dstchannel),
                  .duration = billsec + 6,
                  .billsec = billsec,
                  .disposition = disposition,
                  .uniqueid = uniqueid};
  };
  // Uniqueids 5 and 5b are the two legs of one follow-me: the trunk leg into a Local channel, and
  // the Local leg back out to the mobile on the same trunk.
  ASSERT_TRUE(db_->Insert({
      row("08:00:00", "0258101000", "0903123456", "PJSIP/202-00000001", "PJSIP/telekom-sip-00000002", 95, "1"),
      row("08:10:00", "0258101000", "0244445555", "PJSIP/202-00000003", "PJSIP/telekom-sip-00000004", 120, "2"),
      row("08:20:00", "205", "112", "PJSIP/205-00000005", "PJSIP/telekom-sip-00000006", 40, "3"),
      row("08:30:00", "201", "*97", "PJSIP/201-00000007", std::nullopt, 12, "4"),
      row("09:00:00", "0911555666", "201", "PJSIP/telekom-sip-00000008", "Local/0905998877@from-internal-00000009;1",
          61, "5"),
      row("09:00:02", "0911555666", "0905998877", "Local/0905998877@from-internal-00000009;2",
          "PJSIP/telekom-sip-0000000a", 61, "5b"),
      row("10:00:00", "0911444555", "400", "PJSIP/telekom-sip-0000000b", "Local/201@from-queue-0000000c;1", 50, "6"),
      row("10:30:00", "0911444555", "600", "PJSIP/telekom-sip-0000000d", "PJSIP/202-0000000e", 30, "7"),
      row("11:00:00", "201", "+420603123456", "PJSIP/201-0000000f", "PJSIP/telekom-sip-00000010", 60, "8"),
      row("11:30:00", "201", "202", "PJSIP/201-00000011", "PJSIP/202-00000012", 20, "9"),
      row("12:00:00", "+421258101000", "1181", "PJSIP/203-00000013", "SIP/o2-biz-00000014", 30, "10"),
      row("12:30:00", "0903123456", "203", "SIP/o2-biz-00000015", "PJSIP/203-00000016", 0, "11", "NO ANSWER"),
      row("13:00:00", "10001", "0903777888", "PJSIP/10001-00000017", "PJSIP/telekom-sip-00000018", 30, "12"),
      row("14:00:00", "0258101000", "0907111222", "PJSIP/202-00000019", "PJSIP/telekom-sip-0000001a", 0, "13", "BUSY"),
  }));
  Config cfg = db_->ConfigFor();
  // Only telekom-sip is configured. o2-biz and the digit-only 10001 are not, yet both still appear
  // in the store's trunk list and in the collector's listing below.
  cfg.Trunks = std::map<std::string, TrunkConfig>{{"telekom-sip", {"Slovak Telekom", ""}}};
  auto sample = LoadPricelist(KALVION_SOURCE_DIR "/pricelists/sk_vzor.csv");
  ASSERT_TRUE(sample) << sample.error().message;
  // The rating wraps the sample price list in a shared Rater, and the costs expected below are
  // checked against that list.
  auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, std::make_shared<const Rater>(std::move(*sample)));
  ASSERT_TRUE(rating) << rating.error().message;
  TempDir dir;
  auto store = OpenStore(dir.path() + "/kalvion.db");
  ASSERT_TRUE(store) << store.error().message;
  auto collector = NewFreePBXCollector(cfg.FreePBX, cfg.ExtMaxLen);
  ASSERT_TRUE(collector) << collector.error().message;

  // All 14 rows must reach the store, the unanswered and busy ones included.
  ImportResult imported = ImportCalls(**store, **collector, *rating, FromWallClockText("2026-03-02 20:00:00"));
  ASSERT_FALSE(imported.error) << imported.error->message;
  EXPECT_EQ(imported.stored, 14);

  CallFilter day;
  day.From = FromWallClockText("2026-03-02 00:00:00");
  day.To = FromWallClockText("2026-03-03 00:00:00");
  auto totals = (*store)->Summary(day);
  ASSERT_TRUE(totals) << totals.error().message;
  // The expected totals per extension are listed in the order Summary must return them. With these
  // values that order runs from the highest cost to the lowest.
  struct Want {
    const char* ext;
    int64_t calls;
    int64_t answered;
    int64_t billsec;
    double cost;
  } want[] = {
      {"203", 2, 1, 30, 0.6},      // 1181 at 0.60 a started minute
      {"202", 4, 3, 245, 0.2025},  // mobile 95 s, Bratislava 2 min; the ring group call he took
      {"201", 5, 5, 203, 0.15},    // "+420…" as Czechia; the queue call and the follow-me he had
      {"", 2, 2, 91, 0.0915},      // the forwarded leg to the mobile; the unknown long extension
      {"205", 1, 1, 40, 0},        // 112 is free
  };
  // On a size mismatch, PrintToString dumps the whole summary, which shows which extension gained
  // or lost calls.
  ASSERT_EQ(totals->size(), std::size(want)) << ::testing::PrintToString(*totals);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].ext);
    const ExtSummary& got = (*totals)[i];
    EXPECT_EQ(got.Ext, want[i].ext);
    EXPECT_EQ(got.Calls, want[i].calls);
    EXPECT_EQ(got.Answered, want[i].answered);
    EXPECT_EQ(got.BillSec, want[i].billsec);
    EXPECT_NEAR(got.Cost.Value(), want[i].cost, 1e-9);
  }
  // The store's trunk names come back in name order. The collector's listing below is ordered
  // differently.
  EXPECT_EQ((*store)->Trunks(), (std::vector<std::string>{"10001", "o2-biz", "telekom-sip"}));

  // ListTrunks counts each trunk's outgoing and incoming rows since day.From, which gives
  // telekom-sip 9, o2-biz 2 and 10001 1, in that order.
  auto trunks = (*collector)->ListTrunks(day.From);
  ASSERT_TRUE(trunks) << trunks.error().message;
  ASSERT_EQ(trunks->size(), 3u);
  EXPECT_EQ((*trunks)[0].Name, "telekom-sip");
  EXPECT_EQ((*trunks)[0].Out, 6);
  EXPECT_EQ((*trunks)[0].In, 3);
  // LastSeen is the start of the newest row on the trunk, here the 14:00 busy call, so unanswered
  // rows count too.
  EXPECT_EQ((*trunks)[0].LastSeen, FromWallClockText("2026-03-02 14:00:00"));
  EXPECT_EQ((*trunks)[1].Name, "o2-biz");
  EXPECT_EQ((*trunks)[1].Out, 1);
  EXPECT_EQ((*trunks)[1].In, 1);
  EXPECT_EQ((*trunks)[2].Name, "10001");
  EXPECT_EQ((*trunks)[2].Out, 0);
  EXPECT_EQ((*trunks)[2].In, 1);
  // The listing warns about trunks whose names are only digits. Here that is 10001, a phone whose
  // extension is longer than ext_max_len.
  EXPECT_NE(trunkListing(*trunks, cfg, 6).find("UPOZORNENIE: linky 10001 maju meno len z cislic"), std::string::npos);
}

// Fetch stops at 50,000 rows; the trunk listing counts every row, a trunk
// seen only in the newest ones and a second split by the first batch's end
// included.
TEST_F(FreePBXFetch, FetchReturnsTheOldestFiftyThousandAndTheTrunksCountAll) {
  std::vector<CdrRow> rows;
  TimePoint base = FromWallClockText("2026-01-10 00:00:00");
  // last_old is base plus 500000 s, which is also row 50000's own time (50000 × 10 s). Rows 50000
  // and 50001 therefore share one second.
  TimePoint last_old = base + seconds(500000);
  // Inserted newest first, so the order comes from the query. Rows 50001 on
  // go through a trunk of their own; row 50001 shares the second of row 50000.
  for (int i = 50010; i >= 1; --i) {
    // Row i starts at base + 10·i seconds, so row 1 sits at base+10 and row 50010 at base+500100.
    // Only row 50001 is moved back to last_old. Rows above 50000 use a different trunk, so the
    // listing can tell them apart.
    rows.push_back({.calldate = WallClockText(i == 50001 ? last_old : base + seconds(i * 10)),
                    .src = "101",
                    .dst = "0903123456",
                    .dstchannel = i > 50000 ? "SIP/newest-01" : "SIP/t-01",
                    .uniqueid = std::to_string(i)});
  }
  ASSERT_TRUE(db_->Insert(rows));
  auto collector = Connect();
  ASSERT_TRUE(collector);
  // Every row is after base. The 50,000-row cap keeps the oldest and sets full, so one of the two
  // rows at last_old stays out of this batch.
  auto batch = collector->Fetch(base);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->calls.size(), 50000u);
  EXPECT_TRUE(batch->full);
  EXPECT_EQ(batch->calls.front().Start, base + seconds(10));
  EXPECT_EQ(batch->calls.back().Start, last_old);
  EXPECT_TRUE(std::is_sorted(batch->calls.begin(), batch->calls.end(),
                             [](const Call& a, const Call& b) { return a.Start < b.Start; }));

  // ListTrunks ignores the fetch cap. t counts all 50000 of its rows, and newest counts all 10,
  // with LastSeen at row 50010's time.
  auto trunks = collector->ListTrunks(base);
  ASSERT_TRUE(trunks) << trunks.error().message;
  ASSERT_EQ(trunks->size(), 2u);
  EXPECT_EQ((*trunks)[0].Name, "t");
  EXPECT_EQ((*trunks)[0].Out, 50000);
  EXPECT_EQ((*trunks)[0].LastSeen, last_old);
  EXPECT_EQ((*trunks)[1].Name, "newest");
  EXPECT_EQ((*trunks)[1].Out, 10);
  EXPECT_EQ((*trunks)[1].LastSeen, base + seconds(500100));
}

TEST_F(FreePBXFetch, LongValuesAreReadWhole) {
  // The column is widened so that a 500-character dst fits. Reading it back whole shows the fetch
  // does not cut values short. The short row after it shows the long value spills nothing into the
  // next row.
  ASSERT_TRUE(db_->session().Exec("ALTER TABLE cdr MODIFY dst varchar(600) NOT NULL DEFAULT ''"));
  std::string long_dst(500, '7');
  ASSERT_TRUE(db_->Insert({{.calldate = "2026-03-02 10:00:00", .src = "101", .dst = long_dst, .uniqueid = "1"},
                           {.calldate = "2026-03-02 10:00:01", .src = "101", .dst = "09", .uniqueid = "2"}}));
  auto collector = Connect();
  ASSERT_TRUE(collector);
  auto batch = collector->Fetch(FromWallClockText("2026-03-01 00:00:00"));
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->calls.size(), 2u);
  EXPECT_EQ(batch->calls[0].Dst, long_dst);
  EXPECT_EQ(batch->calls[1].Dst, "09");
}

TEST_F(FreePBXFetch, NullsReadAsEmptyOrZeroAndUnreadableRowsAreSkippedWithOneLogLine) {
  // Making these columns nullable lets the updates below store NULL in src, billsec and uniqueid.
  ASSERT_TRUE(
      db_->session().Exec("ALTER TABLE cdr MODIFY src varchar(80) NULL, MODIFY billsec int(11) NULL, "
                          "MODIFY uniqueid varchar(32) NULL"));
  // The 2300 row can't become a time point. It is skipped, and the other three rows still come
  // back.
  ASSERT_TRUE(
      db_->Insert({{.calldate = "2026-03-02 10:00:00", .src = "101", .dst = "09", .billsec = 5, .uniqueid = "1"},
                   {.calldate = "2026-03-02 10:00:01", .src = "101", .dst = "09", .uniqueid = "2"},
                   {.calldate = "2026-03-02 10:00:02", .src = "101", .dst = "09", .uniqueid = "3"},
                   // Beyond the range of the time type.
                   {.calldate = "2300-01-01 00:00:00", .src = "101", .dst = "09", .uniqueid = "4"}}));
  ASSERT_TRUE(db_->session().Exec("UPDATE cdr SET src = NULL, billsec = NULL WHERE uniqueid = '2'"));
  ASSERT_TRUE(db_->session().Exec("UPDATE cdr SET uniqueid = NULL WHERE uniqueid = '3'"));
  auto collector = Connect();
  ASSERT_TRUE(collector);
  LogCapture log;
  // Fetching twice checks that the unreadable row is logged once per collector, not on every
  // fetch.
  for (int fetch = 0; fetch < 2; ++fetch) {
    auto batch = collector->Fetch(FromWallClockText("2026-03-01 00:00:00"));
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->calls.size(), 3u);
    EXPECT_FALSE(batch->full);
    EXPECT_EQ(batch->calls[1].Src, "");
    EXPECT_EQ(batch->calls[1].BillSec, 0);
    // With src NULL and dst 09, the row still counts as incoming.
    EXPECT_EQ(batch->calls[1].Direction, CallDirection::kIn);
    // A NULL uniqueid leaves its part of the UniqueID empty, giving fpbx:: followed by the start
    // and billsec.
    EXPECT_TRUE(batch->calls[2].UniqueID.starts_with("fpbx::")) << batch->calls[2].UniqueID;
  }
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The single log line names the skipped row by its uniqueid and its calldate text.
  EXPECT_NE(lines[0].find("uniqueid 4, calldate 2300-01-01 00:00:00"), std::string::npos) << lines[0];
}

TEST_F(FreePBXFetch, MissingTableIsTheClientsError) {
  ASSERT_TRUE(db_->session().Exec("DROP TABLE cdr"));
  auto collector = Connect();
  ASSERT_TRUE(collector);
  auto batch = collector->Fetch(FromWallClockText("2026-03-01 00:00:00"));
  ASSERT_FALSE(batch);
  // The error comes from the server and names the missing table.
  EXPECT_NE(batch.error().message.find("cdr"), std::string::npos) << batch.error().message;
}

TEST_F(FreePBXFetch, RunningCallsAreThoseThatEndedAtOrAfterTheMoment) {
  ASSERT_TRUE(db_->Insert({
      // Started 10:00, ended 10:30 exactly at the moment.
      {.calldate = "2026-03-02 10:00:00", .src = "101", .dst = "0903111111", .duration = 1800, .uniqueid = "ends-at"},
      {.calldate = "2026-03-02 10:00:00", .src = "101", .dst = "0903222222", .duration = 1799, .uniqueid = "ended"},
      {.calldate = "2026-03-01 10:40:00", .src = "101", .dst = "0903333333", .duration = 90000, .uniqueid = "day"},
      {.calldate = "2026-03-01 10:29:59", .src = "101", .dst = "0903444444", .duration = 90000, .uniqueid = "too-old"},
      // Started at the moment itself: counted; after it: the main fetch's.
      {.calldate = "2026-03-02 10:30:00", .src = "101", .dst = "0903555555", .duration = 0, .uniqueid = "at"},
      {.calldate = "2026-03-02 10:30:01", .src = "101", .dst = "0903666666", .duration = 60, .uniqueid = "after"},
  }));
  auto collector = Connect();
  ASSERT_TRUE(collector);
  // FetchRunning returns calls that started at or before the moment and whose end, calldate plus
  // duration, is at or after it, oldest start first.
  auto calls = collector->FetchRunning(FromWallClockText("2026-03-02 10:30:00"));
  ASSERT_TRUE(calls) << calls.error().message;
  std::vector<std::string> dsts;
  for (const Call& c : *calls) dsts.push_back(c.Dst);
  // ended stops one second before the moment, and after starts after it, so both are left out. day
  // and too-old both still run at 10:30, but too-old began 24 h 0 min 1 s earlier while day began
  // 23 h 50 min earlier. The search therefore reaches back about one day.
  EXPECT_EQ(dsts, (std::vector<std::string>{"0903333333", "0903111111", "0903555555"}));
}

TEST_F(FreePBXFetch, ABrokenConnectionIsReplaced) {
  ASSERT_TRUE(db_->Insert({{.calldate = "2026-03-02 10:00:00", .src = "101", .dst = "09", .uniqueid = "1"}}));
  auto collector = Connect();
  ASSERT_TRUE(collector);
  // The first fetch opens the collector's connection, so there is one to kill.
  ASSERT_TRUE(collector->Fetch(FromWallClockText("2026-03-01 00:00:00")));
  // Kill every connection of the collector's user but our own.
  auto ids = db_->session().Query(
      "SELECT id FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND db = DATABASE()");
  ASSERT_TRUE(ids);
  ASSERT_FALSE(ids->empty());
  for (const auto& row : *ids) ASSERT_TRUE(db_->session().Exec("KILL CONNECTION " + row[0]));
  // Fetch notices the killed connection and opens a new one, so the second fetch still returns the
  // row.
  auto batch = collector->Fetch(FromWallClockText("2026-03-01 00:00:00"));
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->calls.size(), 1u);
}

TEST_F(FreePBXFetch, WrongPasswordFailsCreation) {
  Config cfg = db_->ConfigFor();
  cfg.FreePBX.Password += "x";
  // NewCollector connects at creation, so a bad password fails here rather than at the first
  // fetch. The message starts with the collector's prefix followed by the server's Access denied
  // text.
  auto collector = NewCollector(cfg);
  ASSERT_FALSE(collector);
  EXPECT_TRUE(collector.error().message.starts_with("pripojenie na FreePBX MySQL zlyhalo: Access denied"))
      << collector.error().message;
}

TEST(MysqlConnection, TimeLimitsEndAHungExchange) {
  auto server = SharedMariaDb();
  ASSERT_TRUE(server) << server.error().message;
  MysqlSettings settings{.host = server->host,
                         .port = static_cast<unsigned>(server->port),
                         .user = server->user,
                         .password = server->password,
                         .database = server->database};
  // A one-second read limit makes the client give up on SLEEP(20) long before the server answers.
  // The ten-second bound below leaves ample margin over that limit.
  settings.read_timeout_sec = 1;
  MysqlConnection conn(settings);
  auto handle = conn.Get();
  ASSERT_TRUE(handle) << handle.error().message;
  auto started = std::chrono::steady_clock::now();
  ASSERT_NE(mysql_query(*handle, "SELECT SLEEP(20)"), 0);
  // A read ended by the time limit is classed as a connection error.
  EXPECT_TRUE(IsConnectionError(MysqlError(*handle)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));

  // A peer that accepts and never greets: the connect limit ends the wait.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address with port 0 binds loopback to a free port the kernel picks. getsockname then
  // reads that port back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The kernel completes TCP handshakes on a listening socket even though nothing calls accept.
  // The client connects but never receives the server greeting.
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  MysqlSettings silent = settings;
  silent.port = ntohs(addr.sin_port);
  silent.connect_timeout_sec = 1;
  MysqlConnection hung(silent);
  started = std::chrono::steady_clock::now();
  // Only connect_timeout_sec ends this wait, and Get reports failure.
  EXPECT_FALSE(hung.Get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  ::close(listener);
}

}  // namespace
