#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "test_support.h"

namespace {

TimePoint At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// Runs `sql` on its own connection to the file at `path`; every row of the
// first column as text ("NULL" for NULL).
std::vector<std::string> Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    rows.emplace_back(text ? text : "NULL");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

Call MakeCall(std::string unique_id, const char* start) {
  Call c;
  c.UniqueID = std::move(unique_id);
  c.Ext = "101";
  c.Src = "101";
  c.Dst = "0903123456";
  c.Direction = "out";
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

  TempDir dir_;
  std::string path_ = dir_.path() + "/kalvion.db";
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, OpenCreatesSchemaAndReopenChangesNothing) {
  auto schema = Sql(path_, "SELECT name FROM sqlite_master ORDER BY name");
  EXPECT_EQ(schema, (std::vector<std::string>{"calls", "idx_calls_ext", "idx_calls_start", "sqlite_autoindex_calls_1",
                                              "sqlite_autoindex_state_1", "sqlite_sequence", "state"}));
  ASSERT_TRUE(store_->InsertCall(MakeCall("a", "2025-03-14T09:05:00Z")).value());
  store_.reset();
  auto again = OpenStore(path_);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(Sql(path_, "SELECT name FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(Sql(path_, "SELECT unique_id FROM calls"), std::vector<std::string>{"a"});
}

TEST_F(StoreTest, StateReadsEmptyUntilSetAndKeepsOneRowPerKey) {
  EXPECT_EQ(store_->GetState("last_import"), "");
  store_->SetState("last_import", "2025-03-14T09:05:00+01:00");
  store_->SetState("last_import", "2025-03-15T10:00:00+01:00");
  EXPECT_EQ(store_->GetState("last_import"), "2025-03-15T10:00:00+01:00");
  EXPECT_EQ(Sql(path_, "SELECT value FROM state"), std::vector<std::string>{"2025-03-15T10:00:00+01:00"});
}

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
  first.ID = 1;
  EXPECT_EQ(page->calls[0], first);
}

TEST_F(StoreTest, InsertStoresUtcWholeSecondsAndEmptyTexts) {
  Call c;
  c.UniqueID = "x";
  c.Start = At("2025-03-14T00:30:00.987+01:00");
  ASSERT_EQ(store_->InsertCall(c), true);
  EXPECT_EQ(Sql(path_, "SELECT start_time FROM calls"), std::vector<std::string>{"2025-03-13T23:30:00Z"});
  EXPECT_EQ(Sql(path_, "SELECT COUNT(*) FROM calls WHERE ext IS NULL OR src IS NULL OR dst IS NULL OR "
                       "direction IS NULL OR status IS NULL OR dst_name IS NULL OR operator IS NULL OR "
                       "trunk IS NULL"),
            std::vector<std::string>{"0"});
}

}  // namespace
