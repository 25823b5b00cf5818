// The service mails its reports by itself: after the import pass that finds
// a report due, through a real mail server with STARTTLS and a login, once
// per period also across a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "mail_server.h"
#include "main/config_file.h"
#include "mariadb_server.h"
#include "service_runner.h"
#include "test_support.h"
#include "util/file.h"
#include "util/time.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;

// Both the report run and the API check below rely on the shared server's own database, so this
// test can run in parallel with others that insert into `cdr`.
TEST(ServiceMail, TheDueReportGoesOutOnceWithTheTotalsOfTheApi) {
  auto db = CdrDatabase::OnSharedServer();
  ASSERT_TRUE(db) << db.error().message;
  // Two calls of the previous month, one of this month.
  TimePoint this_month = StartOfLocalMonth(std::chrono::system_clock::now());
  // Going back one month from the start of this local month gives the first instant of the
  // previous month, which is the period a monthly report due on day 1 covers.
  TimePoint last_month = AddLocalDate(this_month, 0, -1, 0);
  // The rows are 26 hours after last month starts, 3 hours before this month starts and 1 hour
  // after it starts. Two fall inside the reported month, one near each edge, and the third must be
  // left out of it.
  ASSERT_TRUE((*db)->Insert({
      {.calldate = WallClockText(last_month + 26h),
       .src = "101",
       .dst = "0903123456",
       .channel = "PJSIP/101-00000001",
       .dstchannel = "PJSIP/operator-00000002",
       .duration = 70,
       .billsec = 61,
       .uniqueid = "9.1"},
      {.calldate = WallClockText(this_month - 3h),
       .src = "102",
       .dst = "0212345678",
       .channel = "PJSIP/102-00000003",
       .dstchannel = "PJSIP/operator-00000004",
       .duration = 30,
       .billsec = 20,
       .uniqueid = "9.2"},
      {.calldate = WallClockText(this_month + 1h),
       .src = "101",
       .dst = "0903123456",
       .channel = "PJSIP/101-00000005",
       .dstchannel = "PJSIP/operator-00000006",
       .duration = 9,
       .billsec = 5,
       .uniqueid = "9.3"},
  }));
  TempDir dir;
  ASSERT_TRUE(MakeTestCertificate(dir.path()));
  // TlsAuth makes the sink demand STARTTLS and the same login that cfg.Mail sets below.
  MailServer server(dir.path() + "/smtp", ServerPort(), MailServer::TlsAuth(dir.path()));
  ASSERT_TRUE(server.ready());
  Config cfg = (*db)->ConfigFor();
  int port = FreePort();
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.PollSec = 1;
  // The price list and the CA file are written into `dir` and named here without a folder, so the
  // service, run in `dir`, has to find them there.
  cfg.Pricelist = "cennik.csv";
  cfg.Mail = MailConfig{.Host = "127.0.0.1",
                        .Port = server.port(),
                        .Tls = "starttls",
                        .User = "kalvion",
                        .Password = "tajne heslo",
                        .From = "kalvion@firma.sk",
                        .Admin = "",
                        .CaFile = "cert.pem"};
  // Day 1 makes the previous month's report due on the first pass, whatever today's date is.
  cfg.Reports = {
      ReportConfig{.Name = "mesacny", .Period = "monthly", .Day = 1, .To = {"uctaren@firma.sk"}, .Dept = ""}};
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json", ConfigJson(cfg), 0600));
  ASSERT_TRUE(WriteFile(dir.path() + "/cennik.csv", "09;Mobil;O2;0,06;0;1;1\n02;Pevna;ST;0,02;0;1;1\n", 0644));
  std::string period = FormatLocal(last_month, "%Y-%m");
  {
    RunningService service(dir.path());
    // This log line is the only sign that the send finished, so the envelope count is checked only
    // after it.
    ASSERT_TRUE(service.WaitForLog("Report mesacny za " + period + " odoslany")) << service.err();
    ASSERT_EQ(server.Envelopes().size(), 1u);

    // The workbook's totals are those of the API over the same month.
    std::string query =
        "/api/summary?from=" + FormatLocal(last_month, "%Y-%m-%d") + "&to=" + FormatLocal(this_month - 12h, "%Y-%m-%d");
    // The range ends 12 hours before this month starts, which is the last day of last month, so
    // the API sums exactly the reported month.
    auto summary = HttpGet(port, query);
    ASSERT_TRUE(summary);
    std::vector<double> api(4, 0);
    for (const Json& ext : Json::parse(summary->body)) {
      api[0] += ext["calls"].get<double>();
      api[1] += ext["answered"].get<double>();
      api[2] += ext["billsec"].get<double>();
      api[3] += ext["cost"].get<double>();
    }
    // Only the two calls of last month are counted; the one an hour into this month stays out.
    EXPECT_EQ(api[0], 2);
    Json mail = OpenMail(dir.path() + "/smtp", 1);
    EXPECT_EQ(mail["disposition"], "attachment");
    // The dump reads the attachment.xlsx that OpenMail saved from mail 1.
    ProgramRun dump = RunProgram(kPython, {Tool("xlsx_dump.py"), dir.path() + "/smtp/attachment.xlsx"}, dir.path());
    ASSERT_EQ(dump.status, 0) << dump.err;
    Json book = Json::parse(dump.out);
    std::vector<double> klapky = SpoluRow(book["Klapky"]);
    ASSERT_EQ(klapky.size(), 4u);
    // Calls, answered calls and billable seconds must match exactly; cost only within 1e-9, since
    // it is read back from the workbook as a double.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(klapky[i], api[i]) << i;
    EXPECT_NEAR(klapky[3], api[3], 1e-9);
  }
  // A restart sends nothing again for the same month.
  RunningService again(dir.path());
  // This marks that the restarted service is up before the wait for extra passes begins.
  ASSERT_TRUE(again.WaitForLog("Kolektor")) << again.err();
  // With PollSec 1, this gives the scheduler several chances to send again if the sent month were
  // not remembered across the restart.
  std::this_thread::sleep_for(4s);  // several passes
  EXPECT_EQ(server.Envelopes().size(), 1u) << again.err();
  EXPECT_EQ(again.err().find("Report mesacny"), std::string::npos) << again.err();
}

}  // namespace
