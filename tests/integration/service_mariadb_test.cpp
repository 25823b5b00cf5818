// The whole service against a real PBX database: the import loop fills the
// store in the background while the web interface, behind a password, shows
// the calls, the totals and the export.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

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
  cfg.AdminPass = "tajne";
  cfg.Pricelist = "cennik.csv";
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json", configJSON(cfg), 0600));
  ASSERT_TRUE(WriteFile(dir.path() + "/cennik.csv", "09;Mobil;O2;0,06;0;1;1\n", 0644));
  ASSERT_TRUE(WriteFile(dir.path() + "/klapky.csv", "101;Sklad\n", 0644));

  RunningService service(dir.path());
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
  const auto& out = page["calls"][2];
  EXPECT_EQ(out["direction"], "out");
  EXPECT_EQ(out["ext_name"], "Sklad");
  EXPECT_EQ(out["dst_name"], "Mobil");
  EXPECT_DOUBLE_EQ(out["cost"].get<double>(), 0.061);
  EXPECT_EQ(page["calls"][1]["direction"], "in");
  EXPECT_EQ(page["calls"][0]["direction"], "internal");

  auto csv = HttpGet(port, "/api/export.csv?ext=101", kAuth);
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  EXPECT_TRUE(
      csv->body.starts_with("\xEF\xBB\xBF"
                            "Dátum a čas;Klapka;Meno;"))
      << csv->body;
  EXPECT_NE(csv->body.find(";101;Sklad;101;0903123456;out;"), std::string::npos) << csv->body;
  EXPECT_NE(csv->body.find(";ANSWERED;0.0610\n"), std::string::npos) << csv->body;
}

}  // namespace
