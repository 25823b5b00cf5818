// The connection status, the import pass with a fake collector over a real
// store, and the import loop's reporting.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "importing/import.h"
#include "importing/status.h"
#include "main/config_file.h"
#include "rating/rating.h"
#include "store/store.h"
#include "test_support.h"
#include "util/time.h"

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// StavPripojenia starts as a default InfoPripojenia. Chyba without a part names the PBX as the
// source, while kLocalDatabase names the database. Uspech marks the link ok, clears the error and
// its source, and stores the collector's name and the time of the call. A later Chyba clears ok
// but keeps the collector and the last import time.
TEST(StavPripojenia, StartsEmptyThenKeepsCollectorAndTimeAcrossFailure) {
  StavPripojenia stav;
  EXPECT_EQ(stav.Info(), InfoPripojenia{});

  stav.Chyba(Error{"spojenie odmietnute"});
  InfoPripojenia want_failed;
  want_failed.chyba = "spojenie odmietnute";
  want_failed.zdroj_chyby = "ustredna";
  EXPECT_EQ(stav.Info(), want_failed);

  TimePoint before = std::chrono::system_clock::now();
  stav.Uspech("FreePBX / Asterisk (MySQL)");
  InfoPripojenia ok = stav.Info();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.chyba, "");
  EXPECT_EQ(ok.kolektor, "FreePBX / Asterisk (MySQL)");
  ASSERT_TRUE(ok.posledny_import.has_value());
  // The time is taken inside Uspech, so it cannot be earlier than the time read just before the
  // call.
  EXPECT_GE(*ok.posledny_import, before);

  stav.Chyba(Error{"timeout"});
  InfoPripojenia failed = stav.Info();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.chyba, "timeout");
  EXPECT_EQ(failed.kolektor, ok.kolektor);
  EXPECT_EQ(failed.posledny_import, ok.posledny_import);

  stav.Chyba(Error{"database is locked"}, FailedPart::kLocalDatabase);
  EXPECT_EQ(stav.Info().zdroj_chyby, "databaza");
  stav.Uspech("FreePBX / Asterisk (MySQL)");
  EXPECT_EQ(stav.Info().zdroj_chyby, "");
}

// A PBX in memory: Fetch and FetchRunning answer from the calls it has
// written so far.
class FakePBX : public Collector {
 public:
  // The calls the fake PBX has written so far. Tests add to it between passes to play calls
  // appearing late.
  std::vector<Call> written;
  // While set, Fetch and FetchRunning both return this error instead of calls.
  std::optional<Error> fail;
  // Every since that Fetch received, in order, so tests can check where a pass started reading.
  std::vector<TimePoint> fetched_since;
  size_t batch = 50000;  // the most calls one Fetch returns

  // Picks calls strictly after since, sorted by start. If at least batch calls match, the result
  // is marked full and cut to the first batch. For example, with batch 3 and seven matches, full
  // is true and the three earliest are returned.
  Result<CallBatch> Fetch(TimePoint since) override {
    fetched_since.push_back(since);
    if (fail) return std::unexpected(*fail);
    CallBatch got{Select([&](const Call& c) { return c.Start > since; })};
    got.full = got.calls.size() >= batch;
    got.calls.resize(std::min(got.calls.size(), batch));
    return got;
  }
  // Returns calls started at or before at, at most 24 hours earlier, whose start plus duration
  // reaches at, which means calls still running at that moment.
  Result<std::vector<Call>> FetchRunning(TimePoint at) override {
    if (fail) return std::unexpected(*fail);
    return Select([&](const Call& c) {
      return c.Start <= at && c.Start >= at - hours(24) && c.Start + seconds(c.Duration) >= at;
    });
  }
  // This name appears in the loop's log and in the status's collector field.
  std::string Name() const override { return "Falosna ustredna"; }

 private:
  template <class Pred>
  std::vector<Call> Select(Pred pred) const {
    std::vector<Call> out;
    std::ranges::copy_if(written, std::back_inserter(out), pred);
    std::ranges::stable_sort(out, {}, &Call::Start);
    return out;
  }
};

// Builds a time from local clock fields through FromLocalFields, so expectations follow the test
// machine's time zone as the import does.
TimePoint Local(int year, int month, int day, int hour, int minute, int second = 0) {
  return FromLocalFields({year, month, day, hour, minute, second}).value();
}

