// The reports against a real mail server: Debian's aiosmtpd, started by the
// test on 127.0.0.1 with STARTTLS (a throwaway certificate) and
// authentication.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "departments/departments.h"
#include "extnames/extnames.h"
#include "mail_server.h"
#include "reports/reports.h"
#include "run_program.h"
#include "service_runner.h"
#include "store/store.h"
#include "test_support.h"
#include "util/file.h"
#include "util/time.h"
#include "web/web.h"

namespace {

// Builds an answered outgoing call of 61 billable seconds at 10:00 local time on `local_day`. The
// cost is set directly, so the report's sums do not depend on a price list.
Call MakeCall(const std::string& id, const std::string& ext, const std::string& trunk, const char* local_day,
              double cost) {
  Call c;
  c.UniqueID = id;
  c.Ext = ext;
  c.Src = ext;
  c.Dst = "0903123456";
  c.Direction = CallDirection::kOut;
  // `local_day` must parse; the optional is dereferenced without a check.
  c.Start = *ParseLocalDate(local_day) + std::chrono::hours(10);
  c.Duration = 70;
  c.BillSec = 61;
  c.Status = "ANSWERED";
  c.Cost = cost;
  c.Trunk = trunk;
  return c;
}

// Each test gets a new temporary folder, a free mail port, a certificate and a store holding five
// calls. The mail server is started by each test itself, because some tests need none running at
// first.
class MailSmtp : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ServerPort();
    // This makes the same throwaway certificate as MakeTestCertificate, but shows openssl's error
    // output if it fails.
    ProgramRun made =
        RunProgram("/usr/bin/openssl",
                   {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days",
                    "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                   dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    std::filesystem::create_directories(dir_.path() + "/data");
    auto store = OpenStore(dir_.path() + "/data/kalvion.db");
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    // November 2026: two departments' extensions and one of none; a
    // December call stays out of November's report.
    for (const Call& c : {MakeCall("1", "101", "T1", "2026-11-01", 1.5), MakeCall("2", "102", "T2", "2026-11-30", 0.25),
                          MakeCall("3", "201", "T1", "2026-11-15", 2), MakeCall("4", "999", "T1", "2026-11-20", 0.125),
                          MakeCall("5", "101", "T1", "2026-12-01", 7)}) {
      // The four calls of the reported month cost 1.5 + 0.25 + 2 + 0.125 = 3.875. The fifth call,
      // costing 7, falls in the next month and must not count.
      ASSERT_TRUE(store_->InsertCall(c));
    }
    // Predaj covers 100-199, which takes in 101 and 102, and Sklad covers 201. Extension 999
    // belongs to no department.
    ASSERT_TRUE(WriteFile(dir_.path() + "/oddelenia.csv", "oddelenie;klapky\nPredaj;100-199\nSklad;201\n", 0644));
    cfg_.Currency = "EUR";
    // No klapky.csv is written here, so the extensions have no names.
    cfg_.ExtNames = dir_.path() + "/klapky.csv";
    cfg_.Mail = MailConfig{.Host = "127.0.0.1",
                           .Port = port_,
                           .Tls = "starttls",
                           .User = "kalvion",
                           .Password = "tajne heslo",
                           .From = "kalvion@firma.sk",
                           .Admin = "",
                           .CaFile = dir_.path() + "/cert.pem"};
    // Day 3 makes a month's report due from the 3rd of the next month. The list repeats one
    // address in other letter case, and the test expects two envelope recipients, so that
    // duplicate must be dropped.
    cfg_.Reports = {ReportConfig{.Name = "Mesačný",
                                 .Period = "monthly",
                                 .Day = 3,
                                 .To = {"uctaren@firma.sk", "sef@firma.sk", "UCTAREN@firma.sk"},
                                 .Dept = ""}};
  }

  // The options of MailServer::TlsAuth for this fixture's folder.
  std::vector<std::string> TlsAuth() const {
    return {
        "--cert",     dir_.path() + "/cert.pem", "--key", dir_.path() + "/key.pem", "--user", "kalvion", "--password",
        "tajne heslo"};
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Store> store_;
  Config cfg_;
};

// Only the currency is set, matching cfg_.Currency, so the amounts in the mail end in EUR.
WebSettings ReportWeb() {
  WebSettings web;
  web.Currency = "EUR";
  return web;
}

// Noon keeps each simulated pass well inside its local day.
TimePoint LocalNoon(const char* day) { return *ParseLocalDate(day) + std::chrono::hours(12); }

TEST_F(MailSmtp, ScheduledReportGoesOncePerPeriodToEachRecipientAlsoAfterARestart) {
  MailServer server(dir_.path() + "/smtp", port_, TlsAuth());
  ASSERT_TRUE(server.ready());
  NewExtNameStoreResult names = NewExtNameStore(cfg_.ExtNames);
  NewDepartmentStoreResult departments = NewDepartmentStore(cfg_.ExtNames);
  WebSettings web = ReportWeb();
  ReportSources sources{cfg_, web, *store_, *names.store, *departments.store};
  {
    ReportScheduler scheduler(sources, *store_);
    // The day before the report day: nothing is due yet.
    scheduler.RunHere(LocalNoon("2026-12-02"));  // not yet due
    EXPECT_TRUE(server.Envelopes().empty());
  }
  // The service was down on the 3rd: the next start catches up.
  for (const char* day : {"2026-12-05", "2026-12-06"}) {
    ReportScheduler scheduler(sources, *store_);
    scheduler.RunHere(LocalNoon(day));
    scheduler.RunHere(LocalNoon(day));
  }
  std::vector<Json> envelopes = server.Envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0]["from"], "kalvion@firma.sk");
  EXPECT_EQ(envelopes[0]["to"], Json::array({"uctaren@firma.sk", "sef@firma.sk"}));
  // The store records the report by its name and month once it is sent.
  EXPECT_EQ(store_->ReportSent("Mesačný", "2026-11"), true);

