/*
 * Exercises the call store against a real SQLite file in a temporary folder: schema creation and
 * migration, inserts and duplicates, filtered pages and totals, cursor-based chunk reads, batches
 * and use from several threads at once. Most tests build on StoreTest, which opens a fresh store
 * for each test, or on QueryTest, which adds ten fixed calls. RunSql reaches the same file through
 * a separate connection, either to inspect rows or to damage them between calls to the store. The
 * ChunkReads test goes below the Store interface to ChunkQuery, Lease and SQLite's statement
 * counters to measure how many rows one chunk visits.
 */
#include "store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "store/store_impl.h"
#include "test_support.h"

namespace {

// value() throws on a literal that does not parse, so a bad test time fails the test where it is
// built.
TimePoint At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// Every text field is non-empty, so a read-back compares real values rather than defaults; callers
// vary only the unique id and the start.
Call MakeCall(std::string unique_id, const char* start) {
  Call c;
  c.UniqueID = std::move(unique_id);
  c.Ext = "101";
  c.Src = "101";
  c.Dst = "0903123456";
  c.Direction = CallDirection::kOut;
  c.Start = At(start);
  c.Duration = 65;
  c.BillSec = 60;
  c.Status = "ANSWERED";
  c.Cost = 0.1235;
  c.DstName = "Mobil";
  c.Operator = "O2";
  c.Trunk = "T1";
  return c;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(path_);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store_ = std::move(*store);
  }

  // Members initialise in declaration order, so path_ is built from the temporary folder after
  // dir_ exists; the store opened in SetUp lives until the fixture is torn down.
  TempDir dir_;
  std::string path_ = dir_.path() + "/kalvion.db";
  std::unique_ptr<Store> store_;
};

