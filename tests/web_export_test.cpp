/*
 * Checks the CSV export through its route handler and through AppendCsvField: the bytes of each
 * field, the BOM and header line, the row order, which query parameters the export obeys, and how
 * it behaves when rows are read in turns, when a stored row cannot be read, and when another
 * connection holds a write lock on the database. Most tests insert calls through the fixture, run
 * the handler with Serve or call it directly, and split the recorded body with Lines. Every CSV
 * body starts with kBom and kHeader, so the first element of Lines is the header and the rest are
 * calls.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <set>

#include "util/time.h"
#include "web/handlers.h"
#include "web_api_fixture.h"

namespace {

using namespace std::chrono_literals;

// Expected in front of the header in every export, also when no call matches.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Thirteen columns; the last one carries the currency from the settings, which
// ExportTakesTheFilterButNotTheLimit checks by replacing its last five characters.
constexpr std::string_view kHeader =
    "Dátum a čas;Klapka;Meno;Zdroj;Volané číslo;Smer;Linka;Destinácia;Operátor;Trvanie (s);Účtované (s);Stav;"
    "Cena (EUR)\n";

// Splits at each line feed and drops the feeds; a final feed adds no empty line, so "a\nb\n" and
// "a\nb" both give {"a", "b"}, and an empty text gives no lines at all.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // When no feed is left, end is npos and substr above already took the rest, so the whole
    // remainder is dropped and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The cases fix the rules: a field holding a semicolon, quote, line feed or carriage return, a
// field starting with a blank (a no-break space too), or a field that is exactly a backslash and a
// dot goes in quotes with inner quotes doubled, while a trailing blank changes nothing. A field
// starting with =, @, +, -, tab or carriage return gets an apostrophe in front unless it reads as
// a signed number, so -0.5 and +421903123456 stay as they are while +1.2.3 and a lone + are
// guarded. When both rules apply, the apostrophe goes inside the quotes, as in -2+3;x.
TEST(WebExport, FieldsAreQuotedAndGuardedAgainstFormulas) {
  struct {
    std::string field;
    std::string want;
  } cases[] = {
      {"", ""},
      {"0903123456", "0903123456"},
      {"+421903123456", "+421903123456"},
      {"-5", "-5"},
      {"-0.5", "-0.5"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines\r", "\"two\nlines\r\""},
      {" lead", "\" lead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"=1+1", "'=1+1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"+1+2", "'+1+2"},
      {"-2+3;x", "\"'-2+3;x\""},
      {"+", "'+"},
      {"1.2.3", "1.2.3"},
      {"+1.2.3", "'+1.2.3"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},
      {"Neznáma destinácia", "Neznáma destinácia"},
  };
  // SCOPED_TRACE names the field in any failure, because all cases share one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string out;
    AppendCsvField(out, c.field);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(WebApiTest, ExportWritesBomHeaderAndOneRowPerCall) {
  ScopedTimeZone zone("Europe/Bratislava");
  // The destination holds a semicolon and a quote, so its cell is quoted and the quote doubled.
  Call first = MakeCall("a", "2026-08-14T09:05:07+02:00", "101", "09;12\"3");
  first.Cost = 0.12345;
  // Starts with =, so it gets an apostrophe, but it has no semicolon and so stays unquoted.
  Call second = MakeCall("b", "2026-08-14T10:00:00+02:00", "102", "=cmd|' /C calc'!A0");
  second.Direction = CallDirection::kIn;
  // A leading blank makes the source cell quoted.
  second.Src = " 0212345678";
  second.Duration = 5;
  second.BillSec = 0;
  second.Status = "NO ANSWER";
  second.Cost = 0;
  second.DstName = "";
  second.Operator = "";
  Insert(first);
  Insert(second);
  // The name of extension 101 starts with =, so the name column of the first call is guarded too.
  ASSERT_TRUE(names_->Replace({{"101", "=Sklad"}}));
  RecordingWriter w =
      Serve(MakeRoutes().Find("/api/export.csv"), "GET", "/api/export.csv?from=2026-08-01&to=2026-08-31");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  // The file name carries the current local date in %Y%m%d form.
  EXPECT_EQ(w.headers.Get("Content-Disposition"),
            "attachment; filename=\"hovory_" + FormatLocal(std::chrono::system_clock::now(), "%Y%m%d") + ".csv\"");
  // The later call comes first because rows run newest first. Prices have four decimals, so
  // 0.12345 becomes 0.1235 and 0 becomes 0.0000. The empty destination name and operator give
  // empty cells.
  EXPECT_EQ(w.body, std::string(kBom) + std::string(kHeader) +
                        "14.08.2026 10:00:00;102;;\" 0212345678\";'=cmd|' /C calc'!A0;in;T1;;;5;0;NO ANSWER;0.0000\n"
                        "14.08.2026 09:05:07;101;'=Sklad;101;\"09;12\"\"3\";out;T1;Mobil;O2;65;60;ANSWERED;"
                        "0.1235\n");
}

// A price that another program stored as text that is not a number: the
// export goes on with the field empty, logs the first such call once, and
// every total counts the price as 0.
TEST_F(WebApiTest, ExportWritesAPriceThatIsNotANumberEmpty) {
  ScopedTimeZone zone("Europe/Bratislava");
  for (const char* id : {"a", "b", "c"}) Insert(MakeCall(id, "2026-08-14T09:05:07+02:00"));
  // Writes the text 0,5 as the cost of calls a and c through plain SQL on the same database file,
  // past the store.
  RunSql(dir_.path() + "/kalvion.db", "UPDATE calls SET cost = '0,5' WHERE unique_id IN ('a', 'c')");
  LogCapture log;
  RecordingWriter w =
      Serve(MakeRoutes().Find("/api/export.csv"), "GET", "/api/export.csv?from=2026-08-01&to=2026-08-31");
  EXPECT_EQ(w.status, 200);
  std::vector<std::string> lines = Lines(w.body);
  // The header plus three calls.
  ASSERT_EQ(lines.size(), 4u) << w.body;
  // Only b kept a number, and it is the middle row; the two text prices come out as empty cells.
  EXPECT_THAT(lines[1], testing::EndsWith(";ANSWERED;")) << lines[1];
  EXPECT_THAT(lines[2], testing::EndsWith(";ANSWERED;0.1000")) << lines[2];
  EXPECT_THAT(lines[3], testing::EndsWith(";ANSWERED;")) << lines[3];
  // Two calls have a text price but only one log line is expected, and it names c, the first of
  // them the export reaches.
  EXPECT_THAT(log.lines(), testing::ElementsAre(testing::HasSubstr("cena hovoru c nie je cislo")));

  // To is the first of September, so the filter covers the whole of August.
  const CallFilter august{.From = *ParseLocalDate("2026-08-01"), .To = *ParseLocalDate("2026-09-01")};
  // Summary must give b's 0.1 alone with SetUseTotals both true and false, so each text price
  // counts as 0 either way.
  for (bool kept : {true, false}) {
    store_->SetUseTotals(kept);
    auto totals = store_->Summary(august);
    ASSERT_TRUE(totals.has_value()) << totals.error().message;
    ASSERT_EQ(totals->size(), 1u);
    EXPECT_EQ((*totals)[0].Cost, Money::FromPrice(0.1)) << kept;
  }
}

TEST_F(WebApiTest, ExportTakesTheFilterButNotTheLimit) {
  ScopedTimeZone zone("Europe/Bratislava");
  settings_.Currency = "CZK";
  auto batch = store_->Begin();
  ASSERT_TRUE(batch);
  for (int i = 0; i < 30; ++i) {
    // Odd i goes to extension 101 and even i to 102, 15 calls each; call 7 alone has a number
    // containing 777.
    Call c = MakeCall(fmt::format("c{:02}", i), "2026-03-10T10:00:00+01:00", i % 2 ? "101" : "102");
    // Calls start one minute apart from 10:00, so call i starts at 10:i.
    c.Start += std::chrono::minutes(i);
    c.Dst = i == 7 ? "0905777" : "0903000";
    Insert(c);
  }
  ASSERT_TRUE(batch->Commit());
  Handler export_csv = MakeRoutes().Find("/api/export.csv");
  auto rows = [&](const std::string& query) {
    RecordingWriter w = Serve(export_csv, "GET", "/api/export.csv?from=2026-03-01&to=2026-03-31" + query);
    std::vector<std::string> lines = Lines(w.body);
    // Settings set the currency to CZK, so the expected header swaps the trailing "EUR)\n" of
    // kHeader for "CZK)"; Lines has already dropped the feed.
    EXPECT_EQ(lines.at(0), std::string(kBom) + std::string(kHeader.substr(0, kHeader.size() - 5)) + "CZK)");
    return std::vector<std::string>(lines.begin() + 1, lines.end());
  };
  EXPECT_EQ(rows("").size(), 30u);
  // The limit is ignored and all 30 rows still come.
  EXPECT_EQ(rows("&limit=10").size(), 30u);
  // The offset is obeyed: newest first, calls 29 down to 20 are skipped, and the first row left is
  // call 19 at 10:19.
  std::vector<std::string> skipped = rows("&offset=10");
  ASSERT_EQ(skipped.size(), 20u);
  EXPECT_TRUE(skipped[0].starts_with("10.03.2026 10:19:00;")) << skipped[0];
  EXPECT_EQ(rows("&ext=101").size(), 15u);
  EXPECT_EQ(rows("&q=777").size(), 1u);
  // Every call is outgoing, so dir=in leaves no rows.
  EXPECT_EQ(rows("&dir=in").size(), 0u);
}

TEST_F(WebApiTest, ExportReadsInTurnsWithoutLosingOrRepeatingCalls) {
  // Whole groups of calls share one start second, some larger than one turn
  // of reading, so turns end inside groups.
  auto batch = store_->Begin();
  ASSERT_TRUE(batch);
  int id = 0;
  // Groups of 1500 and 5000 in turn over six seconds make 19500 calls. Each Src is id after its
  // increment, so the sources run from 1 to 19500 and are all distinct.
  for (int second = 0; second < 6; ++second) {
    int group = second % 2 ? 5000 : 1500;
    for (int i = 0; i < group; ++i) {
      Call c = MakeCall(std::to_string(id++), "2026-03-10T10:00:00+01:00");
      c.Start += std::chrono::seconds(second);
      c.Src = std::to_string(id);
      Insert(c);
    }
  }
  ASSERT_TRUE(batch->Commit());
  Handler export_csv = MakeRoutes().Find("/api/export.csv");
  // The newest second holds a group of 5000, so offsets 3 and 4500 both start the export inside a
  // group.
  for (int offset : {0, 3, 4500}) {
    SCOPED_TRACE(offset);
    RecordingWriter w =
        Serve(export_csv, "GET", "/api/export.csv?from=2026-03-01&to=2026-03-31&offset=" + std::to_string(offset));
    std::vector<std::string> lines = Lines(w.body);
    // The header plus 19500 minus the offset rows.
    ASSERT_EQ(lines.size(), 1u + id - offset);
    std::set<std::string> sources;
    // "~" sorts after every digit, so the first row always passes the order check.
    std::string previous_start = "~";
    for (size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string> fields;
      // at may equal the size, so a trailing empty field is kept; after the last field end is the
      // size and at passes it, which ends the loop.
      for (size_t at = 0, end; at <= lines[i].size(); at = end + 1) {
        end = lines[i].find(';', at);
        if (end == std::string::npos) end = lines[i].size();
        fields.push_back(lines[i].substr(at, end - at));
      }
      // Field 3 is the source column.
      sources.insert(fields.at(3));
      EXPECT_LE(fields.at(0), previous_start);  // newest first (one day: the text orders)
      previous_start = fields.at(0);
    }
    // As many distinct sources as rows means no call came twice, and together with the row count
    // above it means none was lost.
    EXPECT_EQ(sources.size(), lines.size() - 1);
  }
}

TEST_F(WebApiTest, ExportCutShortByTheStoreIsBrokenOffAndLogged) {
  {
    auto batch = store_->Begin();
    ASSERT_TRUE(batch);
    // 1500 calls one second apart, more than the 1000 that one turn of reading sends.
    for (int i = 0; i < 1500; ++i) {
      Call c = MakeCall(fmt::format("c{}", i), "2026-03-10T10:00:00+01:00");
      c.Start += std::chrono::seconds(i);
      Insert(c);
    }
    ASSERT_TRUE(batch->Commit());
  }
  // The oldest call no longer reads: the first chunk goes out whole, the
  // second fails after the head of the answer has gone.
  RunSql(dir_.path() + "/kalvion.db", "UPDATE calls SET status=NULL WHERE unique_id='c0'");

  LogCapture log;
  Routes routes = MakeRoutes();
  RecordingWriter w = Serve(routes.Find("/api/export.csv"), "GET", "/api/export.csv?from=2026-03-01&to=2026-03-31");
  EXPECT_EQ(w.status, 200);
  // The 1000 rows of the first turn arrive; the unreadable row is the oldest and falls in the
  // second turn.
  EXPECT_EQ(Lines(w.body).size(), 1u + 1000);
  EXPECT_TRUE(w.aborted) << "a short file must not end like a whole one";
  // A long page of calls is sent in turns as well, and broken off the same way.
  RecordingWriter page = Serve(routes.Find("/api/calls"), "GET", "/api/calls?from=2026-03-01&to=2026-03-31&limit=5000");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.aborted);
  // A cut page must not end the way a complete JSON answer does.
  EXPECT_FALSE(page.body.ends_with("}\n"));
  // The workbook is built before it is sent: a proper error answer.
  RecordingWriter xlsx =
      Serve(routes.Find("/api/export.xlsx"), "GET", "/api/export.xlsx?from=2026-03-01&to=2026-03-31");
  // Nothing was sent before the build failed, so an ordinary 500 answer goes out.
  EXPECT_EQ(xlsx.status, 500);
  EXPECT_FALSE(xlsx.aborted);
  // Exactly two log lines are expected: the CSV export and the calls list each log their break
  // along with how many calls went out, and the workbook adds none.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0],
              ::testing::HasSubstr("Export CSV preruseny chybou databazy po 1000 hovoroch: stĺpec status: "
                                   "nečitateľná hodnota"));
  EXPECT_THAT(log.lines()[1],
              ::testing::HasSubstr("Zoznam hovorov preruseny chybou databazy po 1000 hovoroch: stĺpec status: "
                                   "nečitateľná hodnota"));
}

// Records the answer; at its first write another connection begins a write
// transaction on the store's file and holds it until the end of the test.
class WriterBesideAnotherWriter : public RecordingWriter {
 public:
  explicit WriterBesideAnotherWriter(std::string path) : path_(std::move(path)) {}
  // Rolls back and closes the other connection if the first write opened it, so the held lock ends
  // with the writer.
  ~WriterBesideAnotherWriter() override {
    if (other_ == nullptr) return;
    sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other_);
  }
  bool Write(std::string_view bytes) override {
    // Only the first write opens the connection and starts the exclusive transaction; later writes
    // only record.
    if (other_ == nullptr) {
      EXPECT_EQ(sqlite3_open(path_.c_str(), &other_), SQLITE_OK);
      // BEGIN EXCLUSIVE takes the write lock at once, and the inserted row is never committed.
      EXPECT_EQ(sqlite3_exec(other_, "BEGIN EXCLUSIVE; INSERT INTO calls(unique_id) VALUES('other')", nullptr, nullptr,
                             nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(other_);
    }
    return RecordingWriter::Write(bytes);
  }

 private:
  std::string path_;
  sqlite3* other_ = nullptr;
};

TEST_F(WebApiTest, ExportRunsToItsEndWhileAnotherProcessWrites) {
  {
    auto batch = store_->Begin();
    ASSERT_TRUE(batch);
    // 2500 calls take three turns at 1000 a turn, so at least two turns read while the lock taken
    // at the first write is held.
    for (int i = 0; i < 2500; ++i) {
      Call c = MakeCall(fmt::format("c{}", i), "2026-03-10T10:00:00+01:00");
      c.Start += std::chrono::seconds(i);
      Insert(c);
    }
    ASSERT_TRUE(batch->Commit());
  }
  LogCapture log;
  Routes routes = MakeRoutes();
  WriterBesideAnotherWriter w(dir_.path() + "/kalvion.db");
  // Called directly instead of through Serve so that the handler writes into this writer.
  routes.Find("/api/export.csv")(MakeRequest("GET", "/api/export.csv?from=2026-03-01&to=2026-03-31"), w);
  EXPECT_FALSE(w.aborted);
  // Every stored call arrives, and the uncommitted row does not.
  EXPECT_EQ(Lines(w.body).size(), 1u + 2500);
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
}

TEST_F(WebApiTest, ExportOfNothingIsTheHeaderAlone) {
  RecordingWriter w =
      Serve(MakeRoutes().Find("/api/export.csv"), "GET", "/api/export.csv?from=2020-01-01&to=2020-01-02");
  // No call falls in those two days, so the body is the BOM and the header alone.
  EXPECT_EQ(w.body, std::string(kBom) + std::string(kHeader));
}

}  // namespace