// Builds a call of the given direction with fixed numbers. BillSec is the given value only when
// status is exactly "ANSWERED" and 0 otherwise. Internal calls get no trunk, and the others use
// trunk "op", which SetUp configures.
Call MakeCall(const std::string& id, const std::string& direction, const std::string& status, TimePoint start,
              int64_t billsec = 60, int64_t duration = 70) {
  Call c;
  c.UniqueID = id;
  c.Direction = *ParseDirection(direction);
  c.Src = direction == "in" ? "0903123456" : "101";
  c.Dst = direction == "out" ? "0903123456" : "102";
  c.Ext = direction == "in" ? "102" : "101";
  c.Start = start;
  c.Duration = duration;
  c.BillSec = status == "ANSWERED" ? billsec : 0;
  c.Status = status;
  c.Trunk = direction == "internal" ? "" : "op";
  return c;
}

class ImportPass : public ::testing::Test {
 protected:
  // Each test gets a new database in a temporary directory, a trunk "op" and a default rater with
  // a single rule.
  void SetUp() override {
    db_path_ = dir_.path() + "/kalvion.db";
    auto store = OpenStore(db_path_);
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    Config cfg = defaultConfig();
    cfg.Trunks.emplace();
    (*cfg.Trunks)["op"] = TrunkConfig{.Operator = "Operator linky", .Pricelist = ""};
    // One rule for numbers starting "09" at 0.12 per minute with no setup fee. It bills a first
    // block of 60 seconds and then each further second.
    auto def = std::make_shared<Rater>("test", std::vector<Rule>{{.Prefix = "09",
                                                                  .Name = "Mobil",
                                                                  .Operator = "",
                                                                  .PricePerMin = 0.12,
                                                                  .SetupFee = 0,
                                                                  .FirstInterval = 60,
                                                                  .NextInterval = 1}});
    auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, def);
    ASSERT_TRUE(rating) << rating.error().message;
    rating_ = std::make_unique<TrunkRating>(std::move(*rating));
  }

  // Reads every stored call from the epoch to ten years ahead, sorted by UniqueID, so tests can
  // index the calls by their ids.
  std::vector<Call> Stored() {
    CallFilter all;
    all.From = TimePoint{};
    all.To = std::chrono::system_clock::now() + hours(24 * 3650);
    all.Limit = 1000000;
    auto page = store_->QueryCalls(all);
    EXPECT_TRUE(page) << page.error().message;
    // A failed query has already been reported by EXPECT_TRUE, and the test then sees an empty
    // list rather than crashing.
    std::vector<Call> calls = page ? page->calls : std::vector<Call>{};
    std::ranges::sort(calls, {}, &Call::UniqueID);
    return calls;
  }

  // Makes every insert of a call to `dst` fail inside the store.
  void BreakInsertsTo(const std::string& dst) {
    // An index whose expression fails for that number only: the insert fails
    // with "malformed JSON" (the store's own connection runs no triggers).
    RunSql(db_path_, "CREATE INDEX refuse ON calls(json(dst)) WHERE dst = '" + dst + "'");
  }

  // Owns the temporary directory that holds the database for the test's lifetime.
  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<TrunkRating> rating_;
  FakePBX pbx_;
  // A fixed local present, 10 March 2026 at 12:00, which the three-month look-back is measured
  // from.
  TimePoint now_ = Local(2026, 3, 10, 12, 0);
};

// Only "a" is an answered outgoing call, so only it is priced. "e" has a lowercase status, gets
// BillSec 0 from MakeCall, and is left unpriced like the others. All five calls are still stored.
TEST_F(ImportPass, PricesOnlyAnsweredOutgoingCalls) {
  pbx_.written = {MakeCall("a", "out", "ANSWERED", now_ - hours(5), 62),
                  MakeCall("b", "out", "NO ANSWER", now_ - hours(4)), MakeCall("c", "in", "ANSWERED", now_ - hours(3)),
                  MakeCall("d", "internal", "ANSWERED", now_ - hours(2)),
                  MakeCall("e", "out", "answered", now_ - hours(1))};
  ImportResult got = ImportCalls(*store_, pbx_, *rating_, now_);
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.stored, 5);
  std::vector<Call> stored = Stored();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0].DstName, "Mobil");
  EXPECT_EQ(stored[0].Operator, "Operator linky");
  // 62 seconds at 0.12 per minute, a 60-second first block and then per second: 0.12 × 62 / 60 =
  // 0.124.
  EXPECT_DOUBLE_EQ(stored[0].Cost, 0.124);
  for (size_t i = 1; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].UniqueID);
    EXPECT_EQ(stored[i].DstName, "");
    EXPECT_EQ(stored[i].Operator, "");
    EXPECT_EQ(stored[i].Cost, 0);
  }
}

