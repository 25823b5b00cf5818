// The removal of old calls: the months that retention_months keeps, and
// -purge-before end to end.

#include <gtest/gtest.h>

#include <map>

#include "core/config.h"
#include "main/config_file.h"
#include "main/retention.h"
#include "run_program.h"
#include "store/store.h"
#include "test_support.h"
#include "util/file.h"

namespace {

// Each cutoff is local midnight of the first of a month: with 0 months only the current month is
// kept, with 1 the month before it too, and 13 months back from January 2026 is December 2024.
TEST(Retention, KeepsTheCurrentMonthAndTheOnesBefore) {
  ScopedTimeZone zone("Europe/Bratislava");
  struct Case {
    const char* now;
    int64_t months;
    const char* cutoff;  // local midnight
  } cases[] = {
      {"2026-12-18T04:00:00Z", 0, "2026-12-01"},
      {"2026-12-18T04:00:00Z", 1, "2026-11-01"},
      {"2026-03-31T22:30:00Z", 1, "2026-03-01"},  // already 1 April locally
      {"2026-01-05T12:00:00Z", 13, "2024-12-01"},
  };
  // The third case is 00:30 on 1 April in Bratislava summer time, so the local month decides, not
  // the UTC one.
  for (const Case& c : cases) {
    EXPECT_EQ(RetentionCutoff(*ParseRFC3339(c.now), c.months), *ParseLocalDate(c.cutoff)) << c.now << " " << c.months;
  }
}

// -purge-before counts with -dry-run and removes otherwise what started
// before local midnight of its day; a malformed day is a malformed command
// line.
TEST(RetentionProgram, PurgeBeforeADay) {
  ScopedTimeZone zone("UTC");
  TempDir dir;
  Config cfg = defaultConfig();
  cfg.DataDir = dir.path() + "/data";
  cfg.FreePBX.Host = "127.0.0.1";
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json", ConfigJson(cfg), 0644));
  const std::map<std::string, std::string> env = {{"TZ", "UTC"}};
  ASSERT_TRUE(MakeFolders(cfg.DataDir, 0755));
  const std::string db = cfg.DataDir + "/kalvion.db";
  {
    auto store = OpenStore(db);
    ASSERT_TRUE(store);
    // Two calls before midnight of 1 March, the second at the final second of February, and one
    // exactly at midnight, which is kept.
    for (const char* start : {"2026-02-27T10:00:00Z", "2026-02-28T23:59:59Z", "2026-03-01T00:00:00Z"}) {
      Call c;
      // The start text doubles as the unique id, so the call that remains can be read back by it.
      c.UniqueID = start;
      c.Ext = "201";
      c.Status = "ANSWERED";
      c.Start = *ParseRFC3339(start);
      ASSERT_TRUE((*store)->InsertCall(c));
    }
  }
  ProgramRun dry = RunKalvion({"-purge-before", "2026-03-01", "-dry-run"}, dir.path(), "", env);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "Hovory zacate pred 2026-03-01 (skusobne - nic sa nevymazalo): 2 hovorov, 0 rozhovorov\n");
  EXPECT_EQ(RunSql(db, "SELECT COUNT(*) FROM calls"), std::vector<std::string>{"3"});
  ProgramRun run = RunKalvion({"-purge-before", "2026-03-01"}, dir.path(), "", env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Vymazane hovory zacate pred 2026-03-01: 2 hovorov, 0 rozhovorov; sucty zostavaju\n");
  EXPECT_EQ(RunSql(db, "SELECT unique_id FROM calls"), std::vector<std::string>{"2026-03-01T00:00:00Z"});
  // The totals still count all three calls after two were removed.
  EXPECT_EQ(RunSql(db, "SELECT SUM(calls) FROM call_totals WHERE span = 2"), std::vector<std::string>{"3"});
  // 30 February is malformed: status 2.
  EXPECT_EQ(RunKalvion({"-purge-before", "2026-02-30"}, dir.path(), "", env).status, 2);
}

}  // namespace
