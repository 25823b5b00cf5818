// The store after its process was killed: POSIX only (fork and SIGKILL).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "store/store.h"
#include "test_support.h"

namespace {

TimePoint At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

Call MakeCall(std::string unique_id) {
  Call c;
  c.UniqueID = std::move(unique_id);
  c.Ext = "101";
  c.Direction = CallDirection::kOut;
  c.Start = At("2025-03-14T09:05:00Z");
  // Wide rows, so that a batch outgrows the writer's page cache.
  c.DstName = std::string(1000, 'x');
  return c;
}

std::string IntegrityCheck(const std::string& path) {
  auto rows = RunSql(path, "PRAGMA integrity_check");
  return rows.empty() ? "no answer" : rows.front();
}

// The process ends by SIGKILL halfway through a batch large enough to spill
// into the log: the next open keeps the committed calls and nothing else.
TEST(StoreCrash, AProcessKilledInTheMiddleOfABatchKeepsWhatWasCommitted) {
  TempDir dir;
  std::string path = dir.path() + "/kalvion.db";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = OpenStore(path);
    if (!store) _exit(2);
    {
      auto batch = (*store)->Begin();
      for (int i = 0; i < 100; ++i) (*store)->InsertCall(MakeCall(fmt::format("a{}", i)));
      if (!batch || !batch->Commit()) _exit(3);
    }
    auto batch = (*store)->Begin();
    for (int i = 0; i < 100000; ++i) (*store)->InsertCall(MakeCall(fmt::format("b{}", i)));
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 4u << 20);  // the batch's pages in the log, uncommitted
  auto store = OpenStore(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ((*store)->QueryCalls({.From = At("2025-03-01T00:00:00Z"), .To = At("2025-04-01T00:00:00Z")})->total, 100);
  EXPECT_TRUE((*store)->InsertCall(MakeCall("c")).value());
  EXPECT_EQ(IntegrityCheck(path), "ok");
}

}  // namespace