// The import point is the newest start among calls a pass stored. The next pass fetches from five
// minutes before it. Without a point, or with one that does not parse as a time, the pass fetches
// from three calendar months back, which is 2025-12-10 12:00 for now_.
TEST_F(ImportPass, ImportPointFollowsTheNewestStartOfPassesThatStoredSomething) {
  // First start: three calendar months back.
  pbx_.written = {MakeCall("a", "out", "ANSWERED", now_ - hours(2)), MakeCall("b", "in", "BUSY", now_ - hours(1))};
  ImportResult first = ImportCalls(*store_, pbx_, *rating_, now_);
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.stored, 2);
  // No point is stored yet, so the pass starts three calendar months back.
  EXPECT_EQ(pbx_.fetched_since.back(), Local(2025, 12, 10, 12, 0));
  // The point is the newest stored start, "b" at one hour ago, even though "b" was busy.
  EXPECT_EQ(store_->GetState("last_import"), FormatRFC3339Local(now_ - hours(1)));

  // Only calls already stored: nothing new, the point stays.
  ImportResult again = ImportCalls(*store_, pbx_, *rating_, now_);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.stored, 0);
  // The second pass reads from five minutes before the point.
  EXPECT_EQ(pbx_.fetched_since.back(), now_ - hours(1) - minutes(5));
  EXPECT_EQ(store_->GetState("last_import"), FormatRFC3339Local(now_ - hours(1)));
  EXPECT_EQ(Stored().size(), 2u);

  // A call within the five minutes before the point is still found.
  pbx_.written.push_back(MakeCall("c", "out", "ANSWERED", now_ - hours(1) - minutes(3)));
  ImportResult late = ImportCalls(*store_, pbx_, *rating_, now_);
  // "c" lies three minutes before the point, inside the five-minute look-back, so it is found.
  // Being older than the point, it leaves the point where it was.
  EXPECT_EQ(late.stored, 1);
  EXPECT_EQ(store_->GetState("last_import"), FormatRFC3339Local(now_ - hours(1)));

  // A point that does not read as a time: the three-month default again.
  store_->SetState("last_import", "vcera");
  ImportResult fallback = ImportCalls(*store_, pbx_, *rating_, now_);
  // From three months back every call is already known, so nothing more is stored.
  EXPECT_EQ(fallback.stored, 0);
  EXPECT_EQ(pbx_.fetched_since.back(), Local(2025, 12, 10, 12, 0));
  EXPECT_EQ(Stored().size(), 3u);
}

// A collector that records calls as they begin keeps the default running
// fetch: the pass imports what Fetch returns and nothing else.
TEST_F(ImportPass, ACollectorWithoutRunningCallsImportsItsFetch) {
  class FetchOnly : public Collector {
   public:
    explicit FetchOnly(std::vector<Call> calls) : calls_(std::move(calls)) {}
    Result<CallBatch> Fetch(TimePoint) override { return CallBatch{calls_}; }
    std::string Name() const override { return "Iba Fetch"; }

   private:
    std::vector<Call> calls_;
  };
  FetchOnly pbx({MakeCall("a", "out", "ANSWERED", now_ - hours(2))});
  ImportResult got = ImportCalls(*store_, pbx, *rating_, now_);
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.stored, 1);
  EXPECT_EQ(store_->GetState("last_import"), FormatRFC3339Local(now_ - hours(2)));
}

// Three months before 31 May 2026 would be 31 February. February 2026 has 28 days, so the three
// extra days roll over to 3 March at the same clock time.
TEST_F(ImportPass, ThreeMonthsBackRollsOverAMissingDay) {
  ImportCalls(*store_, pbx_, *rating_, Local(2026, 5, 31, 8, 30));
  EXPECT_EQ(pbx_.fetched_since.back(), Local(2026, 3, 3, 8, 30));
}

