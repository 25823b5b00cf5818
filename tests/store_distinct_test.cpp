// The lists of distinct extensions and trunks stay right while they are kept
// in memory between requests.

#include <gtest/gtest.h>

#include "store/store.h"
#include "test_support.h"
#include "util/time.h"

namespace {

Call MakeCall(std::string id, std::string ext, std::string trunk) {
  Call c;
  c.UniqueID = std::move(id);
  c.Ext = std::move(ext);
  c.Trunk = std::move(trunk);
  c.Direction = CallDirection::kOut;
  c.Start = *ParseRFC3339("2026-03-10T10:00:00Z");
  return c;
}

using List = std::vector<std::string>;

TEST(StoreDistinct, ListsFollowInsertsAndChangesFromOtherConnections) {
  TempDir dir;
  std::string path = dir.path() + "/kalvion.db";
  auto store = OpenStore(path);
  ASSERT_TRUE(store.has_value());
  Store& s = **store;
  EXPECT_EQ(s.Extensions(), List{});
  EXPECT_EQ(s.Trunks(), List{});
  ASSERT_TRUE(s.InsertCall(MakeCall("a", "102", "T2")));
  ASSERT_TRUE(s.InsertCall(MakeCall("b", "1010", "")));
  EXPECT_EQ(s.Extensions(), (List{"1010", "102"}));
  EXPECT_EQ(s.Trunks(), List{"T2"});

  // Kept lists take new calls in byte order, and nothing of an ignored one.
  ASSERT_TRUE(s.InsertCall(MakeCall("c", "101", "T1")));
  ASSERT_TRUE(s.InsertCall(MakeCall("d", "", "T3")));
  auto ignored = s.InsertCall(MakeCall("a", "999", "T9"));
  ASSERT_TRUE(ignored.has_value());
  EXPECT_FALSE(*ignored);
  EXPECT_EQ(s.Extensions(), (List{"101", "1010", "102"}));
  EXPECT_EQ(s.Trunks(), (List{"T1", "T2", "T3"}));

  // Calls of a transaction once it commits; nothing of one rolled back.
  auto batch = s.Begin();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(s.InsertCall(MakeCall("e", "2", "T0")));
  EXPECT_EQ(s.Extensions(), (List{"101", "1010", "102"}));
  ASSERT_TRUE(batch->Commit());
  EXPECT_EQ(s.Extensions(), (List{"101", "1010", "102", "2"}));
  EXPECT_EQ(s.Trunks(), (List{"T0", "T1", "T2", "T3"}));
  {
    auto dropped = s.Begin();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(s.InsertCall(MakeCall("f", "3", "T4")));
  }
  EXPECT_EQ(s.Extensions(), (List{"101", "1010", "102", "2"}));

  // A list read while a batch is open shows the batch's calls once they
  // commit.
  {
    auto fresh = OpenStore(path);
    ASSERT_TRUE(fresh.has_value());
    auto open_batch = (*fresh)->Begin();
    ASSERT_TRUE(open_batch);
    ASSERT_TRUE((*fresh)->InsertCall(MakeCall("g", "4", "T5")));
    EXPECT_EQ((*fresh)->Extensions(), (List{"101", "1010", "102", "2"}));
    ASSERT_TRUE(open_batch->Commit());
    EXPECT_EQ((*fresh)->Extensions(), (List{"101", "1010", "102", "2", "4"}));
  }
  EXPECT_EQ(s.Extensions(), (List{"101", "1010", "102", "2", "4"}));  // another connection's commit

  RunSql(path, "DELETE FROM calls WHERE ext IN ('101', '2', '4')");
  EXPECT_EQ(s.Extensions(), (List{"1010", "102"}));
  EXPECT_EQ(s.Trunks(), (List{"T2", "T3"}));
}

}  // namespace