  Json mail = OpenMail(dir_.path() + "/smtp", 1);
  EXPECT_EQ(mail["subject"], "Vyúčtovanie hovorov: Mesačný – november 2026");
  EXPECT_EQ(mail["file"], "Vyúčtovanie hovorov 2026-11.xlsx");
  EXPECT_EQ(mail["disposition"], "attachment");
  EXPECT_EQ(mail["attachments"], 1);
  // The store's totals of November, as /api/summary answers them.
  CallFilter november;
  // From the first of the reported month up to the first of the next, the same span the report
  // covers.
  november.From = *ParseLocalDate("2026-11-01");
  november.To = *ParseLocalDate("2026-12-01");
  auto summary = store_->Summary(november);
  ASSERT_TRUE(summary);
  int64_t calls = 0, answered = 0, billsec = 0;
  Money cost;
  for (const ExtSummary& s : *summary) {
    calls += s.Calls;
    answered += s.Answered;
    billsec += s.BillSec;
    cost += s.Cost;
  }
  EXPECT_EQ(calls, 4);
  std::string body = mail["body"];
  EXPECT_NE(body.find("Hovorov: 4\n"), std::string::npos) << body;
  // The 3.875 total, written with four decimals and a decimal comma.
  EXPECT_NE(body.find("Cena spolu: 3,8750 EUR"), std::string::npos) << body;

  ProgramRun dump = RunProgram(kPython, {Tool("xlsx_dump.py"), dir_.path() + "/smtp/attachment.xlsx"}, dir_.path());
  ASSERT_EQ(dump.status, 0) << dump.err;
  Json book = Json::parse(dump.out);
  EXPECT_EQ(book["sheets"], Json::array({"Hovory", "Oddelenia", "Klapky", "Linky"}));
  std::vector<double> expected = {static_cast<double>(calls), static_cast<double>(answered),
                                  static_cast<double>(billsec), cost.Value()};
  // The Spolu row of every totals sheet must equal the store's totals, including the cost as a
  // double.
  for (const char* sheet : {"Oddelenia", "Klapky", "Linky"}) EXPECT_EQ(SpoluRow(book[sheet]), expected) << sheet;
  EXPECT_EQ(book["Hovory"]["rows"].size(), 5u);  // the header and November's four
  std::vector<std::string> departments_listed;
  for (const Json& row : book["Oddelenia"]["rows"]) departments_listed.push_back(row[0][1]);
  // Sklad (cost 2) is expected ahead of Predaj (1.5 + 0.25 = 1.75). Extension 999 falls under the
  // row for no department, and the total comes last.
  EXPECT_EQ(departments_listed, (std::vector<std::string>{"Oddelenie", "Sklad", "Predaj", "Bez oddelenia", "Spolu"}));
}