// The fetch error is returned as it is, nothing is stored, and no import point is written, so the
// state stays empty.
TEST_F(ImportPass, FetchErrorStoresNothing) {
  pbx_.written = {MakeCall("a", "out", "ANSWERED", now_ - hours(2))};
  pbx_.fail = Error{"spojenie prerusene"};
  ImportResult got = ImportCalls(*store_, pbx_, *rating_, now_);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "spojenie prerusene");
  EXPECT_EQ(got.stored, 0);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(store_->GetState("last_import"), "");
}

// The first pass stores "a" and "b" and sets the point. In the second pass "c" is stored, the
// insert of "d" fails, and "e" is not stored, so stored is 1 and the store holds three calls. The
// point stays where the first pass set it.
TEST_F(ImportPass, InsertErrorKeepsEarlierCallsAndTheImportPoint) {
  pbx_.written = {MakeCall("a", "out", "ANSWERED", now_ - hours(5)), MakeCall("b", "in", "ANSWERED", now_ - hours(4))};
  ASSERT_FALSE(ImportCalls(*store_, pbx_, *rating_, now_).error);
  std::string point = store_->GetState("last_import");

  Call bad = MakeCall("d", "out", "ANSWERED", now_ - hours(2));
  bad.Dst = "0900666666";
  pbx_.written.push_back(MakeCall("c", "out", "ANSWERED", now_ - hours(3)));
  pbx_.written.push_back(bad);
  pbx_.written.push_back(MakeCall("e", "out", "ANSWERED", now_ - hours(1)));
  // This must run after the first pass, or that pass would fail too.
  BreakInsertsTo("0900666666");
  ImportResult got = ImportCalls(*store_, pbx_, *rating_, now_);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->message.find("malformed JSON"), std::string::npos) << got.error->message;
  EXPECT_EQ(got.stored, 1);
  std::vector<Call> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  // Sorted by id, the three stored calls are a, b and c.
  EXPECT_EQ(stored[2].UniqueID, "c");
  EXPECT_EQ(store_->GetState("last_import"), point);
}

// The hour-long call starts one minute after t0, well before the point at t0 + 30 minutes, and is
// written only when it ends. The second pass at t0 + 62 minutes must still store and price it, and
// it must leave the point unchanged.
TEST_F(ImportPass, ALongCallWrittenLateIsCaughtUp) {
  TimePoint t0 = now_ - hours(3);
  Call long_call = MakeCall("long", "out", "ANSWERED", t0 + minutes(1), 3590, 3600);
  pbx_.written = {MakeCall("a", "out", "ANSWERED", t0), MakeCall("b", "out", "ANSWERED", t0 + minutes(30))};
  ImportResult first = ImportCalls(*store_, pbx_, *rating_, t0 + minutes(35));
  EXPECT_EQ(first.stored, 2);
  std::string point = store_->GetState("last_import");

  // The PBX writes the hour-long call when it ends, long after the point moved.
  pbx_.written.push_back(long_call);
  ImportResult second = ImportCalls(*store_, pbx_, *rating_, t0 + minutes(62));
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.stored, 1);
  EXPECT_EQ(store_->GetState("last_import"), point);
  std::vector<Call> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].UniqueID, "long");
  EXPECT_EQ(stored[2].DstName, "Mobil");
}

