// The mail's MIME form, the reports' periods and the checks of the `mail`
// and `reports` configuration.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail.h"
#include "main/config_file.h"
#include "reports/reports.h"
#include "util/base64.h"
#include "util/time.h"

namespace {

// An all-ASCII subject comes back unchanged; a long UTF-8 one must become encoded words joined by
// CRLF and a space, each at most 75 characters, whose decoded bytes put together give the subject
// again.
TEST(Mime, SubjectIsEncodedInWordsThatNeverSplitALetter) {
  EXPECT_EQ(EncodeHeaderWord("Report 2026-11"), "Report 2026-11");
  std::string subject = "Vyúčtovanie hovorov: Mesačný report oddelenia Účtovníctvo – november 2026 ščťžýáíé";
  std::string encoded = EncodeHeaderWord(subject);
  std::string decoded;
  size_t at = 0;
  // Walks the folded words one by one; find gives npos for the last word, which then runs to the
  // end of the string.
  while (at < encoded.size()) {
    size_t end = encoded.find("\r\n ", at);
    std::string word = encoded.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_LE(word.size(), 75u);
    ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    // 10 is the length of the =?UTF-8?B? prefix and 12 is that plus the closing ?=, so the
    // substring is the base64 text alone.
    auto bytes = DecodeBase64(word.substr(10, word.size() - 12));
    ASSERT_TRUE(bytes);
    // Re-encoding the bytes of one word by themselves must produce no fold.
    EXPECT_EQ(EncodeHeaderWord(*bytes).find('\n'), std::string::npos);  // whole letters: one word again
    decoded += *bytes;
    // Skips the three-character CRLF-space separator; after the last word, at jumps to the end and
    // the loop stops.
    at = end == std::string::npos ? encoded.size() : end + 3;
  }
  EXPECT_EQ(decoded, subject);
  EXPECT_NE(EncodeHeaderWord("a\r\nBcc: x@y.sk"), "a\r\nBcc: x@y.sk");  // no header of its own
}

// Two recipients, a body with diacritics and LF line ends, and an attachment whose name has
// diacritics, quotes and spaces and whose 1000 bytes are all 0xff.
TEST(Mime, AttachmentHasAnAsciiNameBesideItsUtf8NameAndLinesOf78AtMost) {
  MailMessage m{.from = "kalvion@firma.sk",
                .to = {"a@firma.sk", "b@firma.sk"},
                .subject = "Test",
                .body = "Dobrý deň,\nriadok dva\n",
                .attachments = {{.file_name = "Vyúčtovanie \"hovorov\" 2026-11.xlsx",
                                 .content_type = "application/octet-stream",
                                 .bytes = std::string(1000, '\xff')}}};
  // The time is fixed so the Date header can be checked; 3 December 2026 falls on a Thursday.
  std::string mime = BuildMime(m, *ParseRFC3339("2026-12-03T08:05:09Z"));
  // Every LF, including those from the body's own line ends, must come as part of a CRLF.
  for (size_t i = 0; i < mime.size(); ++i) {
    if (mime[i] == '\n') {
      ASSERT_TRUE(i > 0 && mime[i - 1] == '\r') << "a bare LF at " << i;
    }
  }
  // end - at leaves out the CRLF, so each line's text must be 78 characters at most; text after
  // the last CRLF is not checked here.
  for (size_t at = 0, end; (end = mime.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_LE(end - at, 78u) << mime.substr(at, end - at);
  }
  // The name appears twice: filename* as percent-encoded UTF-8, where ú becomes %C3%BA, a space
  // %20 and a quote %22, and filename as ASCII with diacritics dropped and each quote turned into
  // an underscore, each parameter on its own folded line.
  EXPECT_NE(mime.find("\r\nContent-Disposition: attachment;\r\n"
                      " filename*=UTF-8''Vy%C3%BA%C4%8Dtovanie%20%22hovorov%22%202026-11.xlsx;\r\n"
                      " filename=\"Vyuctovanie _hovorov_ 2026-11.xlsx\"\r\n"),
            std::string::npos)
      << mime;
  // Recipients are folded one per line, the comma ending the first.
  EXPECT_NE(mime.find("\r\nTo: a@firma.sk,\r\n b@firma.sk\r\n"), std::string::npos);
  EXPECT_NE(mime.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(mime.find("\r\nMessage-ID: <"), std::string::npos);
  // Date comes first, the day of the month written without a leading zero.
  EXPECT_TRUE(mime.starts_with("Date: Thu, 3 Dec 2026 ")) << mime.substr(0, 40);
}

// A monthly report is due on its day for the month before and stays due on later days, and Day 31
// falls on 28 February; a weekly report's Day counts from Monday as 1, and from that weekday to
// Sunday the previous ISO week is due.
TEST(ReportPeriods, DueAndParsed) {
  auto report = [](const char* period, int64_t day) {
    return ReportConfig{.Name = "r", .Period = period, .Day = day, .To = {"a@firma.sk"}, .Dept = ""};
  };
  ReportConfig monthly = report("monthly", 3), end_of_month = report("monthly", 31);
  ReportConfig weekly = report("weekly", 3);  // Wednesday
  struct Case {
    const ReportConfig& report;
    const char* day;
    const char* due;  // empty: none
  } cases[] = {
      {monthly, "2026-12-02", ""},
      {monthly, "2026-12-03", "2026-11"},
      {monthly, "2027-01-20", "2026-12"},
      {end_of_month, "2027-02-27", ""},
      {end_of_month, "2027-02-28", "2027-01"},
      {weekly, "2026-12-01", ""},  // a Tuesday
      {weekly, "2026-12-02", "2026-W48"},
      {weekly, "2026-12-06", "2026-W48"},  // Wednesday and Sunday
      {weekly, "2027-01-06", "2026-W53"},  // 2026 has 53 ISO weeks
  };
  for (const Case& c : cases) {
    // Noon of the local date, so the instant lies well inside that day.
    auto due = DueReportPeriod(c.report, *ParseLocalDate(c.day) + std::chrono::hours(12));
    EXPECT_EQ(due ? due->text : "", c.due) << c.day;
    if (due) {
      // The period's text must parse back to the very same period.
      EXPECT_EQ(ParseReportPeriod(c.report, due->text), due);
    }
  }
  // Weeks start on Monday and to is the following Monday, so the range is half-open; a month
  // likewise ends on the first of the next month.
  auto week = ParseReportPeriod(weekly, "2026-W48");
  ASSERT_TRUE(week);
  EXPECT_EQ(week->from, *ParseLocalDate("2026-11-23"));
  EXPECT_EQ(week->to, *ParseLocalDate("2026-11-30"));
  auto month = ParseReportPeriod(monthly, "2026-11");
  ASSERT_TRUE(month);
  EXPECT_EQ(month->from, *ParseLocalDate("2026-11-01"));
  EXPECT_EQ(month->to, *ParseLocalDate("2026-12-01"));
  // bad[5] is 'W' only for the week-style strings, choosing the weekly report for them, and for
  // 26-11 it is the terminating null; 2025 has no ISO week 53, and a full date or a two-digit year
  // is refused.
  for (const char* bad : {"2025-W53", "2026-W00", "2026-13", "2026-00", "2026-11-01", "26-11"}) {
    EXPECT_FALSE(ParseReportPeriod(bad[5] == 'W' ? weekly : monthly, bad)) << bad;
  }
  // The text's kind must match the report's period, either way round.
  EXPECT_FALSE(ParseReportPeriod(weekly, "2026-11"));
  EXPECT_FALSE(ParseReportPeriod(monthly, "2026-W48"));
}

// Each case either loads or fails with a message holding the offending key as shown; reports
// without a mail section fail on mail.host, and weekly day 7 and a relay host with tls none are
// accepted.
TEST(MailConfigCheck, BadSectionsAreRefusedWithTheirKey) {
  const std::string mail = R"("mail": {"host": "smtp.firma.sk", "from": "kalvion@firma.sk"})";
  struct Case {
    std::string json;
    const char* error;  // empty: accepted
  } cases[] = {
      {"{" + mail + "}", ""},
      {"{" + mail + R"(, "reports": [{"name": "a", "period": "weekly", "day": 7, "to": ["x@firma.sk"]}]})", ""},
      {R"({"reports": [{"name": "a", "period": "monthly", "day": 1, "to": ["x@firma.sk"]}]})", "mail.host"},
      {R"({"mail": {"host": "smtp.firma.sk/x", "from": "k@firma.sk"}})", "kluc mail.host"},
      {R"({"mail": {"host": "smtp.firma.sk", "from": "k@firma.sk", "tls": "ssl"}})", "kluc mail.tls"},
      {R"({"mail": {"host": "smtp.firma.sk", "from": "k@firma.sk", "port": 70000}})", "kluc mail.port"},
      {R"({"mail": {"host": "smtp.firma.sk", "from": "kalvion"}})", "kluc mail.from"},
      {R"({"mail": {"host": "smtp.firma.sk", "from": "k@firma.sk", "tls": "none", "user": "k"}})", "kluc mail.user"},
      {R"({"mail": {"host": "relay.firma.local", "from": "k@firma.sk", "tls": "none"}})", ""},
      {R"({"mail": {"host": "smtp.firma.sk", "from": "k@firma.sk", "admin": "a b@firma.sk"}})", "kluc mail.admin"},
      {"{" + mail + R"(, "reports": [{"name": "a", "period": "daily", "day": 1, "to": ["x@firma.sk"]}]})",
       "kluc reports[0].period"},
      {"{" + mail + R"(, "reports": [{"name": "a", "period": "monthly", "day": 32, "to": ["x@firma.sk"]}]})",
       "kluc reports[0].day"},
      {"{" + mail + R"(, "reports": [{"name": "a", "period": "weekly", "day": 0, "to": ["x@firma.sk"]}]})",
       "kluc reports[0].day"},
      {"{" + mail + R"(, "reports": [{"name": "a", "period": "weekly", "day": 1, "to": []}]})", "kluc reports[0].to"},
      {"{" + mail + R"(, "reports": [{"name": "a", "period": "weekly", "day": 1, "to": ["x"]}]})",
       "kluc reports[0].to"},
      {"{" + mail +
           R"(, "reports": [{"name": "a", "period": "weekly", "day": 1, "to": ["x@firma.sk"]},
                            {"name": "a", "period": "monthly", "day": 1, "to": ["x@firma.sk"]}]})",
       "kluc reports[1].name"},
      {"{" + mail + R"(, "reports": [{"period": "weekly", "day": 1, "to": ["x@firma.sk"]}]})", "kluc reports[0].name"},
      {"{" + mail + R"(, "reports": {"name": "a"}})", "kluc reports"},
  };
  for (const Case& c : cases) {
    Config cfg = defaultConfig();
    Status st = DecodeConfig(c.json, cfg);
    // An empty expected message marks a case that must load.
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.json << ": " << st.error().message;
    } else {
      // ASSERT stops the case on success, so error() is never read from a good Status.
      ASSERT_FALSE(st) << c.json;
      EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    }
  }
}