TEST_F(MailSmtp, AFailedSendingIsLoggedOnceAndTriedAgainUntilItGoesThrough) {
  NewExtNameStoreResult names = NewExtNameStore(cfg_.ExtNames);
  NewDepartmentStoreResult departments = NewDepartmentStore(cfg_.ExtNames);
  WebSettings web = ReportWeb();
  // The report covers only Predaj's extensions.
  cfg_.Reports[0].Dept = "Predaj";
  ReportSources sources{cfg_, web, *store_, *names.store, *departments.store};
  ReportScheduler scheduler(sources, *store_);
  LogCapture log;
  auto failures = [&log] {
    int n = 0;
    for (const std::string& line : log.lines()) n += line.find("sa nepodarilo odoslat") != std::string::npos;
    return n;
  };
  // No server listens on port_ yet; both passes fail, but only one failure line is logged.
  scheduler.RunHere(LocalNoon("2026-12-04"));  // no server at all
  scheduler.RunHere(LocalNoon("2026-12-04"));
  EXPECT_EQ(failures(), 1);
  {
    std::vector<std::string> refusing = TlsAuth();
    refusing.push_back("--refuse");
    // With --refuse the sink turns the sending away. Its two passes add one more failure line, not
    // two.
    MailServer server(dir_.path() + "/refusing", port_, refusing);
    ASSERT_TRUE(server.ready());
    scheduler.RunHere(LocalNoon("2026-12-04"));
    scheduler.RunHere(LocalNoon("2026-12-04"));
    EXPECT_EQ(failures(), 2);
    EXPECT_TRUE(server.Envelopes().empty());
  }
  // Failed sends leave no sent mark, so later passes keep trying.
  EXPECT_EQ(store_->ReportSent("Mesačný", "2026-11"), false);
  MailServer server(dir_.path() + "/smtp", port_, TlsAuth());
  ASSERT_TRUE(server.ready());
  // One pass with a working server is enough to send.
  scheduler.RunHere(LocalNoon("2026-12-04"));
  ASSERT_EQ(server.Envelopes().size(), 1u);
  // Narrowed to its department: 101 and 102.
  EXPECT_NE(OpenMail(dir_.path() + "/smtp", 1)["body"].get<std::string>().find("Hovorov: 2\n"), std::string::npos);
}