// A call dated a day ahead is stored and logged once with its id and start. The point then stays
// within five minutes of now, so calls made after that pass are still read.
TEST_F(ImportPass, ACallDatedInTheFutureIsStoredButHoldsNoLaterCallBack) {
  Call ahead = MakeCall("zajtra", "out", "ANSWERED", now_ + hours(24));
  pbx_.written = {MakeCall("a", "out", "ANSWERED", now_ - hours(1)), ahead};
  LogCapture log;
  ImportResult first = ImportCalls(*store_, pbx_, *rating_, now_);
  ASSERT_FALSE(first.error) << first.error->message;
  EXPECT_EQ(first.stored, 2);
  auto point = ParseRFC3339(store_->GetState("last_import"));
  ASSERT_TRUE(point);
  // Had the point followed the future call, a fetch from five minutes before it would skip every
  // call made until then.
  EXPECT_LE(*point, now_ + minutes(5));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("zajtra"), std::string::npos) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(FormatRFC3339Local(ahead.Start)), std::string::npos) << log.lines()[0];

  // Calls made after the first pass are found, and the future call, read
  // again as known, is not logged again.
  pbx_.written.push_back(MakeCall("b", "out", "ANSWERED", now_ + minutes(1)));
  ImportResult second = ImportCalls(*store_, pbx_, *rating_, now_ + minutes(10));
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.stored, 1);
  // The future call is read again as already known, and no second line is logged for it.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(Stored().size(), 3u);

  // A point beyond the present (written before this rule) is not trusted:
  // the three-month default again.
  store_->SetState("last_import", FormatRFC3339Local(now_ + hours(24)));
  ImportCalls(*store_, pbx_, *rating_, now_);
  EXPECT_EQ(pbx_.fetched_since.back(), Local(2025, 12, 10, 12, 0));
}

// The factory hands out the fake PBX, failing while `factory_errors` holds
// texts; the loop counts its calls after a pass in `after_passes`.
class ImportLoopTest : public ImportPass {
 protected:
  // The factory hands out the texts in factory_errors_ as failures, front first. After that it
  // makes a new FakePBX that copies pbx_'s calls and batch size, and remembers it in handed_out_
  // so tests can change the collector the loop is using.
  ImportLoop MakeLoop(int64_t poll_sec) {
    auto factory = [this]() -> Result<std::unique_ptr<Collector>> {
      ++factory_calls_;
      if (!factory_errors_.empty()) {
        std::string text = factory_errors_.front();
        factory_errors_.erase(factory_errors_.begin());
        return Fail(text);
      }
      auto pbx = std::make_unique<FakePBX>();
      handed_out_ = pbx.get();
      handed_out_->written = pbx_.written;
      handed_out_->batch = pbx_.batch;
      return pbx;
    };
    // The after-pass hook only counts calls, so tests can see which rounds ran it.
    return ImportLoop(poll_sec, stav_, *store_, *rating_, factory, {}, kDefaultExtMaxLen, [this] { ++after_passes_; });
  }
  StavPripojenia stav_;
  std::vector<std::string> factory_errors_;
  int factory_calls_ = 0;
  int after_passes_ = 0;
  // Not owned here: the loop owns the collector, and this points at it so tests can make it fail
  // or add calls.
  FakePBX* handed_out_ = nullptr;
};

// The checks after a pass (the budgets') run after each pass that went
// through, and after no failed round.
TEST_F(ImportLoopTest, AfterPassRunsAfterEachSuccessfulPassOnly) {
  // Round 1 fails at the factory, round 2 connects and imports, round 3 fails at fetch, and rounds
  // 4 and 5 go through. That gives 0, 1, 1 and then 3 after-pass runs.
  ImportLoop loop = MakeLoop(30);
  factory_errors_ = {"odmietnute"};
  LogCapture log;
  loop.Round();
  EXPECT_EQ(after_passes_, 0);
  loop.Round();
  EXPECT_EQ(after_passes_, 1);
  ASSERT_NE(handed_out_, nullptr);
  handed_out_->fail = Error{"strata spojenia"};
  loop.Round();
  EXPECT_EQ(after_passes_, 1);
  handed_out_->fail.reset();
  loop.Round();
  loop.Round();
  EXPECT_EQ(after_passes_, 3);
}

