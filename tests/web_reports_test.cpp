// The accountant's reports: totals per trunk, destination and day, and the
// Excel workbook, checked against the calls list and an independent reader.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <map>

#include "run_program.h"
#include "util/file.h"
#include "web/handlers.h"
#include "web/routes.h"
#include "web_api_fixture.h"

namespace {

using Json = nlohmann::json;

// Debian's own interpreter, which python3-openpyxl serves.
constexpr const char* kPython = "/usr/bin/python3";

// Running totals of the calls list for one group key, compared field by field with a report row;
// cost is a double, so it is compared within a tolerance rather than exactly.
struct Sums {
  int64_t calls = 0, answered = 0, billsec = 0;
  double cost = 0;
};

// Fixture that adds a fixed set of calls, a GET helper that parses JSON, and an independent
// summing of the calls list that every report is checked against.
class ReportsTest : public WebApiTest {
 protected:
  // Calls around the change to summer time (29 March 2026, a day of 23 hours)
  // in Bratislava, of several trunks, directions and destinations.
  void InsertCalls() {
    // One call to insert. The status is stored as written, so the lower-case "answered" row is not
    // counted as answered: on its day the trunk report expects two calls but one answered.
    struct Row {
      const char* id;
      const char* start;
      const char* ext;
      const char* dir;
      const char* trunk;
      const char* dst_name;
      const char* status;
      int64_t billsec;
      double cost;
    } rows[] = {
        {"before", "2026-03-26T23:59:59+01:00", "101", "out", "T1", "Mobil", "ANSWERED", 60, 9},
        {"first", "2026-03-27T00:00:00+01:00", "101", "out", "T1", "Mobil", "ANSWERED", 60, 0.1234},
        {"late28", "2026-03-28T23:59:59+01:00", "102", "out", "T2", "Pevná sieť", "ANSWERED", 125, 0.05},
        {"short-day", "2026-03-29T23:30:00+02:00", "102", "out", "T2", "Mobil", "ANSWERED", 30, 0.2},
        {"busy", "2026-03-29T10:00:00+02:00", "103", "out", "T1", "", "BUSY", 0, 0},
        {"in", "2026-03-29T11:00:00+02:00", "101", "in", "T2", "", "ANSWERED", 40, 0},
        {"internal", "2026-03-29T12:00:00+02:00", "101", "internal", "", "", "ANSWERED", 15, 0},
        {"unknown", "2026-03-31T00:00:00+02:00", "", "out", "T3", "Neznáma destinácia", "ANSWERED", 20, 0},
        {"abroad", "2026-03-31T09:00:00+02:00", "103", "out", "T3", "Česko", "answered", 70, 0.7},
        {"after", "2026-04-01T00:00:00+02:00", "101", "out", "T1", "Mobil", "ANSWERED", 60, 5},
    };
    for (const Row& r : rows) {
      // The called number is "0903" followed by the id's length padded to six digits, so "busy" (4
      // characters) gets "0903000004". Every row's number starts with "0903".
      Call c = MakeCall(r.id, r.start, r.ext, fmt::format("0903{:06}", std::string_view(r.id).size()));
      c.Direction = *ParseDirection(r.dir);
      c.Trunk = r.trunk;
      c.DstName = r.dst_name;
      c.Status = r.status;
      c.BillSec = r.billsec;
      // Duration is always five seconds longer than billsec, so a report that summed duration
      // instead of billsec would not match.
      c.Duration = r.billsec + 5;
      c.Cost = r.cost;
      Insert(c);
    }
    // The insert stored an empty trunk; this turns the internal call's trunk into a real NULL,
    // which the trunks report must count under the empty trunk.
    RunSql(dir_.path() + "/kalvion.db", "UPDATE calls SET trunk=NULL WHERE unique_id='internal'");
  }

  // A non-200 answer is recorded as a failure naming the target and body, but the body is still
  // parsed and returned.
  Json Get(const Handler& h, const std::string& target) {
    RecordingWriter w = Serve(h, "GET", target);
    EXPECT_EQ(w.status, 200) << target << ": " << w.body;
    return ParseJson(w);
  }