TEST_F(MailSmtp, ABudgetAlertIsMailedToItsDepartmentAndTheAdministrator) {
  // A department file with a budget and addresses, giving Predaj two recipients.
  ASSERT_TRUE(WriteFile(dir_.path() + "/oddelenia.csv",
                        "oddelenie;klapky;rozpocet;adresy\nPredaj;100-199;10;veduci@firma.sk, sef@firma.sk\n", 0644));
  // This admin address equals one department address in other letter case, and the expected
  // recipient list holds it once.
  cfg_.Mail.Admin = "SEF@firma.sk";
  NewDepartmentStoreResult departments = NewDepartmentStore(cfg_.ExtNames);
  MailServer server(dir_.path() + "/smtp", port_, TlsAuth());
  ASSERT_TRUE(server.ready());
  MailedBudgetAlerts alerts(cfg_, *departments.store);
  LogCapture log;
  // An extension's own budget goes to its department's addresses.
  BudgetUse use{
      .Dept = "", .Ext = "101", .Spent = Money::FromUnits(90000), .Budget = Money::FromUnits(100000), .Addresses = {}};
  // Spent 90000 of 100000 units is over the 80 % threshold passed in. The expected text reads
  // 9,0000 of 10,0000 EUR, so 10000 units make one euro.
  alerts.Alert(BudgetAlert{.use = use, .threshold = 80, .month = "2026-12"});
  // The alert is mailed in the background, so the test polls for up to 300 × 50 ms = 15 s.
  for (int i = 0; i < 300 && server.Envelopes().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(server.Envelopes().size(), 1u);
  EXPECT_EQ(server.Envelopes()[0]["to"], Json::array({"veduci@firma.sk", "sef@firma.sk"}));
  Json mail = OpenMail(dir_.path() + "/smtp", 1);
  EXPECT_EQ(mail["subject"], "Rozpočet: klapka 101 – 80 % za 2026-12");
  EXPECT_NE(mail["body"].get<std::string>().find(
                "Klapka 101 dosiahla 80 % mesačného rozpočtu za 2026-12: minuté 9,0000 EUR z 10,0000 EUR."),
            std::string::npos)
      << mail["body"];
  // Mailing the alert does not remove its log line.
  ASSERT_EQ(log.lines().size(), 1u);  // the log's line stays
  EXPECT_NE(log.lines()[0].find("klapka 101 dosiahla 80 %"), std::string::npos) << log.lines()[0];
}

TEST_F(MailSmtp, SendReportModeSendsNowOrWritesTheMessageToAFile) {
  cfg_.Mail.CaFile = "cert.pem";
  std::string config = fmt::format(
      R"({{"data_dir": "data", "ext_names": "klapky.csv", "freepbx": {{"host": "127.0.0.1", "port": 1}},
"mail": {{"host": "127.0.0.1", "port": {}, "tls": "starttls", "user": "kalvion", "password": "tajne heslo",
"from": "kalvion@firma.sk", "ca_file": "cert.pem"}},
"reports": [{{"name": "mesacny", "period": "monthly", "day": 3, "to": ["uctaren@firma.sk"]}},
            {{"name": "tyzdenny", "period": "weekly", "day": 1, "to": ["sef@firma.sk"]}}]}})",
      port_);
  ASSERT_TRUE(WriteFile(dir_.path() + "/config.json", config, 0600));
  // The store is closed before the program runs, leaving the database file to the kalvion process.
  store_.reset();

  // A dry run writes the message to a file in the working folder and prints the file's name.
  ProgramRun dry = RunKalvion({"-send-report", "mesacny", "-period", "2026-11", "-dry-run"}, dir_.path());
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "report-2026-11.eml\n");
  std::string written = ReadFile(dir_.path() + "/report-2026-11.eml").value_or("");
  EXPECT_NE(written.find("Content-Disposition: attachment;"), std::string::npos);
  // A second dry run keeps the first file and writes a new one with the suffix -2.
  ProgramRun again = RunKalvion({"-send-report", "mesacny", "-period", "2026-11", "-dry-run"}, dir_.path());
  EXPECT_EQ(again.out, "report-2026-11-2.eml\n");

  // No mail server runs yet, so sending fails with status 1 and names the server it tried.
  ProgramRun absent = RunKalvion({"-send-report", "mesacny", "-period", "2026-11"}, dir_.path());
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("Report \"mesacny\" za 2026-11 sa nepodarilo odoslat: odoslanie posty cez 127.0.0.1:"),
            std::string::npos)
      << absent.err;

  MailServer server(dir_.path() + "/smtp", port_, TlsAuth());
  ASSERT_TRUE(server.ready());
  ProgramRun sent = RunKalvion({"-send-report", "tyzdenny", "-period", "2026-W48"}, dir_.path());
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(server.Envelopes().size(), 1u);
  EXPECT_EQ(server.Envelopes()[0]["to"], Json::array({"sef@firma.sk"}));
  // A manual sending is not the scheduled one.
  auto store = OpenStore(dir_.path() + "/data/kalvion.db");
  ASSERT_TRUE(store);
  // A manual send does not mark the period as sent, so the schedule still sends it.
  EXPECT_EQ((*store)->ReportSent("tyzdenny", "2026-W48"), false);

  // A malformed or missing -period exits with 2; a period of the wrong kind for the report, or an
  // unknown report name, exits with 1.
  for (auto [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"-send-report", "mesacny", "-period", "2026-11-01"}, 2},
           {{"-send-report", "mesacny"}, 2},
           {{"-send-report", "mesacny", "-period", "2026-W48"}, 1},
           {{"-send-report", "iny", "-period", "2026-11"}, 1},
       }) {
    EXPECT_EQ(RunKalvion(args, dir_.path()).status, status) << args.back();
  }
}

}  // namespace