TEST_F(ImportLoopTest, LogsEachDistinctFailureOnceAndKeepsTheCollector) {
  ImportLoop loop = MakeLoop(0);
  // A poll interval of 0 still gives a one-second pause between rounds.
  EXPECT_EQ(loop.Pause(), seconds(1));
  TimePoint now = std::chrono::system_clock::now();
  pbx_.written = {MakeCall("a", "out", "ANSWERED", now - hours(2)), MakeCall("b", "in", "ANSWERED", now - hours(1))};
  // The factory fails twice and then connects, so only three factory calls are expected.
  factory_errors_ = {"odmietnute", "odmietnute"};

  LogCapture log;
  auto lines = [&] {
    std::vector<std::string> messages;
    // Drops the first 20 characters and the last one of each log line, so only the message text is
    // compared.
    for (const std::string& line : log.lines()) messages.push_back(line.substr(20, line.size() - 21));
    return messages;
  };
  loop.Round();
  // The second identical factory failure adds no log line.
  loop.Round();
  EXPECT_FALSE(stav_.Info().ok);
  EXPECT_EQ(stav_.Info().chyba, "odmietnute");
  loop.Round();
  EXPECT_TRUE(stav_.Info().ok);
  EXPECT_EQ(stav_.Info().kolektor, "Falosna ustredna");
  ASSERT_NE(handed_out_, nullptr);
  handed_out_->fail = Error{"strata spojenia"};
  // After the fetch fails, the loop keeps the collector it has instead of calling the factory
  // again. The status still names it and keeps the last import time.
  loop.Round();
  loop.Round();
  InfoPripojenia failed = stav_.Info();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.chyba, "strata spojenia");
  EXPECT_EQ(failed.kolektor, "Falosna ustredna");
  EXPECT_TRUE(failed.posledny_import.has_value());
  handed_out_->fail.reset();
  // Recovery is logged once, and rounds with no new calls log nothing.
  loop.Round();
  loop.Round();

  EXPECT_EQ(factory_calls_, 3);
  EXPECT_EQ(after_passes_, 3);  // the rounds whose pass went through
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Ustredna nie je dostupna: odmietnute (skusam dalej kazdych 1 s)",
                         "Kolektor: Falosna ustredna - pripojene",
                         "Importovanych 2 novych hovorov",
                         "Chyba pri importe CDR: strata spojenia",
                         "Spojenie s ustrednou obnovene",
                     }));
  EXPECT_TRUE(stav_.Info().ok);
  EXPECT_EQ(stav_.Info().chyba, "");
}

// A write lock held by another connection makes the store fail while the PBX answers. The status
// then names the database as the source, and the failure and its recovery are logged with their
// own texts. A later fetch failure names the PBX again.
TEST_F(ImportLoopTest, ALocalDatabaseFailureIsNoPbxOutage) {
  ImportLoop loop = MakeLoop(30);
  TimePoint now = std::chrono::system_clock::now();
  pbx_.written = {MakeCall("a", "out", "ANSWERED", now - hours(2))};
  LogCapture log;
  loop.Round();
  ASSERT_TRUE(stav_.Info().ok);

  // Another process holds the write lock: the PBX answers, the store cannot
  // take the calls.
  sqlite3* other = nullptr;
  // BEGIN IMMEDIATE takes the write lock at once on the second connection, and it holds the lock
  // until the ROLLBACK below.
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // This call is added to the collector the loop already holds, so the next rounds try to store
  // it.
  handed_out_->written.push_back(MakeCall("b", "out", "ANSWERED", now - hours(1)));
  loop.Round();
  loop.Round();
  InfoPripojenia failed = stav_.Info();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.chyba, "database is locked");
  EXPECT_EQ(failed.zdroj_chyby, "databaza");
  // Once the lock is released, the next round stores "b", so the store ends up with both calls.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  loop.Round();
  EXPECT_TRUE(stav_.Info().ok);
  EXPECT_EQ(stav_.Info().zdroj_chyby, "");
  EXPECT_EQ(Stored().size(), 2u);

  handed_out_->fail = Error{"strata spojenia"};
  loop.Round();
  EXPECT_EQ(stav_.Info().zdroj_chyby, "ustredna");

  std::vector<std::string> messages;
  for (const std::string& line : log.lines()) messages.push_back(line.substr(20, line.size() - 21));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Kolektor: Falosna ustredna - pripojene",
                          "Importovanych 1 novych hovorov",
                          "Chyba lokalnej databazy pri importe: database is locked",
                          "Zapis do lokalnej databazy obnoveny",
                          "Importovanych 1 novych hovorov",
                          "Chyba pri importe CDR: strata spojenia",
                      }));
}

// Errors x, y and x each differ from the one before, so all three are logged: only a repeat of the
// same text is kept quiet.
TEST_F(ImportLoopTest, ADifferentErrorTextIsLoggedAgain) {
  ImportLoop loop = MakeLoop(30);
  factory_errors_ = {"x", "y", "x"};
  LogCapture log;
  loop.Round();
  loop.Round();
  loop.Round();
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_NE(log.lines()[2].find("Ustredna nie je dostupna: x (skusam dalej kazdych 30 s)"), std::string::npos);
}

