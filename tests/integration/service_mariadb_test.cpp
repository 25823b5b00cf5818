// The whole service against a real PBX database: the import loop fills the
// store in the background while the web interface, behind a password, shows
// the calls, the totals and the export.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "main/config_file.h"
#include "mariadb_server.h"
#include "service_runner.h"
#include "test_support.h"
#include "util/file.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kAuth = "Authorization: Basic YWRtaW46dGFqbmU=\r\n";  // admin:tajne

TEST(ServiceMariaDb, ImportedCallsReachTheWebInterface) {
  auto db = CdrDatabase::OnSharedServer();
  ASSERT_TRUE(db) << db.error().message;
  auto now = std::chrono::system_clock::now();
  // Three recent rows: 101 calling a mobile number (answered, 61 billable seconds), an outside
  // number calling 102, and 101 calling 102 without an answer. Each channel names either the
  // extension or the operator on its side.
  ASSERT_TRUE((*db)->Insert({
      {.calldate = WallClockText(now - 2h),
       .src = "101",
       .dst = "0903123456",
       .channel = "PJSIP/101-00000001",
       .dstchannel = "PJSIP/operator-00000002",
       .duration = 70,
       .billsec = 61,
       .uniqueid = "1.1"},
      {.calldate = WallClockText(now - 1h),
       .src = "0212345678",
       .dst = "102",
       .channel = "PJSIP/operator-00000003",
       .dstchannel = "PJSIP/102-00000004",
       .duration = 30,
       .billsec = 20,
       .uniqueid = "1.2"},
      {.calldate = WallClockText(now - 30min),
       .src = "101",
       .dst = "102",
       .channel = "PJSIP/101-00000005",
       .dstchannel = "PJSIP/102-00000006",
       .duration = 9,
       .billsec = 0,
       .disposition = "NO ANSWER",
       .uniqueid = "1.3"},
  }));
  TempDir dir;
  Config cfg = (*db)->ConfigFor();
  int port = FreePort();
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.PollSec = 1;
  // Setting AdminPass turns on the password, so any request without kAuth gets a 401.
  cfg.AdminPass = "tajne";
  cfg.Pricelist = "cennik.csv";
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json", ConfigJson(cfg), 0600));
  // Only the 09 prefix is priced, so only the outgoing mobile call gets a cost.
  ASSERT_TRUE(WriteFile(dir.path() + "/cennik.csv", "09;Mobil;O2;0,06;0;1;1\n", 0644));
  // Only 101 is given a name; the calls API and the export must show it as Sklad.
  ASSERT_TRUE(WriteFile(dir.path() + "/klapky.csv", "101;Sklad\n", 0644));

  RunningService service(dir.path());
  // Waiting for this line makes sure all three rows are in the store before the API is asked.
  ASSERT_TRUE(service.WaitForLog("Importovanych 3 novych hovorov")) << service.err();

  auto denied = HttpGet(port, "/api/info");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);

  auto info = HttpGet(port, "/api/info", kAuth);
  ASSERT_TRUE(info);
  auto status = nlohmann::json::parse(info->body);
  EXPECT_EQ(status["connection"]["ok"], true) << info->body;
  EXPECT_EQ(status["pricelist"], "cennik");
  EXPECT_EQ(status["extensions"].size(), 2u);

  auto calls = HttpGet(port, "/api/calls", kAuth);
  ASSERT_TRUE(calls);
  auto page = nlohmann::json::parse(calls->body);
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["calls"].size(), 3u);
  // The expected page lists the newest call first. Index 2 is the outgoing call from two hours
  // ago, and index 0 is the internal call from 30 minutes ago.
  const auto& out = page["calls"][2];
  EXPECT_EQ(out["direction"], "out");
  EXPECT_EQ(out["ext_name"], "Sklad");
  EXPECT_EQ(out["dst_name"], "Mobil");
  // 0.061 matches 61 billable seconds priced at 0.06 a minute (61 / 60 × 0.06).
  EXPECT_DOUBLE_EQ(out["cost"].get<double>(), 0.061);
  EXPECT_EQ(page["calls"][1]["direction"], "in");
  EXPECT_EQ(page["calls"][0]["direction"], "internal");

  auto csv = HttpGet(port, "/api/export.csv?ext=101", kAuth);
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  // The export must begin with the UTF-8 byte order mark and then the header.
  EXPECT_TRUE(
      csv->body.starts_with("\xEF\xBB\xBF"
                            "Dátum a čas;Klapka;Meno;"))
      << csv->body;
  EXPECT_NE(csv->body.find(";101;Sklad;101;0903123456;out;"), std::string::npos) << csv->body;
  // The cost in the export is written with four decimals.
  EXPECT_NE(csv->body.find(";ANSWERED;0.0610\n"), std::string::npos) << csv->body;
}

// With few descriptors allowed, idle keep-alive clients beyond them lock out
// neither a new client nor the import: the service raises its soft limit to
// the hard one and closes the longest-idle connections at its cap.
TEST(ServiceMariaDb, IdleClientsBeyondTheDescriptorLimitLockOutNoOne) {
  auto db = CdrDatabase::OnSharedServer();
  ASSERT_TRUE(db) << db.error().message;
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE((*db)->Insert({{.calldate = WallClockText(now - 2h), .src = "101", .dst = "102", .uniqueid = "2.1"},
                             {.calldate = WallClockText(now - 1h), .src = "102", .dst = "101", .uniqueid = "2.2"}}));
  TempDir dir;
  Config cfg = (*db)->ConfigFor();
  int port = FreePort();
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.PollSec = 1;
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json", ConfigJson(cfg), 0600));

  // The service starts with a soft limit of 256 and a hard limit of 512 open files. The check
  // below expects both to read 512, so the service must have raised its soft limit.
  RunningService service(dir.path(), std::pair<rlim_t, rlim_t>{256, 512});
  ASSERT_TRUE(service.WaitForLog("Importovanych 2 novych hovorov")) << service.err();
  auto limits = ReadFile("/proc/" + std::to_string(service.pid()) + "/limits");
  ASSERT_TRUE(limits);
  EXPECT_THAT(*limits, ::testing::ContainsRegex("Max open files +512 +512 ")) << *limits;

  std::vector<std::unique_ptr<TestClient>> idle;
  // 600 kept-open clients are more than even the raised limit of 512, so the service must close
  // idle connections to accept new ones. Each client gets its 200 before the next connects.
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<TestClient>(port));
    ASSERT_TRUE(idle.back()->Send("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto answer = idle.back()->Read();
    ASSERT_TRUE(answer) << "client " << i;
    EXPECT_EQ(answer->status, 200);
  }
  // A client arriving after all of them must still be served.
  auto fresh = HttpGet(port, "/api/info");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);

  // A row added after the flood must still be imported, so the import loop keeps working while
  // clients hold descriptors.
  ASSERT_TRUE((*db)->Insert({{.calldate = WallClockText(now - 1min), .src = "101", .dst = "103", .uniqueid = "2.3"}}));
  ASSERT_TRUE(service.WaitForLog("Importovanych 1 novych hovorov")) << service.err();
  // No AdminPass is set in this test, so the API answers without a login.
  auto calls = HttpGet(port, "/api/calls");
  ASSERT_TRUE(calls);
  EXPECT_EQ(nlohmann::json::parse(calls->body)["total"], 3);
}

}  // namespace