// Lists every schema object by name, then reopens a file holding one row and checks that the list
// and the row are both unchanged, so opening an existing file neither recreates nor drops
// anything.
TEST_F(StoreTest, OpenCreatesSchemaAndReopenChangesNothing) {
  auto schema = RunSql(path_, "SELECT name FROM sqlite_master ORDER BY name");
  EXPECT_EQ(schema, (std::vector<std::string>{"budget_alerts",
                                              "call_totals",
                                              "call_totals_delete",
                                              "call_totals_insert",
                                              "call_totals_note",
                                              "call_totals_price",
                                              "call_totals_replaced",
                                              "call_totals_replaced_gone",
                                              "call_totals_update",
                                              "calls",
                                              "conversation_keys",
                                              "conversation_totals",
                                              "conversations",
                                              "idx_calls_channel",
                                              "idx_calls_dstchannel",
                                              "idx_calls_ext",
                                              "idx_calls_ext_start",
                                              "idx_calls_linkedid",
                                              "idx_calls_start",
                                              "idx_conversation_keys_conversation",
                                              "idx_conversations_ext_start",
                                              "idx_conversations_missed",
                                              "idx_conversations_returning",
                                              "idx_conversations_start",
                                              "idx_conversations_waiting",
                                              "sent_reports",
                                              "sqlite_autoindex_calls_1",
                                              "sqlite_autoindex_conversations_1",
                                              "sqlite_autoindex_state_1",
                                              "sqlite_sequence",
                                              "state"}));
  ASSERT_TRUE(store_->InsertCall(MakeCall("a", "2025-03-14T09:05:00Z")).value());
  // Closing the store first makes the second OpenStore work from the file alone.
  store_.reset();
  auto again = OpenStore(path_);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(RunSql(path_, "SELECT name FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(RunSql(path_, "SELECT unique_id FROM calls"), std::vector<std::string>{"a"});
}

// An unknown key reads as empty text, and a second SetState replaces the value rather than adding
// a row.
TEST_F(StoreTest, StateReadsEmptyUntilSetAndKeepsOneRowPerKey) {
  EXPECT_EQ(store_->GetState("last_import"), "");
  store_->SetState("last_import", "2025-03-14T09:05:00+01:00");
  store_->SetState("last_import", "2025-03-15T10:00:00+01:00");
  EXPECT_EQ(store_->GetState("last_import"), "2025-03-15T10:00:00+01:00");
  EXPECT_EQ(RunSql(path_, "SELECT value FROM state"), std::vector<std::string>{"2025-03-15T10:00:00+01:00"});
}

// InsertCall answers true for a new unique id and false for a repeat, and the repeat's other cost,
// names and trunk must not overwrite the stored row.
TEST_F(StoreTest, DuplicateInsertKeepsFirstRowUnchanged) {
  Call first = MakeCall("fpbx:1:2:3", "2025-03-14T09:05:00Z");
  ASSERT_EQ(store_->InsertCall(first), true);
  Call second = first;
  second.Cost = 9;
  second.DstName = "Iné";
  second.Operator = "X";
  second.Trunk = "T2";
  EXPECT_EQ(store_->InsertCall(second), false);
  auto page = store_->QueryCalls({.From = At("2025-01-01T00:00:00Z"), .To = At("2026-01-01T00:00:00Z")});
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->calls.size(), 1u);
  // The first row of a new file gets ID 1, so the expected copy must carry that ID before the
  // comparison.
  first.ID = 1;
  EXPECT_EQ(page->calls[0], first);
}

// A start of 00:30:00.987+01:00 is stored as UTC text without the fraction, 2025-03-13T23:30:00Z;
// the empty texts of a default Call are stored as '' and never as NULL.
TEST_F(StoreTest, InsertStoresUtcWholeSecondsAndEmptyTexts) {
  Call c;
  c.UniqueID = "x";
  c.Start = At("2025-03-14T00:30:00.987+01:00");
  ASSERT_EQ(store_->InsertCall(c), true);
  EXPECT_EQ(RunSql(path_, "SELECT start_time FROM calls"), std::vector<std::string>{"2025-03-13T23:30:00Z"});
  EXPECT_EQ(RunSql(path_,
                   "SELECT COUNT(*) FROM calls WHERE ext IS NULL OR src IS NULL OR dst IS NULL OR "
                   "direction IS NULL OR status IS NULL OR dst_name IS NULL OR operator IS NULL OR "
                   "trunk IS NULL"),
            std::vector<std::string>{"0"});
}

// The old file's calls table lacks the trunk column and the record columns, and opening adds them.
// RunSql prints NULL for the trunk, while the other added columns hold empty text and a sequence
// of 0. A NULL trunk reads back as empty text and is left out of Trunks().
TEST(StoreOpen, MigratesFileMadeWithOldSchema) {
  TempDir dir;
  std::string path = dir.path() + "/kalvion.db";
  MakeOldStoreFile(
      path, "('old', '101', '101', '0903', 'out', '2025-03-14T09:05:00Z', 65, 60, 'ANSWERED', 0.5, 'Mobil', 'O2')");
  auto store = OpenStore(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ(RunSql(path, "SELECT name FROM pragma_table_info('calls') WHERE name='trunk'"),
            std::vector<std::string>{"trunk"});
  EXPECT_EQ(RunSql(path, "SELECT trunk FROM calls"), std::vector<std::string>{"NULL"});
  EXPECT_EQ(RunSql(path, "SELECT linkedid, sequence, channel, dstchannel, lastapp, dialled FROM calls"),
            std::vector<std::string>{"|0||||"});
  auto page = (*store)->QueryCalls({.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")});
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->calls.size(), 1u);
  EXPECT_EQ(page->calls[0].UniqueID, "old");
  EXPECT_EQ(page->calls[0].Trunk, "");
  EXPECT_TRUE((*store)->Trunks().empty());
  // The migration runs once in the file's life.
  store->reset();
  // Opening the migrated file again must still succeed once the columns exist.
  EXPECT_TRUE(OpenStore(path).has_value());
}

// The late call is inserted first so that it gets ID 1. OldestOfConversation picks the earliest
// start among the calls that share a linked id, and gives an empty optional for an unknown id.
TEST_F(StoreTest, RecordFieldsReadBackAndConversationsFindTheirOldestCall) {
  Call late = MakeCall("b", "2025-03-14T09:30:00Z");
  late.LinkedID = "pbx-1741943100.7";
  late.Sequence = 12;
  late.Channel = "PJSIP/201-0000001a";
  late.DstChannel = "PJSIP/trunk-0000001b";
  late.LastApp = "Dial";
  late.Dialled = "0903123456";
  Call early = late;
  early.UniqueID = "a";
  early.Start = At("2025-03-14T09:05:00Z");
  ASSERT_TRUE(store_->InsertCall(late).value());
  ASSERT_TRUE(store_->InsertCall(early).value());
  auto read = store_->CallByID(1);
  // The outer layer holds a query error; the inner optional is empty when no row has that ID.
  ASSERT_TRUE(read.has_value() && read->has_value());
  late.ID = 1;
  EXPECT_EQ(**read, late);
  EXPECT_EQ(store_->OldestOfConversation(late.LinkedID).value(), std::optional(early.Start));
  EXPECT_EQ(store_->OldestOfConversation("other").value(), std::optional<TimePoint>());
}

// The SQLite error text is passed on as the message, both for a folder that does not exist and for
// a text file that has no database header.
TEST(StoreOpen, ReportsTheDatabaseError) {
  TempDir dir;
  auto missing = OpenStore(dir.path() + "/no/such/folder/kalvion.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "unable to open database file");

  std::string garbage = dir.path() + "/garbage.db";
  FILE* f = fopen(garbage.c_str(), "w");
  fputs("this is not a database, just some text that is long enough to have a header page", f);
  fclose(f);
  auto not_db = OpenStore(garbage);
  ASSERT_FALSE(not_db.has_value());
  EXPECT_EQ(not_db.error().message, "file is not a database");
}

// Ten calls of March 2025 (UTC) and one of April; the ids follow the order below.
class QueryTest : public StoreTest {
 protected:
  // All rows go in through one batch, and IDs follow the array order, so c1 gets 1 and c10 gets
  // 10. The closing UPDATE leaves c9 with a NULL trunk, which the trunk filter and trunk list
  // cases depend on.
  void SetUp() override {
    StoreTest::SetUp();
    struct Row {
      const char *uid, *ext, *src, *dst, *dir, *start;
      int64_t duration, billsec;
      const char* status;
      double cost;
      const char *dst_name, *op, *trunk;
    } rows[] = {
        {"c1", "101", "101", "0903111222", "out", "2025-03-01T00:00:00Z", 65, 60, "ANSWERED", 0.5, "Mobil", "O2", "T1"},
        {"c2", "101", "101", "0250123456", "out", "2025-03-05T10:00:00Z", 30, 0, "NO ANSWER", 0, "", "", "T1"},
        {"c3", "102", "0911000000", "102", "in", "2025-03-10T08:00:00Z", 120, 100, "ANSWERED", 0, "", "", "T2"},
        {"c4", "102", "102", "101", "internal", "2025-03-12T09:00:00Z", 10, 5, "ANSWERED", 0, "", "", ""},
        {"c5", "", "0905555555", "999", "in", "2025-03-15T12:00:00Z", 5, 0, "BUSY", 0, "", "", "T2"},
        {"c6", "103", "103", "00420123", "out", "2025-03-20T14:00:00Z", 200, 190, "answered", 2, "Česko 50", "Tmobile",
         "T2"},
        {"c7", "101", "101", "0903999888", "out", "2025-03-31T23:59:59Z", 40, 35, "ANSWERED", 0.25, "Mobil", "O2",
         "T1"},
        {"c8", "1010", "1010", "0903", "out", "2025-04-01T00:00:00Z", 60, 60, "ANSWERED", 1, "Mobil", "O2", "T1"},
        {"c9", "104", "104", "0212345678", "out", "2025-03-25T10:00:00Z", 60, 60, "ANSWERED", 0.3, "Pevná",
         "Slovak Telekom", "legacy"},
        {"c10", "777", "", "", "in", "2025-03-02T00:00:00Z", 0, 0, "FAILED", 0, "", "", ""},
    };
    auto batch = store_->Begin();
    ASSERT_TRUE(batch);
    for (const Row& r : rows) {
      // The aggregate follows Call's member order: ID 0 leaves the choice of ID to the store, and
      // the last two texts stay empty.
      Call c{0,           r.uid,      r.ext,     r.src,    r.dst,  *ParseDirection(r.dir),
             At(r.start), r.duration, r.billsec, r.status, r.cost, r.dst_name,
             r.op,        r.trunk,    "",        ""};
      ASSERT_EQ(store_->InsertCall(c), true) << r.uid;
    }
    ASSERT_TRUE(batch->Commit());
    RunSql(path_, "UPDATE calls SET trunk=NULL WHERE unique_id='c9'");  // a row from before the trunk column
  }

  // The range is half-open, so c8 at exactly April 1 00:00 falls outside it.
  CallFilter March() { return {.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")}; }

  // Unique ids of the calls of a page, in page order.
  static std::vector<std::string> UniqueIds(const std::vector<Call>& calls) {
    std::vector<std::string> ids;
    for (const Call& c : calls) ids.push_back(c.UniqueID);
    return ids;
  }
};

// Every case starts from March and changes one part of the filter. total always counts every
// match, whatever the limit and offset. Search acts like a case-insensitive LIKE over the source,
// the destination and the destination name, with ASCII folding only: "_" matches any non-empty
// field, "50%" matches both "Česko 50" and c2's 0250123456, and "česko" finds nothing. The ext
// filter with quotes finds no rows, so its value does not break into the SQL.
TEST_F(QueryTest, FiltersPagesAndCounts) {
  using Ids = std::vector<std::string>;
  // Pages come newest start first; c10 on March 2 sorts between c2 and c1, and c8 of April is
  // outside the period.
  const Ids all = {"c7", "c9", "c6", "c5", "c4", "c3", "c2", "c10", "c1"};
  struct Case {
    const char* name;
    std::function<void(CallFilter&)> change;
    Ids want;
    int64_t total;
  } cases[] = {
      {"period", [](CallFilter&) {}, all, 9},
      {"ext", [](CallFilter& f) { f.Ext = "101"; }, {"c7", "c2", "c1"}, 3},
      {"direction", [](CallFilter& f) { f.Direction = "in"; }, {"c5", "c3", "c10"}, 3},
      {"trunk skips NULL", [](CallFilter& f) { f.Trunk = "T1"; }, {"c7", "c2", "c1"}, 3},
      {"search 50%", [](CallFilter& f) { f.Search = "50%"; }, {"c6", "c2"}, 2},
      {"search _", [](CallFilter& f) { f.Search = "_"; }, {"c7", "c9", "c6", "c5", "c4", "c3", "c2", "c1"}, 8},
      {"search ASCII case", [](CallFilter& f) { f.Search = "mOBIL"; }, {"c7", "c1"}, 2},
      {"search other case", [](CallFilter& f) { f.Search = "česko"; }, {}, 0},
      {"search never ext", [](CallFilter& f) { f.Search = "777"; }, {}, 0},
      {"search src and dst", [](CallFilter& f) { f.Search = "101"; }, {"c7", "c4", "c2", "c1"}, 4},
      {"all at once",
       [](CallFilter& f) {
         f.Ext = "101";
         f.Direction = "out";
         f.Trunk = "T1";
         f.Search = "0903";
       },
       {"c7", "c1"},
       2},
      {"quote in value", [](CallFilter& f) { f.Ext = "101' OR '1'='1"; }, {}, 0},
      {"limit", [](CallFilter& f) { f.Limit = 2; }, {"c7", "c9"}, 9},
      {"limit and offset", [](CallFilter& f) { f.Limit = 2, f.Offset = 7; }, {"c10", "c1"}, 9},
      {"offset at end", [](CallFilter& f) { f.Offset = 9; }, {}, 9},
      {"negative offset", [](CallFilter& f) { f.Offset = -5; }, all, 9},
      {"negative limit", [](CallFilter& f) { f.Limit = -1; }, all, 9},
      {"from equals to", [](CallFilter& f) { f.To = f.From; }, {}, 0},
      {"from after to", [](CallFilter& f) { std::swap(f.From, f.To); }, {}, 0},
      {"to is exclusive",
       [](CallFilter& f) { f.To = At("2025-03-31T23:59:59.999Z"); },
       {"c9", "c6", "c5", "c4", "c3", "c2", "c10", "c1"},
       8},
      {"from drops its fraction", [](CallFilter& f) { f.From = At("2025-03-31T23:59:59.999Z"); }, {"c7"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallFilter f = March();
    c.change(f);
    auto page = store_->QueryCalls(f);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(UniqueIds(page->calls), c.want);
    EXPECT_EQ(page->total, c.total);
  }
}

TEST_F(QueryTest, CallsReadBackWithEveryField) {
  auto page = store_->QueryCalls(March());
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->calls.size(), 9u);
  // In newest-first order the third call is c6 (after c7 and c9), and the second is c9, whose
  // trunk was set to NULL.
  const Call& c6 = page->calls[2];
  EXPECT_EQ(c6, (Call{6, "c6", "103", "103", "00420123", CallDirection::kOut, At("2025-03-20T14:00:00Z"), 200, 190,
                      "answered", 2, "Česko 50", "Tmobile", "T2", "", ""}));
  EXPECT_EQ(page->calls[1].Trunk, "");  // NULL in the file
}

// The fourth field of a row counts only calls whose status is exactly ANSWERED. For 101 (c1, c2,
// c7) that gives 3 calls, 2 of them ANSWERED, 60+0+35 = 95 billed seconds and 0.5+0.25 = 0.75 in
// cost, while c6's lowercase "answered" leaves 103 at 0. c5's empty extension gets a row of its
// own. Only the period, the direction and the trunk narrow the totals.
TEST_F(QueryTest, SummaryTotalsPerExtension) {
  using Rows = std::vector<ExtSummary>;
  // Entries of equal cost come in no fixed order: compare them sorted by extension.
  auto sorted = [](Rows rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const ExtSummary& a, const ExtSummary& b) {
      return a.Cost != b.Cost ? a.Cost > b.Cost : a.Ext < b.Ext;
    });
    return rows;
  };
  auto p = Money::FromPrice;
  const Rows all = {{"103", "", 1, 0, 190, p(2)}, {"101", "", 3, 2, 95, p(0.75)}, {"104", "", 1, 1, 60, p(0.3)},
                    {"", "", 1, 0, 0, p(0)},      {"102", "", 2, 2, 105, p(0)},   {"777", "", 1, 0, 0, p(0)}};
  struct Case {
    const char* name;
    std::function<void(CallFilter&)> change;
    Rows want;
  } cases[] = {
      {"period", [](CallFilter&) {}, all},
      {"ext, search, limit and offset do not apply",
       [](CallFilter& f) {
         f.Ext = "101";
         f.Search = "nothing matches this";
         f.Limit = 1;
         f.Offset = 3;
       },
       all},
      {"direction",
       [](CallFilter& f) { f.Direction = "out"; },
       {{"103", "", 1, 0, 190, p(2)}, {"101", "", 3, 2, 95, p(0.75)}, {"104", "", 1, 1, 60, p(0.3)}}},
      {"trunk",
       [](CallFilter& f) { f.Trunk = "T2"; },
       {{"103", "", 1, 0, 190, p(2)}, {"", "", 1, 0, 0, p(0)}, {"102", "", 1, 1, 100, p(0)}}},
      {"no calls", [](CallFilter& f) { f.From = f.To; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallFilter f = March();
    c.change(f);
    auto rows = store_->Summary(f);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(sorted(*rows), c.want);
    // The unsorted rows are checked here, so the store itself must return costs in descending
    // order even though ties are compared after sorting.
    for (size_t i = 1; i < rows->size(); ++i) EXPECT_GE((*rows)[i - 1].Cost, (*rows)[i].Cost);
  }
}

// Byte order puts "1010" before "102" because '1' < '2' at the third byte. Empty and NULL values
// are left out, and c8 of April is listed, so these lists do not follow the period.
TEST_F(QueryTest, DistinctTrunksAndExtensionsInByteOrder) {
  EXPECT_EQ(store_->Trunks(), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(store_->Extensions(), (std::vector<std::string>{"101", "1010", "102", "103", "104", "777"}));
}

// A chunk size of 0 still returns one call with a cursor. Chunks of 3 over 9 matches give three
// full chunks, and each full chunk leaves a cursor, so a fourth, empty read ends the walk.
TEST_F(QueryTest, ReadCallChunkWalksTheMatchesChunkByChunk) {
  CallFilter f = March();
  f.Offset = 3;  // neither applies to chunks
  f.Limit = 1;
  auto first = store_->ReadCallChunk(f, std::nullopt, 0);  // at least one call
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(UniqueIds(first->calls), (std::vector<std::string>{"c7"}));
  ASSERT_TRUE(first->next);
  std::vector<std::string> seen;
  std::optional<CallCursor> after;
  int chunks = 0;
  do {
    auto chunk = store_->ReadCallChunk(f, after, 3);
    ASSERT_TRUE(chunk) << chunk.error().message;
    for (const std::string& id : UniqueIds(chunk->calls)) seen.push_back(id);
    after = chunk->next;
    ++chunks;
  } while (after);
  EXPECT_EQ(seen, (std::vector<std::string>{"c7", "c9", "c6", "c5", "c4", "c3", "c2", "c10", "c1"}));
  EXPECT_EQ(chunks, 4);  // a full chunk always leaves a cursor: the empty read after it ends the walk
}

TEST_F(QueryTest, ReadCallChunkSplitsASecondByIdAndFollowsTheStoredText) {
  // Five calls of one second (the newest IDs first) besides c2, then c2 with
  // a start that does not read, then one more: a cursor on c2 goes on below
  // its stored text.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(store_->InsertCall(MakeCall(fmt::format("s{}", i), "2025-03-05T10:00:00Z")), true);
  }
  ASSERT_EQ(store_->InsertCall(MakeCall("x", "2025-03-05T08:00:00Z")), true);
  // The stored start loses its zone and no longer parses, but the cursor compares stored text.
  // '2025-03-05T09:00:00' sorts below the 10:00:00Z calls, so with chunks of 2 the walk goes s4,s3
  // | s2,s1 | s0,c2 | x.
  RunSql(path_, "UPDATE calls SET start_time='2025-03-05T09:00:00' WHERE unique_id='c2'");
  CallFilter f = March();
  f.From = At("2025-03-05T00:00:00Z");
  f.To = At("2025-03-06T00:00:00Z");
  std::vector<std::string> seen;
  std::optional<CallCursor> after;
  do {
    auto chunk = store_->ReadCallChunk(f, after, 2);
    ASSERT_TRUE(chunk) << chunk.error().message;
    for (const std::string& id : UniqueIds(chunk->calls)) seen.push_back(id);
    after = chunk->next;
  } while (after);
  EXPECT_EQ(seen, (std::vector<std::string>{"s4", "s3", "s2", "s1", "s0", "c2", "x"}));
}

// The rows that one turn of a long read visits stay near the size of a chunk
// wherever the turn begins: a second upper bound beside the cursor walked the
// start index down from the period's end and re-read every newer call.
TEST(ChunkReads, ATurnVisitsItsOwnRowsOnly) {
  TempDir dir;
  std::string path = dir.path() + "/kalvion.db";
  auto store = OpenStore(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  const TimePoint begin = At("2025-01-01T00:00:00Z");
  constexpr int kCalls = 20000;
  {
    auto batch = (*store)->Begin();
    ASSERT_TRUE(batch.has_value());
    for (int i = 0; i < kCalls; ++i) {
      Call c = MakeCall(fmt::format("u{}", i), "2025-01-01T00:00:00Z");
      c.Start = begin + std::chrono::minutes(i);
      c.Ext = i % 2 ? "101" : "102";
      ASSERT_EQ((*store)->InsertCall(c), true);
    }
    ASSERT_TRUE(batch->Commit().has_value());
  }
  // A read-only connection of the test's own lets it prepare the chunk query directly and read
  // that statement's counters; SqliteDb closes it at scope end.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  SqliteDb owned(db);
  // The virtual machine's steps of one chunk of 100 after `after`, and the
  // calls it gave.
  auto steps = [&](const CallFilter& f, const std::optional<CallCursor>& after, int& rows) -> int {
    // ChunkQuery yields the SQL and parameters that the store would run for a chunk of 100 after
    // `after`.
    Condition q = ChunkQuery(f, after, 100);
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, q.sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    SqliteStmt stmt(raw);
    {
      Lease lease(raw);
      EXPECT_TRUE(lease.Bind(q.params).has_value());
      rows = 0;
      while (sqlite3_step(raw) == SQLITE_ROW) ++rows;
    }
    // VM_STEP counts the virtual machine steps this statement has taken; the 0 leaves the counter
    // as it is rather than resetting it.
    return sqlite3_stmt_status(raw, SQLITE_STMTSTATUS_VM_STEP, 0);
  };
  // Each pass runs once unfiltered and once with an ext filter that half of the calls match.
  for (const char* ext : {"", "101"}) {
    SCOPED_TRACE(ext);
    CallFilter f{.From = begin, .To = At("2026-01-01T00:00:00Z"), .Ext = ext};
    int rows = 0;
    int first = steps(f, std::nullopt, rows);
    EXPECT_EQ(rows, 100);
    // Near the oldest call: the newest calls lie far above the cursor.
    CallCursor cursor{FormatUtcStamp(begin + std::chrono::minutes(400)), 401};
    int late = steps(f, cursor, rows);
    EXPECT_EQ(rows, 100);
    EXPECT_LT(late, 2 * first) << "first turn " << first << " steps, a late one " << late;
  }
}

TEST_F(QueryTest, UnreadableRows) {
  // A start that is not RFC 3339 reads as the zero time, without an error.
  RunSql(path_, "UPDATE calls SET start_time='2025-03-20 14:00:00' WHERE unique_id='c6'");
  auto page = store_->QueryCalls(March());
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->calls[2].UniqueID, "c6");
  EXPECT_EQ(page->calls[2].Start, TimePoint{});

  // A direction other than the three texts reads as it is stored.
  RunSql(path_, "UPDATE calls SET direction='OUT' WHERE unique_id='c6'");
  auto odd = store_->QueryCalls(March());
  ASSERT_TRUE(odd.has_value()) << odd.error().message;
  // Only the exact lowercase texts map to a direction; "OUT" becomes kOther, and DirectionText
  // returns the stored text.
  EXPECT_EQ(odd->calls[2].Direction, CallDirection::kOther);
  EXPECT_EQ(DirectionText(odd->calls[2]), "OUT");
  // Restoring the direction keeps the NULL status below as the only unreadable value.
  RunSql(path_, "UPDATE calls SET direction='out' WHERE unique_id='c6'");

  // A NULL where a text belongs fails the whole answer, of a chunk too.
  RunSql(path_, "UPDATE calls SET status=NULL WHERE unique_id='c5'");
  // Every page of March includes c5, so the NULL status fails the whole page and the chunk of 100,
  // with an error message that names the column.
  auto failed = store_->QueryCalls(March());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "stĺpec status: nečitateľná hodnota");
  auto chunk = store_->ReadCallChunk(March(), std::nullopt, 100);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().message, "stĺpec status: nečitateľná hodnota");
  // The chunk before the unreadable row reads.
  EXPECT_TRUE(store_->ReadCallChunk(March(), std::nullopt, 3).has_value());

  // The totals do not read the status column's texts. A NULL extension is
  // unreadable in the sums over the calls; the kept totals hold it as empty
  // text, as they hold a NULL trunk.
  EXPECT_TRUE(store_->Summary(March()).has_value());
  RunSql(path_, "UPDATE calls SET ext=NULL WHERE unique_id='c1'");
  auto kept = store_->Summary(March());
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_TRUE(std::ranges::any_of(*kept, [](const ExtSummary& s) { return s.Ext.empty(); }));
  // Turning the kept totals off makes Summary sum over the calls, where c1's NULL extension fails
  // the answer.
  store_->SetUseTotals(false);
  EXPECT_FALSE(store_->Summary(March()).has_value());
}

// In early March Bratislava is UTC+1, so the local day March 1 runs from 2025-02-28T23:00Z up to
// but not including 2025-03-01T23:00Z. That leaves out the call at 23:59:59 the day before and the
// one at 00:00 on March 2. Each unique id is the call's start text, which shows which calls
// matched.
TEST_F(StoreTest, DayBoundsEastOfUtc) {
  ScopedTimeZone tz("Europe/Bratislava");
  for (const char* start : {"2025-02-28T23:59:59+01:00", "2025-03-01T00:30:00+01:00", "2025-03-01T23:59:59+01:00",
                            "2025-03-02T00:00:00+01:00"}) {
    ASSERT_EQ(store_->InsertCall(MakeCall(start, start)), true);
  }
  TimePoint day = ParseLocalDate("2025-03-01").value();
  auto page = store_->QueryCalls({.From = day, .To = AddLocalDate(day, 0, 0, 1)});
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->calls.size(), 2u);
  EXPECT_EQ(page->calls[0].UniqueID, "2025-03-01T23:59:59+01:00");
  EXPECT_EQ(page->calls[1].UniqueID, "2025-03-01T00:30:00+01:00");
  // The start read back formats in the local zone with the same +01:00 offset that was written.
  EXPECT_EQ(FormatRFC3339Local(page->calls[1].Start), "2025-03-01T00:30:00+01:00");
}

TEST_F(StoreTest, PageSizeDefaultsTo200WithoutUpperBound) {
  auto batch = store_->Begin();
  ASSERT_TRUE(batch);
  for (int i = 0; i < 250; ++i) {
    ASSERT_EQ(store_->InsertCall(MakeCall(fmt::format("u{}", i), "2025-03-14T09:05:00Z")), true);
  }
  ASSERT_TRUE(batch->Commit());
  CallFilter f{.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")};
  // A limit of zero or below falls back to a page of 200 while total still counts all 250; a limit
  // of a million returns all 250, so there is no upper cap.
  for (int64_t limit : {0, -7}) {
    f.Limit = limit;
    auto page = store_->QueryCalls(f);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->calls.size(), 200u);
    EXPECT_EQ(page->total, 250);
  }
  f.Limit = 1000000;
  EXPECT_EQ(store_->QueryCalls(f)->calls.size(), 250u);
}

TEST_F(StoreTest, TransactionHoldsInsertsUntilCommit) {
  auto batch = store_->Begin();
  ASSERT_TRUE(batch);
  // Only one batch can be open per store, so a second Begin fails while this one lasts.
  EXPECT_FALSE(store_->Begin());
  ASSERT_EQ(store_->InsertCall(MakeCall("a", "2025-03-14T09:05:00Z")), true);
  store_->SetState("last_import", "2025-03-14T10:05:00+01:00");
  // Reads see the committed calls only, as other connections do.
  CallFilter march{.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")};
  EXPECT_EQ(store_->QueryCalls(march)->total, 0);
  EXPECT_TRUE(store_->Extensions().empty());
  EXPECT_EQ(RunSql(path_, "SELECT COUNT(*) FROM calls"), std::vector<std::string>{"0"});
  ASSERT_TRUE(batch->Commit());
  EXPECT_EQ(store_->QueryCalls(march)->total, 1);
  EXPECT_EQ(store_->Extensions(), std::vector<std::string>{"101"});
  EXPECT_EQ(RunSql(path_, "SELECT COUNT(*) FROM calls"), std::vector<std::string>{"1"});
  // State set inside the batch is written by the same commit as the calls.
  EXPECT_EQ(RunSql(path_, "SELECT value FROM state"), std::vector<std::string>{"2025-03-14T10:05:00+01:00"});
  EXPECT_TRUE(batch->Commit());  // ended already: nothing to do
}

TEST_F(StoreTest, BatchDroppedWithoutCommitRollsBack) {
  {
    auto batch = store_->Begin();
    ASSERT_TRUE(batch);
    ASSERT_EQ(store_->InsertCall(MakeCall("a", "2025-03-14T09:05:00Z")), true);
    store_->SetState("last_import", "2025-03-14T10:05:00+01:00");
    EXPECT_EQ(store_->GetState("last_import"), "2025-03-14T10:05:00+01:00");  // the writer sees its own batch
    ImportBatch moved = std::move(*batch);                                    // the moved-from batch ends nothing
  }
  // The moved-to batch is destroyed at the closing brace without a commit, so the rows, the state
  // and the kept extension list all go back.
  EXPECT_EQ(RunSql(path_, "SELECT COUNT(*) FROM calls"), std::vector<std::string>{"0"});
  EXPECT_EQ(store_->GetState("last_import"), "");
  EXPECT_TRUE(store_->Extensions().empty());  // the remembered list went with the rows
  // Nothing is left open: the next batch begins and commits.
  auto next = store_->Begin();
  ASSERT_TRUE(next);
  ASSERT_EQ(store_->InsertCall(MakeCall("b", "2025-03-14T09:05:00Z")), true);
  ASSERT_TRUE(next->Commit());
  EXPECT_EQ(RunSql(path_, "SELECT COUNT(*) FROM calls"), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, ServesSeveralThreadsAtOnce) {
  // As the service sets it: the store's own connections meet each other's
  // locks of the shared log now and then (often under Wine), and wait them out.
  store_->SetBusyTimeout(std::chrono::seconds(5));
  // Three writers of 30 calls each give the 90 rows checked at the end. Every call uses extension
  // 101, so a reader can only ever see zero or one extension.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(store_->InsertCall(MakeCall(fmt::format("t{}-{}", t, i), "2025-03-14T09:05:00Z")), true);
        auto page = store_->QueryCalls({.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")});
        EXPECT_TRUE(page) << page.error().message;
      }
    });
  }
  // More readers than reading connections: the rest wait for one.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 20; ++i) {
        auto page = store_->QueryCalls({.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")});
        EXPECT_TRUE(page) << page.error().message;
        EXPECT_LE(store_->Extensions().size(), 1u);
      }
    });
  }
  // A further thread mixes totals with state reads while the writers insert.
  threads.emplace_back([this] {
    for (int i = 0; i < 60; ++i) {
      EXPECT_TRUE(store_->Summary(CallFilter{.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")}));
      store_->GetState("last_import");
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(RunSql(path_, "SELECT COUNT(*) FROM calls"), std::vector<std::string>{"90"});
}

TEST_F(StoreTest, ReadsDoNotWaitForTheWriter) {
  ASSERT_EQ(store_->InsertCall(MakeCall("a", "2025-03-14T09:05:00Z")), true);
  // A re-pricing batch holds the writer while it prices, until the reads
  // below are done (or for 5 s, when they wait for it).
  std::promise<void> held, reads_done;
  std::atomic<bool> released{false};
  std::thread writer([&] {
    RepriceCursor cursor;
    auto done = reads_done.get_future();
    auto priced = store_->RepriceBatch(At("2025-03-01T00:00:00Z"), At("2025-04-01T00:00:00Z"), cursor, 10, true,
                                       [&](StoredPrice&) {
                                         held.set_value();
                                         done.wait_for(std::chrono::seconds(5));
                                         released = true;
                                         return false;
                                       });
    EXPECT_TRUE(priced) << priced.error().message;
  });
  held.get_future().wait();
  CallFilter march{.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")};
  EXPECT_EQ(store_->QueryCalls(march)->total, 1);
  EXPECT_EQ(store_->Summary(march)->size(), 1u);
  // The chunk read, the totals and both lists must answer from committed data while the writer's
  // batch is still open.
  EXPECT_EQ(store_->ReadCallChunk(march, std::nullopt, 10)->calls.size(), 1u);
  EXPECT_EQ(store_->Extensions(), std::vector<std::string>{"101"});
  EXPECT_EQ(store_->Trunks(), std::vector<std::string>{"T1"});
  EXPECT_FALSE(released) << "the reads waited for the writer";
  reads_done.set_value();
  writer.join();
}

// The store's file is in WAL mode, so the other connection's open read transaction, begun by its
// SELECT, must not stop this insert from committing.
TEST_F(StoreTest, AnOpenReadOfAnotherConnectionDoesNotHoldUpTheWriter) {
  EXPECT_EQ(RunSql(path_, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT COUNT(*) FROM calls", nullptr, nullptr, nullptr), SQLITE_OK);
  auto added = store_->InsertCall(MakeCall("a", "2025-03-14T09:05:00Z"));
  EXPECT_TRUE(added.has_value() && *added) << (added ? "" : added.error().message);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

}  // namespace