  // Every call of the list for `query`, summed by `key`.
  std::map<std::string, Sums> SumCalls(const std::string& query, std::function<std::string(const Json&)> key) {
    // The limit is far above the number of inserted calls, so one page holds the whole period and
    // nothing is lost to paging.
    Json page = Get(MakeRoutes().Find("/api/calls"), "/api/calls?limit=100000&" + query);
    std::map<std::string, Sums> sums;
    // A null "calls" field is treated as an empty list, so an empty result yields an empty map.
    for (const Json& c : page["calls"].is_null() ? Json::array() : page["calls"]) {
      // The map's operator[] starts a zeroed Sums the first time a key is seen.
      Sums& s = sums[key(c)];
      ++s.calls;
      // Only the exact upper-case status adds one; the bool converts to 0 or 1.
      s.answered += c["status"] == "ANSWERED";
      s.billsec += c["billsec"].get<int64_t>();
      s.cost += c["cost"].get<double>();
    }
    return sums;
  }
};

// `with_answered` is false for destination rows, which carry no answered field.
void ExpectRow(const Json& row, const Sums& want, bool with_answered = true) {
  EXPECT_EQ(row["calls"], want.calls) << row;
  if (with_answered) {
    EXPECT_EQ(row["answered"], want.answered) << row;
  }
  EXPECT_EQ(row["billsec"], want.billsec) << row;
  EXPECT_NEAR(row["cost"].get<double>(), want.cost, 1e-9) << row;
}

// For each filter, the three reports must equal sums over the calls list filtered by only the
// parameters that report heeds.
TEST_F(ReportsTest, TotalsEqualTheSumsOfTheCallsList) {
  // Local days depend on the zone; the period spans the spring change to summer time, so one of
  // its days has 23 hours.
  ScopedTimeZone zone("Europe/Bratislava");
  InsertCalls();
  // The operators come from the configuration's trunks.
  Config cfg = defaultConfig();
  // Only T1 of the configured trunks has calls. T9 has none and must not appear as a row, which
  // the row-count check below catches.
  cfg.Trunks = std::map<std::string, TrunkConfig>{{"T1", {"Orange SK", ""}}, {"T9", {"Nikto", ""}}};
  // The settings are rebuilt from the config before the routes are made, so the handlers see the
  // trunk operators.
  settings_ = webSettings(cfg);
  Routes routes = MakeRoutes();
  // Both ends are inclusive local days. The "before" call, one second before the first day, and
  // the "after" call, at the start of the day after the last, fall outside.
  const std::string period = "from=2026-03-27&to=2026-03-31";
  // Each filter, and the part of it that each report heeds.
  for (std::string filter : {"", "&dir=out", "&trunk=T2", "&ext=101", "&q=0903", "&dir=in&ext=103"}) {
    SCOPED_TRACE(filter);
    // Rebuilds the filter without the named parameters; each part begins at its '&'. For
    // "&dir=in&ext=103" and {"dir"}: the part "&dir=in" is dropped and "&ext=103" kept, giving
    // "&ext=103". An empty filter returns empty at once.
    auto without = [&](std::initializer_list<const char*> names) {
      std::string kept;
      for (size_t at = 0; at < filter.size();) {
        // The search starts past the current part's own '&' so that it finds the next one.
        size_t end = filter.find('&', at + 1);
        std::string part = filter.substr(at, end - at);
        bool drop = false;
        for (const char* name : names) drop |= part.starts_with(std::string("&") + name + "=");
        if (!drop) kept += part;
        // When no '&' follows, the part ran to the end and the loop stops.
        at = end == std::string::npos ? filter.size() : end;
      }
      return kept;
    };

    // Trunks: direction, trunk and extension apply, search does not.
    Json trunks = Get(routes.Find("/api/summary/trunks"), "/api/summary/trunks?" + period + filter);
    // The trunks report ignores the search text, so the expected sums come from the list without
    // "q".
    auto by_trunk = SumCalls(period + without({"q"}), [](const Json& c) { return c["trunk"].get<std::string>(); });
    // Equal sizes show that no trunk without calls in the period is listed, such as the configured
    // T9.
    ASSERT_EQ(trunks.size(), by_trunk.size());
    for (size_t i = 0; i < trunks.size(); ++i) {
      const Json& row = trunks[i];
      ExpectRow(row, by_trunk[row["trunk"].get<std::string>()]);
      // The operator comes from the configuration for T1 and is empty for trunks that have no
      // configured operator.
      EXPECT_EQ(row["operator"], row["trunk"] == "T1" ? "Orange SK" : "");
      // Rows are in descending order of cost.
      if (i > 0) {
        EXPECT_GE(trunks[i - 1]["cost"].get<double>(), row["cost"].get<double>());
      }
    }

    // Destinations: the named outgoing calls; the direction filter is replaced by "out".
    Json destinations = Get(routes.Find("/api/summary/destinations"), "/api/summary/destinations?" + period + filter);
    // The destinations report counts only outgoing calls whatever the direction filter says. So
    // "&dir=in&ext=103" becomes "&ext=103&dir=out", which matches the one call to "Česko".
    auto by_name = SumCalls(period + without({"dir"}) + "&dir=out",
                            [](const Json& c) { return c["dst_name"].get<std::string>(); });
    // Calls without a destination name have no row in this report, so the empty key is removed
    // before counting.
    by_name.erase("");
    ASSERT_EQ(destinations.size(), by_name.size());
    for (size_t i = 0; i < destinations.size(); ++i) {
      ExpectRow(destinations[i], by_name[destinations[i]["dst_name"].get<std::string>()], false);
      EXPECT_FALSE(destinations[i].contains("answered"));
      if (i > 0) {
        EXPECT_GE(destinations[i - 1]["cost"].get<double>(), destinations[i]["cost"].get<double>());
      }
    }

    // Days: every filter applies; every local day of the period is there.
    Json days = Get(routes.Find("/api/summary/days"), "/api/summary/days?" + period + filter);
    // The day key is the date part of each call's start, its first ten characters.
    auto by_day = SumCalls(period + filter, [](const Json& c) { return c["start"].get<std::string>().substr(0, 10); });
    // Five rows: every local day from `from` through `to`, both included, listed even when a day
    // has no calls.
    ASSERT_EQ(days.size(), 5u);
    for (size_t i = 0; i < days.size(); ++i) {
      // Days are consecutive and ascending, so row i is the (27 + i)th of the month.
      EXPECT_EQ(days[i]["day"], fmt::format("2026-03-{}", 27 + i));
      ExpectRow(days[i], by_day[days[i]["day"].get<std::string>()]);
      // Each listed day is removed; anything left is a call the days report did not place on any
      // day.
      by_day.erase(days[i]["day"].get<std::string>());
    }
    EXPECT_TRUE(by_day.empty()) << "calls outside the listed days";
  }
}

// Calls in the last hour of a 23-hour or a 25-hour day must stay on that day, and days without
// calls appear with zeros.
TEST_F(ReportsTest, DaysFollowLocalMidnightsAndListEmptyDays) {
  ScopedTimeZone zone("Europe/Bratislava");
  InsertCalls();
  // At 23:30 in the winter offset this is the last hour of the 25-hour autumn day; it must count
  // on that day, and the call at the following midnight on the next one.
  Call autumn = MakeCall("autumn", "2026-10-25T23:30:00+01:00");  // the last hour of a day of 25 hours
  Insert(autumn);
  Insert(MakeCall("next", "2026-10-26T00:00:00+01:00"));
  Handler days = MakeRoutes().Find("/api/summary/days");

  // The body is compared byte for byte, so key order, "0" for a zero cost and the closing newline
  // matter. The middle day sums short-day, busy, in and internal: 4 calls, 3 answered (not busy),
  // billsec 30 + 40 + 15 = 85, cost 0.2.
  RecordingWriter w = Serve(days, "GET", "/api/summary/days?from=2026-03-28&to=2026-03-30");
  EXPECT_EQ(w.body,
            "[{\"day\":\"2026-03-28\",\"calls\":1,\"answered\":1,\"billsec\":125,\"cost\":0.05},"
            "{\"day\":\"2026-03-29\",\"calls\":4,\"answered\":3,\"billsec\":85,\"cost\":0.2},"
            "{\"day\":\"2026-03-30\",\"calls\":0,\"answered\":0,\"billsec\":0,\"cost\":0}]\n");
  // The expected rows show the calls of MakeCall with its defaults as answered, with 60 billed
  // seconds and cost 0.1.
  Json october = Get(days, "/api/summary/days?from=2026-10-24&to=2026-10-26");
  EXPECT_EQ(october, Json::parse(R"j([
      {"day":"2026-10-24","calls":0,"answered":0,"billsec":0,"cost":0},
      {"day":"2026-10-25","calls":1,"answered":1,"billsec":60,"cost":0.1},
      {"day":"2026-10-26","calls":1,"answered":1,"billsec":60,"cost":0.1}])j"));
  // `from` equal to `to` gives exactly one day.
  EXPECT_EQ(Get(days, "/api/summary/days?from=2026-04-02&to=2026-04-02").size(), 1u);
  // A `from` after `to` is an empty array rather than an error.
  EXPECT_EQ(Serve(days, "GET", "/api/summary/days?from=2026-04-02&to=2026-04-01").body, "[]\n");
  // Without dates: the first of this month up to this moment tomorrow.
  Json current = Get(days, "/api/summary/days");
  TimePoint now = std::chrono::system_clock::now();
  ASSERT_FALSE(current.empty());
  // Only the first and last rows are checked: the first is the local first of the month, the last
  // is the local date one day after now.
  EXPECT_EQ(current.front()["day"], FormatLocal(StartOfLocalMonth(now), "%Y-%m-%d"));
  EXPECT_EQ(current.back()["day"], FormatLocal(AddLocalDate(now, 0, 0, 1), "%Y-%m-%d"));
}

TEST_F(ReportsTest, EmptyResultsAreEmptyArraysAndRecordsKeepTheirKeyOrder) {
  ScopedTimeZone zone("Europe/Bratislava");
  Routes routes = MakeRoutes();
  // Before any call exists, both reports answer "[]" rather than null. The path in the target is
  // irrelevant because the handler is called directly and reads only the query.
  for (const Handler* h : {&routes.Find("/api/summary/trunks"), &routes.Find("/api/summary/destinations")}) {
    EXPECT_EQ(Serve(*h, "GET", "/api/x?from=2020-01-01&to=2020-01-31").body, "[]\n");
  }
  InsertCalls();
  settings_.TrunkOperators = {{"T3", "O2 <SK>"}};
  routes = MakeRoutes();
  // The only trunk on the last day is T3: "unknown" (20 s, answered) and "abroad" (70 s,
  // lower-case status) give 2 calls, 1 answered, 90 s and cost 0.7.
  EXPECT_EQ(Serve(routes.Find("/api/summary/trunks"), "GET", "/api/x?from=2026-03-31&to=2026-03-31").body,
            "[{\"trunk\":\"T3\",\"operator\":\"O2 \\u003cSK\\u003e\",\"calls\":2,\"answered\":1,\"billsec\":90,"
            "\"cost\":0.7}]\n");
  // Ordered by cost, 0.7 before 0, and no answered field.
  EXPECT_EQ(Serve(routes.Find("/api/summary/destinations"), "GET", "/api/x?from=2026-03-31&to=2026-03-31").body,
            "[{\"dst_name\":\"Česko\",\"calls\":1,\"billsec\":70,\"cost\":0.7},"
            "{\"dst_name\":\"Neznáma destinácia\",\"calls\":1,\"billsec\":20,\"cost\":0}]\n");
  // On the day of the clock change, T2 has cost 0.2 (short-day) and comes first; T1 (busy) and the
  // NULL trunk (internal) both cost 0 and follow in trunk order, the empty name first.
  Json trunks = Get(routes.Find("/api/summary/trunks"), "/api/x?from=2026-03-29&to=2026-03-29");
  ASSERT_EQ(trunks.size(), 3u);
  EXPECT_EQ(trunks[0]["trunk"], "T2");
  // Equal costs in trunk order; a NULL trunk counts as none.
  EXPECT_EQ(trunks[1], Json::parse(R"j({"trunk":"","operator":"","calls":1,"answered":1,"billsec":15,"cost":0})j"));
  EXPECT_EQ(trunks[2]["trunk"], "T1");
}

TEST_F(ReportsTest, RoutesArePasswordProtectedAndAnswer500OnStoreFailure) {
  InsertCalls();
  // The header that passes decodes to an empty user name followed by the whole configured string.
  // The one with the string cut at its colon and the one with a capital letter are both refused.
  Handler table = routeTable(MakeRoutes(), "tajne:heslo");
  auto basic = [](const std::string& credentials) {
    // libsodium's encoded length includes a terminating NUL, which the resize below removes so the
    // header ends with the last base64 character.
    std::string out(sodium_base64_ENCODED_LEN(credentials.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(credentials.data()),
                      credentials.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return "Basic " + out;
  };
  const char* paths[] = {"/api/summary/trunks", "/api/summary/destinations", "/api/summary/days", "/api/export.xlsx"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // The empty string stands for a request without an Authorization header.
    for (std::string auth : {std::string(), basic("x:tajne"), basic("x:Tajne:heslo")}) {
      Request r = MakeRequest("GET", std::string(path) + "?from=2026-03-01&to=2026-03-31");
      if (!auth.empty()) r.headers.Add("Authorization", auth);
      RecordingWriter w;
      table(r, w);
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.headers.Get("WWW-Authenticate"), "Basic realm=\"Kalvion\"");
    }
    Request r = MakeRequest("GET", std::string(path) + "?from=2026-03-01&to=2026-03-31");
    r.headers.Add("Authorization", basic(":tajne:heslo"));
    RecordingWriter w;
    table(r, w);
    EXPECT_EQ(w.status, 200);
    // Each report answers with its own content type, not the HTML page that the table serves for
    // unknown paths.
    EXPECT_NE(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  }
  // A sub-path is the page, as for every other unknown path.
  Request sub = MakeRequest("GET", "/api/summary/days/");
  sub.headers.Add("Authorization", basic(":tajne:heslo"));
  RecordingWriter page;
  table(sub, page);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");

  Routes routes = MakeRoutes();
  // With the table dropped, each handler's query fails; the handlers are called directly, without
  // the password check. Each must answer 500 in plain text carrying SQLite's error message.
  RunSql(dir_.path() + "/kalvion.db", "DROP TABLE calls");
  for (const Handler* h : {&routes.Find("/api/summary/trunks"), &routes.Find("/api/summary/destinations"),
                           &routes.Find("/api/summary/days"), &routes.Find("/api/export.xlsx")}) {
    RecordingWriter w = Serve(*h, "GET", "/api/x");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(w.body.find("no such table: calls"), std::string::npos) << w.body;
  }
}

// The workbook of `target` as openpyxl reads it.
Json ReadWorkbook(const RecordingWriter& w, const std::string& folder) {
  // The workbook is written under the test's folder with owner-only permissions and read back by a
  // separate Python script, so the check does not rest on the server's own writer.
  std::string path = folder + "/export.xlsx";
  EXPECT_TRUE(WriteFile(path, w.body, 0600));
  ProgramRun run = RunProgram(kPython, {std::string(KALVION_SOURCE_DIR) + "/tests/tools/xlsx_dump.py", path}, folder);
  // A failing script shows its stderr. Json::parse then throws on output that is not JSON, which
  // fails the test.
  EXPECT_EQ(run.status, 0) << run.err;
  return Json::parse(run.out);
}

TEST_F(ReportsTest, WorkbookHoldsRealNumbersDatesAndTexts) {
  ScopedTimeZone zone("Europe/Bratislava");
  // The currency appears only in the headings of the cost columns.
  settings_.Currency = "CZK";
  settings_.TrunkOperators = {{"T1", "Orange SK"}};
  // The called number looks like a formula; the expected row shows it kept as a text cell.
  Call first = MakeCall("a", "2026-08-14T09:05:07+02:00", "101", "=HYPERLINK(\"x\")");
  first.Cost = 0.12345;
  Call second = MakeCall("b", "2026-08-14T10:00:00+02:00", "102", "+421 903");
  second.Direction = CallDirection::kIn;
  // A byte that is not valid UTF-8 reaches the workbook as U+FFFD, the replacement character.
  second.Src = "bad \xff byte";
  second.Duration = 5;
  second.BillSec = 0;
  second.Status = "NO ANSWER";
  second.Cost = 0;
  // An empty destination and an empty operator become empty cells, not empty texts.
  second.DstName = "";
  second.Operator = "";
  second.Trunk = "T2";
  // Starts exactly at the first local midnight of the month, which still belongs to the period.
  Call third = MakeCall("c", "2026-08-01T00:00:00+02:00", "101", "0903");
  third.Cost = 1.5;
  for (const Call& c : {first, second, third}) Insert(c);
  // Only extension 101 gets a name; 102's name cell stays empty.
  ASSERT_TRUE(names_->Replace({{"101", "Sklad – sever"}}));
  RecordingWriter w =
      Serve(MakeRoutes().Find("/api/export.xlsx"), "GET", "/api/export.xlsx?from=2026-08-01&to=2026-08-31");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The file name uses today's local date, not the requested period.
  EXPECT_EQ(w.headers.Get("Content-Disposition"),
            "attachment; filename=\"hovory_" + FormatLocal(std::chrono::system_clock::now(), "%Y%m%d") + ".xlsx\"");
  Json book = ReadWorkbook(w, dir_.path());

  EXPECT_EQ(book["sheets"], Json::parse(R"j(["Hovory","Klapky","Linky"])j"));
  const Json& calls = book["Hovory"];
  EXPECT_EQ(calls["freeze"], "A2");
  // Thirteen columns, A to M, and the heading plus three call rows.
  EXPECT_EQ(calls["filter"], "A1:M4");
  auto texts = [](const Json& row) {
    std::vector<std::string> out;
    // Each cell is [type, value, format]; an empty value is read as "".
    for (const Json& cell : row) out.push_back(cell[1].is_null() ? "" : cell[1].get<std::string>());
    return out;
  };
  EXPECT_EQ(texts(calls["rows"][0]),
            (std::vector<std::string>{"Dátum a čas", "Klapka", "Meno", "Zdroj", "Volané číslo", "Smer", "Linka",
                                      "Destinácia", "Operátor", "Trvanie (s)", "Účtované (s)", "Stav", "Cena (CZK)"}));
  // [type, value, format] of each cell; "n" numbers, "s" texts, "d" date-times.
  EXPECT_EQ(calls["rows"][1], Json::parse(R"j([
      ["d","2026-08-14T10:00:00","d.m.yyyy hh:mm:ss"], ["s","102","General"], ["n",null,"General"],
      ["s","bad \ufffd byte","General"], ["s","+421 903","General"], ["s","in","General"], ["s","T2","General"],
      ["n",null,"General"], ["n",null,"General"], ["n",5,"General"], ["n",0,"General"],
      ["s","NO ANSWER","General"], ["n",0,"0.0000"]])j"));
  // Rows run newest first, and the date-time is local, without an offset. The operator cell shows
  // the call's own Operator field rather than the operator configured for T1, and the cost keeps
  // all five decimals while its format displays four.
  EXPECT_EQ(calls["rows"][2], Json::parse(R"j([
      ["d","2026-08-14T09:05:07","d.m.yyyy hh:mm:ss"], ["s","101","General"], ["s","Sklad – sever","General"],
      ["s","101","General"], ["s","=HYPERLINK(\"x\")","General"], ["s","out","General"], ["s","T1","General"],
      ["s","Mobil","General"], ["s","O2","General"], ["n",65,"General"], ["n",60,"General"],
      ["s","ANSWERED","General"], ["n",0.12345,"0.0000"]])j"));
  // A call at local midnight keeps 00:00:00 in the cell.
  EXPECT_EQ(calls["rows"][3][0][1], "2026-08-01T00:00:00");
  // Widths fit the longest text of a column (the formula-like number here).
  EXPECT_GT(calls["widths"]["E"].get<double>(), 16);
  EXPECT_LT(calls["widths"]["F"].get<double>(), 10);

  EXPECT_EQ(book["Klapky"]["freeze"], "A2");
  auto values = [](const Json& sheet) {
    Json rows = Json::array();
    for (const Json& row : sheet["rows"]) {
      Json cells = Json::array();
      for (const Json& cell : row) cells.push_back(cell[1]);
      rows.push_back(cells);
    }
    return rows;
  };
  // The totals are exact sums of the prices in units of 0.0001, as the
  // store's totals: 0.1235 + 1.5.
  EXPECT_EQ(values(book["Klapky"]), Json::parse(R"j([
      ["Klapka","Meno","Hovorov","Prijatých/spojených","Účtované (s)","Cena (CZK)"],
      ["101","Sklad – sever",2,2,120,1.6235],
      ["102",null,1,0,0,0],
      ["Spolu",null,3,2,120,1.6235]])j"));
  // This sheet takes the configured operator for T1; T2 has none, so its cell is empty. T1 holds
  // the first and third calls, 60 + 60 billed seconds.
  EXPECT_EQ(values(book["Linky"]), Json::parse(R"j([
      ["Linka","Operátor","Hovorov","Prijatých/spojených","Účtované (s)","Cena (CZK)"],
      ["T1","Orange SK",2,2,120,1.6235],
      ["T2",null,1,0,0,0],
      ["Spolu",null,3,2,120,1.6235]])j"));
  // The cost column of the totals uses the same four-decimal format as the calls sheet.
  EXPECT_EQ(book["Linky"]["rows"][1][5][2], "0.0000");
}

// Texts that look like the file's own escapes ("_xHHHH_") and control
// characters show as written.
TEST_F(ReportsTest, WorkbookTextsShowAsWritten) {
  // Texts written as the called number; each must come back character for character.
  const std::string texts[] = {"_x0041_", "a_x00e1_b_x00E1_", "_x005F_",   "__x0041__", "_x004_",
                               "_x00G1_", "_x0041",           "tab\there", "bell\x07"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    Call c = MakeCall(fmt::format("c{}", i), "2026-08-14T09:00:00+02:00", "101", texts[i]);
    // Each call starts one second later, so each has a distinct time and a fixed place in the
    // newest-first order.
    c.Start += std::chrono::seconds(i);
    Insert(c);
  }
  Json book = ReadWorkbook(
      Serve(MakeRoutes().Find("/api/export.xlsx"), "GET", "/api/export.xlsx?from=2026-08-01&to=2026-08-31"),
      dir_.path());
  std::vector<std::string> shown;
  // Rows run newest first, so reading from the last row back to row 1 restores insertion order;
  // cell 4 is the called number.
  for (size_t row = std::size(texts); row >= 1; --row) shown.push_back(book["Hovory"]["rows"][row][4][1]);
  EXPECT_EQ(shown, std::vector<std::string>(std::begin(texts), std::end(texts)));
}

// While a workbook is built, the status route shows the calls written so far
// under the page's id; a client that goes away stops the build.
TEST_F(ReportsTest, WorkbookBuildShowsItsProgressAndStopsWhenItsClientGoes) {
  // 3500 calls, one second apart, enough for several progress steps.
  InsertSeries(3500, "2026-03-02T00:00:00+01:00", std::chrono::seconds(1));
  Routes routes = MakeRoutes();
  auto status = [&](const std::string& job) {
    return Serve(routes.Find("/api/export/status"), "GET", "/api/export/status?job=" + job);
  };
  std::vector<std::string> seen;
  // The job id mixes letters, a digit, a hyphen and an underscore, all of which are accepted.
  Request r = MakeRequest("GET", "/api/export.xlsx?from=2026-03-01&to=2026-03-31&job=a-1_B");
  RecordingWriter w;
  // The build calls this as it goes; the expected list shows one call per 1000 calls written and
  // one at the end. Returning false lets the build go on.
  w.client_gone = [&] {
    seen.push_back(status("a-1_B").body);
    seen.push_back(status("other").body);
    return false;
  };
  routes.Find("/api/export.xlsx")(r, w);
  EXPECT_EQ(w.status, 200);
  // Our id reports the count so far, while another id always reads as none.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "{\"calls\":1000,\"stage\":\"building\"}\n", "{\"calls\":0,\"stage\":\"none\"}\n",
                      "{\"calls\":2000,\"stage\":\"building\"}\n", "{\"calls\":0,\"stage\":\"none\"}\n",
                      "{\"calls\":3000,\"stage\":\"building\"}\n", "{\"calls\":0,\"stage\":\"none\"}\n",
                      "{\"calls\":3500,\"stage\":\"building\"}\n", "{\"calls\":0,\"stage\":\"none\"}\n"}));
  EXPECT_EQ(status("a-1_B").body, "{\"calls\":0,\"stage\":\"none\"}\n");  // sent: unlisted
  EXPECT_EQ(status("a-1_B").headers.Get("Content-Type"), "application/json; charset=utf-8");