TEST_F(ImportLoopTest, FullBatchesFollowAtOnceFromTheirNewestStartUntilOneIsShort) {
  ImportLoop loop = MakeLoop(30);
  // A burst within the look-back, larger than a batch; two calls share the
  // start at which the first batch ends.
  TimePoint t = std::chrono::system_clock::now() - minutes(3);
  // Seven calls with a batch of three. Three rounds return full batches and the fourth a short
  // one. The loop does not pause after a full batch, and all seven calls end up stored even though
  // "c" and "d" share a start.
  pbx_.batch = 3;
  pbx_.written = {MakeCall("a", "out", "ANSWERED", t),
                  MakeCall("b", "out", "ANSWERED", t + seconds(10)),
                  MakeCall("c", "out", "ANSWERED", t + seconds(20)),
                  MakeCall("d", "in", "ANSWERED", t + seconds(20)),
                  MakeCall("e", "out", "ANSWERED", t + seconds(30)),
                  MakeCall("f", "out", "ANSWERED", t + seconds(40)),
                  MakeCall("g", "out", "ANSWERED", t + seconds(50))};
  std::vector<std::chrono::seconds> pauses;
  std::vector<int> after_passes;
  for (int round = 0; round < 4; ++round) {
    loop.Round();
    // Pause is read after each round, so it shows the wait the round chose: 0 after a full batch,
    // the poll interval after a short one.
    pauses.push_back(loop.Pause());
    after_passes.push_back(after_passes_);
  }
  EXPECT_EQ(Stored().size(), 7u);
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{seconds(0), seconds(0), seconds(0), seconds(30)}));
  // Only once the backlog is read does the store hold the calls up to now.
  EXPECT_EQ(after_passes, (std::vector<int>{0, 0, 0, 1}));
  // The point ends at the newest start, "g" at t + 50 s.
  EXPECT_EQ(store_->GetState("last_import"), FormatRFC3339Local(t + seconds(50)));
}

}  // namespace

// LinkedIDStart reads the whole seconds between the last '-' and the dot of an Asterisk uniqueid,
// and it needs digits on both sides of the dot. Cases with a missing dot, nothing before or after
// it, a letter in either part, or seconds too large give nullopt.
TEST(LinkedIDStart, ReadsTheEpochOfAnAsteriskUniqueid) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"1772442000.17", 1772442000},
      {"pbx-1772442000.0", 1772442000},
      {"my-pbx-01-1772442000.3", 1772442000},  // a system name with dashes of its own
      {"", std::nullopt},
      {"1772442000", std::nullopt},
      {"1772442000.", std::nullopt},
      {".5", std::nullopt},
      {"pbx-.5", std::nullopt},
      {"pbx-17724x2000.5", std::nullopt},
      {"1772442000.5a", std::nullopt},
      {"9999999999.1", std::nullopt},  // beyond the clock's span
      {"99999999999999999999.1", std::nullopt},
  };
  for (const auto& [text, epoch] : cases) {
    SCOPED_TRACE(text);
    auto got = LinkedIDStart(text);
    // The presence of a value is compared first, so the value itself is only read when one was
    // expected.
    ASSERT_EQ(got.has_value(), epoch.has_value());
    if (epoch) {
      EXPECT_EQ(*got, TimePoint(seconds(*epoch)));
    }
  }
}

// The fake PBX that also counts its calls per hour for the reconciliation.
class CountingPBX : public FakePBX, public HourlyCounter {
 public:
  // An empty prefix, which the reconciliation is given as this collector's key prefix.
  std::string_view KeyPrefix() const override { return ""; }
  // Counts the calls started in [from, to) under their local hour, formatted as "%Y-%m-%d %H".
  Result<HourCounts> CountPerHour(TimePoint from, TimePoint to) override {
    HourCounts counts;
    for (const Call& c : Between(from, to)) ++counts[FormatLocal(c.Start, "%Y-%m-%d %H")];
    return counts;
  }
  // Returns the same calls the hour count saw, so a reconciliation that refetches an hour sees the
  // calls it counted.
  Result<std::vector<Call>> FetchBetween(TimePoint from, TimePoint to) override { return Between(from, to); }