TEST(MailConfigCheck, MailAndReportsReadBackAsWritten) {
  Config cfg = defaultConfig();
  // With no mail section set, the written JSON carries no mail key at all.
  EXPECT_EQ(ConfigJson(cfg).find("mail"), std::string::npos);  // the sample keeps its form
  cfg.Mail = MailConfig{.Host = "smtp.office365.com",
                        .Port = 587,
                        .Tls = "starttls",
                        .User = "u@firma.sk",
                        .Password = "dpapi:AAAA",
                        .From = "u@firma.sk",
                        .Admin = "it@firma.sk",
                        .CaFile = ""};
  cfg.Reports = {{.Name = "Mesačný", .Period = "monthly", .Day = 2, .To = {"a@firma.sk", "b@firma.sk"}, .Dept = ""},
                 {.Name = "Predaj", .Period = "weekly", .Day = 1, .To = {"c@firma.sk"}, .Dept = "Predaj"}};
  // The second pass adds trunks, so mail and reports must also read back beside a trunks section;
  // Trunks stays set afterwards.
  for (bool trunks : {false, true}) {
    if (trunks) cfg.Trunks = TrunkConfigs{{"T1", TrunkConfig{"O2", ""}}};
    Config read = defaultConfig();
    ASSERT_TRUE(DecodeConfig(ConfigJson(cfg), read)) << ConfigJson(cfg);
    // Anything lost or altered by writing and reading again makes the configs differ.
    EXPECT_EQ(read, cfg);
  }
}

}  // namespace