  // The client goes after the second turn: the build stops, unlisted, and
  // its slot is free again.
  LogCapture log;
  int turns = 0;
  RecordingWriter gone;
  // Reports the client gone on the second check, so the build stops after 2000 calls.
  gone.client_gone = [&] { return ++turns == 2; };
  routes.Find("/api/export.xlsx")(r, gone);
  EXPECT_EQ(turns, 2);
  EXPECT_TRUE(gone.aborted);
  // Nothing is sent; the writer is marked aborted instead.
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(status("a-1_B").body, "{\"calls\":0,\"stage\":\"none\"}\n");
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(::testing::HasSubstr("Export XLSX zastaveny po 2000 hovoroch: klient odisiel")));
  // Every one of the kMaxRunningExports slots can still be taken, which shows that the stopped
  // build gave its slot back. The slots are kept in the vector so none is released before all are
  // taken.
  std::vector<ExportSlots::Slot> slots;
  for (int i = 0; i < kMaxRunningExports; ++i) {
    auto slot = ctx_->exports->Take();
    ASSERT_TRUE(slot);
    slots.push_back(std::move(*slot));
  }
}

// Ids that are not listed: they never shadow a running export or fill memory.
TEST(ExportProgress, TakesOnlyShortPlainIdsOnce) {
  ExportProgress progress;
  // Refused: the empty id, a space, a slash, a non-ASCII letter and 65 characters.
  for (const std::string& bad :
       {std::string(), std::string("a b"), std::string("a/b"), std::string("ä"), std::string(65, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(progress.Track(bad), nullptr);
  }
  // 64 characters is the longest accepted id.
  auto first = progress.Track(std::string(64, 'a'));
  ASSERT_NE(first, nullptr);
  first->calls = 7;
  // While the first handle lives, the same id cannot be tracked again, so a second export cannot
  // shadow it.
  EXPECT_EQ(progress.Track(std::string(64, 'a')), nullptr);  // listed already
  EXPECT_EQ(progress.Get(std::string(64, 'a')).calls, 7);
  // Dropping the handle unlists the id: it reads as none and can be tracked anew.
  first.reset();
  EXPECT_EQ(progress.Get(std::string(64, 'a')).stage, ExportProgress::Stage::kNone);
  EXPECT_NE(progress.Track(std::string(64, 'a')), nullptr);
}

TEST_F(ReportsTest, WorkbookTakesTheFilterAndTheOffset) {
  ScopedTimeZone zone("Europe/Bratislava");
  InsertCalls();
  Handler xlsx = MakeRoutes().Find("/api/export.xlsx");
  auto rows = [&](const std::string& query) {
    RecordingWriter w = Serve(xlsx, "GET", "/api/export.xlsx?from=2026-03-27&to=2026-03-31" + query);
    Json book = ReadWorkbook(w, dir_.path());
    std::vector<std::string> starts;
    for (size_t i = 1; i < book["Hovory"]["rows"].size(); ++i) starts.push_back(book["Hovory"]["rows"][i][0][1]);
    return starts;
  };
  // Ten inserted calls minus the two outside the period.
  EXPECT_EQ(rows("").size(), 8u);
  // The workbook ignores the list's page size.
  EXPECT_EQ(rows("&limit=2").size(), 8u);
  // Only 102's two calls, newest first.
  EXPECT_EQ(rows("&ext=102"), (std::vector<std::string>{"2026-03-29T23:30:00", "2026-03-28T23:59:59"}));
  // The offset does apply: the six newest calls are skipped, leaving the two oldest.
  EXPECT_EQ(rows("&offset=6"), (std::vector<std::string>{"2026-03-28T23:59:59", "2026-03-27T00:00:00"}));
  // Without departments every call is in "Bez oddelenia", none in another.
  EXPECT_EQ(rows("&dept=Bez%20oddelenia").size(), 8u);
  EXPECT_EQ(rows("&dept=Obchod").size(), 0u);
  // An empty period still yields each sheet's heading; the extensions sheet also keeps its totals
  // row.
  RecordingWriter empty = Serve(xlsx, "GET", "/api/export.xlsx?from=2020-01-01&to=2020-01-01");
  Json book = ReadWorkbook(empty, dir_.path());
  EXPECT_EQ(book["Hovory"]["rows"].size(), 1u);
  EXPECT_EQ(book["Klapky"]["rows"].size(), 2u);  // the header and "Spolu"
}

// The descriptors of this process open on files in `folder` (removed ones too).
size_t DescriptorsInto(const std::string& folder) {
  size_t count = 0;
  // A failed read gives an empty path, which matches no folder, so that descriptor is not counted.
  std::error_code gone;  // the iterator's own descriptor is closed by the time it is read
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The bool adds 0 or 1. A removed file's link still begins with the folder's path, so it is
    // counted too.
    count += std::filesystem::read_symlink(fd.path(), gone).string().starts_with(folder + "/");
  }
  return count;
}

// A temporary folder on a small file system of its own, for TMPDIR while the
// object lives. Mounting needs root; elsewhere `mounted()` is false.
class SmallTempFolder {
 public:
  // A tmpfs of the given options is mounted on the temporary directory; the mount succeeds only
  // with root rights.
  explicit SmallTempFolder(const std::string& options) {
    mounted_ = ::mount("kalvion-test", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    // The previous TMPDIR is saved so the destructor can restore it or, if there was none, unset
    // it.
    if (const char* saved = std::getenv("TMPDIR")) saved_ = saved;
    // TMPDIR is changed only when the mount worked, so without root the code under test keeps its
    // usual folder.
    if (mounted_) ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~SmallTempFolder() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // A detached unmount succeeds even while something still holds the file system open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  uint64_t FreeBytes() const {
    struct statvfs info {};
    ::statvfs(dir_.path().c_str(), &info);
    // Blocks free to unprivileged users times the fragment size. If statvfs fails, the zeroed
    // struct gives 0.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::optional<std::string> saved_;
};

// A workbook that does not fit the folder of temporary files fails with a
// Slovak answer that names the folder, and leaves neither files nor open
// descriptors behind: the export after it works.
TEST_F(ReportsTest, WorkbookOnAFullDiskFailsCleanlyAndTheNextOneWorks) {
  ScopedTimeZone zone("Europe/Bratislava");
  // 6000 calls one minute apart, far more than the 2 MiB folder below can hold as a workbook.
  InsertSeries(6000, "2026-03-02T08:00:00+01:00", std::chrono::minutes(1), 40);
  Handler xlsx = MakeRoutes().Find("/api/export.xlsx");
  SmallTempFolder folder("size=2m,mode=0700");
  if (!folder.mounted()) GTEST_SKIP() << "mounting a small folder needs root";
  uint64_t free_before = folder.FreeBytes();
  // Two rounds show that the first failure left nothing behind that changes the second.
  for (int round = 0; round < 2; ++round) {
    RecordingWriter w = Serve(xlsx, "GET", "/api/export.xlsx?from=2026-03-01&to=2026-03-31");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "Zošit sa nepodarilo vytvoriť: Na disku v " + folder.path() + " nie je miesto\n");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    // Free space returning to its earlier value shows no file, even one removed but held open,
    // still takes room.
    EXPECT_EQ(folder.FreeBytes(), free_before);
    EXPECT_EQ(DescriptorsInto(folder.path()), 0u);
  }
  RecordingWriter w = Serve(xlsx, "GET", "/api/export.xlsx?from=2026-03-02&to=2026-03-02");
  EXPECT_EQ(w.status, 200) << w.body;
  Json book = ReadWorkbook(w, dir_.path());
  // One day of the series: calls from 08:00 to midnight, one a minute, give 16 × 60 = 960 rows
  // after the heading. This workbook fits the small folder.
  EXPECT_EQ(book["Hovory"]["rows"].size(), 1u + 16 * 60);
}

}  // namespace

namespace {

// A stored conversation of the one call `id` (inserted), with the result
// `status`.
Conversation StoredConversation(const Call& call, CallDirection direction, bool answered, const char* status) {
  // The conversation is keyed by the call's UniqueID and has that one key.
  Conversation c;
  c.key = call.UniqueID;
  c.keys = {call.UniqueID};
  c.start = call.Start;
  c.end = call.Start + std::chrono::seconds(call.Duration);
  c.direction = direction;
  c.ext = call.Ext;
  c.number = call.Dst;
  c.trunk = call.Trunk;
  c.answered = answered;
  c.status = status;
  // A fixed waiting time, which the exports show as 7 in the ringing column.
  c.wait = 7;
  // An unanswered conversation bills no seconds, whatever the call's billsec.
  c.billsec = answered ? call.BillSec : 0;
  c.duration = call.Duration;
  // The price becomes Money: the call's 0.12345 reaches the exports as 0.1235.
  c.cost = Money::FromPrice(call.Cost);
  c.legs = 2;
  // Both flags follow `answered`, so the "complete" column reads yes for answered and no for
  // missed conversations.
  c.complete = c.counted = answered;
  return c;
}

}  // namespace

// The cases show that "NO ANSWER" depends on direction (missed for incoming, not reached for
// outgoing and internal), "BUSY" does not, and "CONGESTION" and "FAILED" read alike.
TEST(ConversationResult, InWords) {
  struct {
    CallDirection direction;
    bool answered;
    const char* status;
    std::string_view want;
  } cases[] = {
      {CallDirection::kIn, true, "ANSWERED", "spojený"},
      {CallDirection::kOut, true, "ANSWERED", "spojený"},
      {CallDirection::kIn, false, "VOICEMAIL", "hlasová schránka"},
      {CallDirection::kIn, false, "NO ANSWER", "zmeškaný"},
      {CallDirection::kOut, false, "BUSY", "obsadené"},
      {CallDirection::kIn, false, "BUSY", "obsadené"},
      {CallDirection::kOut, false, "NO ANSWER", "nedovolaný"},
      {CallDirection::kInternal, false, "NO ANSWER", "nedovolaný"},
      {CallDirection::kOut, false, "CONGESTION", "zlyhal"},
      {CallDirection::kInternal, false, "FAILED", "zlyhal"},
  };
  for (const auto& c : cases) {
    Conversation conv;
    conv.direction = c.direction;
    conv.answered = c.answered;
    conv.status = c.status;
    EXPECT_EQ(conversationResult(conv), c.want) << c.status;
  }
}

// The conversations' CSV file and workbook: their columns, the calls'
// format (BOM, separator, quoting and the formula guard; real numbers,
// date-times and numbers as text), the filter of the list.
TEST_F(ReportsTest, ConversationExportsWriteTheirColumns) {
  ScopedTimeZone zone("Europe/Bratislava");
  settings_.Currency = "CZK";
  Call out = MakeCall("a", "2026-08-14T09:05:07+02:00", "101", "=1+2");
  out.Cost = 0.12345;
  // The number contains the CSV separator, so the CSV must quote it.
  Call missed = MakeCall("b", "2026-08-14T10:00:00+02:00", "102", "02;12");
  missed.Cost = 0;
  // One second before the period starts, so it appears in neither export.
  Call before = MakeCall("c", "2026-07-31T23:59:59+02:00", "101", "0903");
  for (const Call& c : {out, missed, before}) Insert(c);
  std::vector<Conversation> stored = {StoredConversation(out, CallDirection::kOut, true, "ANSWERED"),
                                      StoredConversation(missed, CallDirection::kIn, false, "NO ANSWER"),
                                      StoredConversation(before, CallDirection::kOut, true, "ANSWERED")};
  ASSERT_TRUE(store_->WriteConversations(stored).has_value());
  // The name starts with '='; the CSV guards it, while the workbook keeps it as written.
  ASSERT_TRUE(names_->Replace({{"101", "=Sklad"}}));
  Routes routes = MakeRoutes();
  const std::string today = FormatLocal(std::chrono::system_clock::now(), "%Y%m%d");

  RecordingWriter csv = Serve(routes.Find("/api/conversations/export.csv"), "GET",
                              "/api/conversations/export.csv?from=2026-08-01&to=2026-08-31");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers.Get("Content-Disposition"), "attachment; filename=\"rozhovory_" + today + ".csv\"");
  // CSV rows: a UTF-8 BOM, ';' separators, newest first, dates as day.month.year, cost with four
  // decimals. Values starting with '=' get a leading apostrophe, and a value containing ';' is
  // quoted.
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBF"
            "Začiatok;Smer;Klapka;Meno;Číslo;Linka;Výsledok;Zvonenie (s);Hovor (s);Cena (CZK);Úsekov;Úplný\n"
            "14.08.2026 10:00:00;in;102;;\"02;12\";T1;zmeškaný;7;0;0.0000;2;nie\n"
            "14.08.2026 09:05:07;out;101;'=Sklad;'=1+2;T1;spojený;7;60;0.1235;2;áno\n");
  RecordingWriter only_missed = Serve(routes.Find("/api/conversations/export.csv"), "GET",
                                      "/api/conversations/export.csv?from=2026-08-01&to=2026-08-31&missed=1");
  // With missed=1: the heading plus the one missed conversation, two lines.
  EXPECT_EQ(std::ranges::count(only_missed.body, '\n'), 2);

  RecordingWriter xlsx = Serve(routes.Find("/api/conversations/export.xlsx"), "GET",
                               "/api/conversations/export.xlsx?from=2026-08-01&to=2026-08-31");
  EXPECT_EQ(xlsx.status, 200);
  EXPECT_EQ(xlsx.headers.Get("Content-Disposition"), "attachment; filename=\"rozhovory_" + today + ".xlsx\"");
  Json book = ReadWorkbook(xlsx, dir_.path());
  EXPECT_EQ(book["sheets"], Json::parse(R"j(["Rozhovory"])j"));
  const Json& sheet = book["Rozhovory"];
  EXPECT_EQ(sheet["freeze"], "A2");
  // Twelve columns, A to L, and the heading plus two rows.
  EXPECT_EQ(sheet["filter"], "A1:L3");
  EXPECT_EQ(sheet["rows"][0][9][1], "Cena (CZK)");
  // Row 2 is the older, answered conversation. The workbook keeps '=' texts unguarded, and its
  // cost is the Money value 0.1235, not the call's 0.12345.
  EXPECT_EQ(sheet["rows"][2], Json::parse(R"j([
      ["d","2026-08-14T09:05:07","d.m.yyyy hh:mm:ss"], ["s","out","General"], ["s","101","General"],
      ["s","=Sklad","General"], ["s","=1+2","General"], ["s","T1","General"], ["s","spojený","General"],
      ["n",7,"General"], ["n",60,"General"], ["n",0.1235,"0.0000"], ["n",2,"General"], ["s","áno","General"]])j"));
  RecordingWriter none = Serve(routes.Find("/api/conversations/export.xlsx"), "GET",
                               "/api/conversations/export.xlsx?from=2026-08-01&to=2026-08-31&dept=Obchod");
  // No extension is in the department "Obchod", so only the heading is left.
  EXPECT_EQ(ReadWorkbook(none, dir_.path())["Rozhovory"]["rows"].size(), 1u);  // the header alone
}