 private:
  // The range is half-open: a call starting exactly at to belongs to the next range.
  std::vector<Call> Between(TimePoint from, TimePoint to) const {
    std::vector<Call> out;
    std::ranges::copy_if(written, std::back_inserter(out),
                         [&](const Call& c) { return c.Start >= from && c.Start < to; });
    return out;
  }
};

TEST_F(ImportLoopTest, ReconcilesOncePerIntervalAfterAPass) {
  CountingPBX* pbx = nullptr;
  // Reconciles at most once a second, over the last 48 hours, with no deep span. The factory
  // stores the collector it made in pbx, which is captured by reference, so the test can write
  // calls into it.
  ImportLoop loop(60, stav_, *store_, *rating_,
                  [&]() -> Result<std::unique_ptr<Collector>> {
                    auto made = std::make_unique<CountingPBX>();
                    pbx = made.get();
                    return made;
                  },
                  {.interval = seconds(1), .recent = hours(48), .deep = seconds(0)});
  // Counts stored calls over the last day plus one hour ahead, a span that covers both calls.
  TimePoint now = std::chrono::system_clock::now();
  CallMatch day;
  day.From = now - hours(24);
  day.To = now + hours(1);
  auto stored = [&] { return store_->CountCalls(day).value(); };
  loop.Round();
  ASSERT_NE(pbx, nullptr);
  // The calls are written into the live collector after the first round, so the second round
  // imports "a".
  pbx->written = {MakeCall("a", "out", "ANSWERED", now - hours(1))};
  loop.Round();
  EXPECT_EQ(stored(), 1);
  // Dated before the pass's window and ended before it: no fetch reads it.
  pbx->written.push_back(MakeCall("late", "in", "ANSWERED", now - hours(2)));
  LogCapture log;
  loop.Round();
  EXPECT_EQ(stored(), 1) << "reconciled before the interval ended";
  // Waits past the one-second interval so the next round may reconcile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  loop.Round();
  EXPECT_EQ(stored(), 2);
  // Reconciliation logs one line naming the hour it filled and how many records it added.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(fmt::format("Kontrola CDR: v hodine {}:00 doplnenych 1 chybajucich zaznamov",
                                            FormatLocal(now - hours(2), "%Y-%m-%d %H"))),
            std::string::npos)
      << log.lines()[0];
}

namespace {

// The stored conversations: key, legs, counted.
std::vector<std::string> StoredConversations(const std::string& path) {
  // RunSql returns each row as its columns joined by '|', so rows read as "key|legs|counted".
  return RunSql(path, "SELECT key, legs, counted FROM conversations ORDER BY key");
}

}  // namespace

// Each pass rebuilds the conversations of the calls it stored, also when an
// insert failed after them; an incomplete conversation counts once a pass
// runs 24 hours after it ended.
TEST_F(ImportPass, KeepsTheConversationsOfItsCalls) {
  // An incoming answered leg with the given linked id and dst. The dst decides whether the broken
  // index refuses the leg's insert.
  auto leg = [&](const std::string& id, const std::string& linkedid, TimePoint start, const std::string& dst) {
    Call c = MakeCall(id, "in", "ANSWERED", start);
    c.LinkedID = linkedid;
    c.Dst = dst;
    return c;
  };
  pbx_.written = {leg("L", "L", now_ - minutes(50), "102"), leg("M2", "M", now_ - minutes(45), "102"),
                  leg("x", "", now_ - minutes(40), "0999")};
  // Only "x" has dst "0999", so only its insert fails.
  BreakInsertsTo("0999");
  ImportResult first = ImportCalls(*store_, pbx_, *rating_, now_);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(StoredConversations(db_path_), (std::vector<std::string>{"L|1|1", "M|1|0"}));

  // Removing the index lets inserts to "0999" go through again.
  RunSql(db_path_, "DROP INDEX refuse");
  pbx_.written.push_back(leg("L2", "L", now_ - minutes(30), "103"));
  // Running 25 hours later puts every conversation more than 24 hours past its end, so each is
  // counted.
  ImportResult second = ImportCalls(*store_, pbx_, *rating_, now_ + hours(25));
  ASSERT_FALSE(second.error) << second.error->message;
  EXPECT_EQ(StoredConversations(db_path_), (std::vector<std::string>{"L|2|1", "M|1|1", "x|1|1"}));
}
