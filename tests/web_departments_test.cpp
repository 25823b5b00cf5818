// The departments on the web: the dept filter on every route, the totals per
// department, the budgets and the editing of the two files.

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "departments/departments.h"
#include "util/file.h"
#include "web/handlers.h"
#include "web_api_fixture.h"

namespace {

using Json = nlohmann::json;

// Per the budget test's expectations, Obchod has a budget of 1 and Prazdne a budget of 5. Sklad
// has no budget, and Prazdne lists no extensions.
constexpr const char* kDepartments =
    "oddelenie;klapky;rozpocet;adresy\nObchod;100-103,200;1;\nSklad;9-10,*97;;\n"
    "Prazdne;;5;\n";

class WebDepartmentsTest : public WebApiTest {
 protected:
  void SetUp() override {
    WebApiTest::SetUp();
    // Both CSV files go into the same directory as names_path_ and are written before the store is
    // built, since the assertions below require both to load.
    names_path_ = dir_.path() + "/klapky.csv";
    std::ofstream(dir_.path() + "/oddelenia.csv") << kDepartments;
    // The budget uses a decimal comma; BudgetsOfAMonth expects 0.5 for extension 0101.
    std::ofstream(dir_.path() + "/rozpocty.csv") << "klapka;rozpocet\n0101;0,5\n";
    auto made = NewDepartmentStore(names_path_);
    ASSERT_TRUE(made.departments_loaded.has_value()) << made.departments_loaded.error().message;
    ASSERT_TRUE(made.budgets_loaded.has_value()) << made.budgets_loaded.error().message;
    departments_ = std::move(made.store);
  }

  ::Routes DeptRoutes() {
    // The context is rebuilt on every call and kept in ctx_, so the routes always see the current
    // departments_ store.
    ctx_ = std::make_shared<const WebContext>(
        WebContext{settings_, *store_, rater_, *names_, stav_, nullptr, departments_});
    return webRoutes(ctx_);
  }

  Json Get(const std::string& target) {
    // The route is looked up by the path before '?', while the handler receives the full target
    // with its query.
    RecordingWriter w = Serve(DeptRoutes().Find(target.substr(0, target.find('?'))), "GET", target);
    EXPECT_EQ(w.status, 200) << target << ": " << w.body;
    return ParseJson(w);
  }

  // Calls of many extensions, one conversation each, in March 2026; every
  // third one incoming.
  std::vector<Call> InsertCalls() {
    // Twelve extensions, each used four times across 48 calls, including leading-zero, empty and
    // non-numeric ones. The expected counts come from DepartmentName, not from fixed numbers.
    const char* exts[] = {"100", "0101", "1001", "103", "200", "0200", "9", "010", "*97", "", "abc", "11"};
    std::vector<Call> calls;
    std::vector<Conversation> conversations;
    for (int i = 0; i < 48; ++i) {
      Call c = MakeCall(fmt::format("c{}", i), "2026-03-01T08:00:00Z", exts[i % std::size(exts)]);
      // With 13 hours between calls, the last one (i = 47) starts 611 hours after 1 March 08:00Z,
      // on 26 March, so all of them fall inside the March range.
      c.Start += std::chrono::hours(13 * i);
      // Sixteen of the 48 calls are incoming.
      if (i % 3 == 0) c.Direction = CallDirection::kIn;
      // Costs run from 0.01 to 0.48, so every call's cost is distinct.
      c.Cost = 0.01 * (i + 1);
      Insert(c);
      calls.push_back(c);
      // Calls with i % 4 == 0 are unanswered: 12 of 48.
      Conversation v = OneLegConversation(c, i % 4 != 0, c.Dst);
      if (!v.answered) v.status = "NO ANSWER";
      conversations.push_back(v);
    }
    EXPECT_TRUE(store_->WriteConversations(conversations).has_value());
    return calls;
  }

  std::string names_path_;
  std::shared_ptr<DepartmentStore> departments_;
};

// A missing key counts as 0, and a non-array input sums to 0.
int64_t SumOf(const Json& rows, const char* key) {
  int64_t sum = 0;
  if (rows.is_array()) {
    for (const Json& row : rows) sum += row.value(key, int64_t{0});
  }
  return sum;
}

// Subtracts the header line; this assumes every row ends in a newline.
int64_t CsvRows(const std::string& body) { return std::ranges::count(body, '\n') - 1; }

// Every list, total and export with dept= (alone and with another filter)
// counts exactly the calls that the department's extensions made.
TEST_F(WebDepartmentsTest, DeptFilterOnEveryRouteCountsTheCallsOfItsExtensions) {
  std::vector<Call> calls = InsertCalls();
  const Departments& departments = *departments_->CurrentDepartments();
  struct RouteCount {
    const char* path;
    std::function<int64_t(const std::string& target)> count;
  };
  auto json = [this](const char* key) {
    return [this, key](const std::string& target) -> int64_t {
      Json j = Get(target);
      // Object answers carry one total under key; array answers are summed row by row.
      return j.is_object() ? j[key].get<int64_t>() : SumOf(j, key);
    };
  };
  auto csv = [this](const std::string& target) {
    RecordingWriter w = Serve(DeptRoutes().Find(target.substr(0, target.find('?'))), "GET", target);
    EXPECT_EQ(w.status, 200) << target;
    return CsvRows(w.body);
  };
  std::vector<RouteCount> routes = {
      {"/api/calls", json("total")},
      {"/api/summary", json("calls")},
      {"/api/summary/days", json("calls")},
      {"/api/summary/trunks", json("calls")},
      {"/api/summary/destinations", json("calls")},
      {"/api/summary/departments", json("calls")},
      {"/api/conversations", json("total")},
      {"/api/conversations/summary", json("conversations")},
      {"/api/summary/departments", json("conversations")},
      {"/api/export.csv", csv},
      {"/api/conversations/export.csv", csv},
  };
  // Covers a department without extensions, the name for calls with no department, and a name
  // absent from the file. The space in "Bez oddelenia" is percent-encoded in the target.
  for (std::string dept : {"Obchod", "Sklad", "Prazdne", "Bez oddelenia", "Nikto"}) {
    // An empty dir means no direction filter; "out" is matched against DirectionText.
    for (std::string dir : {"", "out"}) {
      int64_t expected = std::ranges::count_if(calls, [&](const Call& c) {
        return departments.DepartmentName(c.Ext) == dept && (dir.empty() || DirectionText(c) == dir);
      });
      for (const RouteCount& route : routes) {
        std::string target = fmt::format("{}?from=2026-03-01&to=2026-03-31&dept={}&dir={}", route.path,
                                         dept == "Bez oddelenia" ? "Bez%20oddelenia" : dept, dir);
        // The destinations are those of the outgoing calls.
        int64_t want = std::string_view(route.path) == "/api/summary/destinations"
                           ? std::ranges::count_if(calls,
                                                   [&](const Call& c) {
                                                     return departments.DepartmentName(c.Ext) == dept &&
                                                            c.Direction == CallDirection::kOut;
                                                   })
                           : expected;
        EXPECT_EQ(route.count(target), want) << target;
      }
    }
  }
}

// The departments' totals are the per-extension totals grouped: each row
// sums the rows of "/api/summary?dept=" of its name; every department is
// there, "Bez oddelenia" last.
TEST_F(WebDepartmentsTest, DepartmentTotalsAreTheExtensionTotalsGrouped) {
  InsertCalls();
  Json rows = Get("/api/summary/departments?from=2026-03-01&to=2026-03-31");
  std::vector<std::string> names;
  for (const Json& row : rows) {
    // The order of the names is collected and checked after the loop.
    names.push_back(row["dept"]);
    Json per_ext =
        Get(fmt::format("/api/summary?from=2026-03-01&to=2026-03-31&dept={}",
                        row["dept"] == "Bez oddelenia" ? "Bez%20oddelenia" : row["dept"].get<std::string>()));
    for (const char* key : {"calls", "answered", "billsec"}) EXPECT_EQ(row[key], SumOf(per_ext, key)) << row;
    double cost = 0;
    if (per_ext.is_array()) {
      for (const Json& e : per_ext) cost += e["cost"].get<double>();
    }
    // Compared within a tolerance because the costs are sums of doubles.
    EXPECT_NEAR(row["cost"].get<double>(), cost, 1e-9) << row;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Obchod", "Sklad", "Prazdne", "Bez oddelenia"}));
  // The dept filter leaves only Sklad's row.
  EXPECT_EQ(Get("/api/summary/departments?from=2026-03-01&to=2026-03-31&dept=Sklad").size(), 1u);
  EXPECT_EQ(Get("/api/summary/departments?from=2026-03-01&to=2026-03-31&dept=Nikto"), Json::array());
  // Without conversations the rows have no such members.
  Json april = Get("/api/summary/departments?from=2026-04-01&to=2026-04-30");
  // April has no calls, yet a row still comes back, with calls equal to 0.
  EXPECT_FALSE(april[0].contains("conversations")) << april;
  EXPECT_EQ(april[0]["calls"], 0);
}

TEST_F(WebDepartmentsTest, BudgetsOfAMonth) {
  ScopedTimeZone zone("Europe/Bratislava");
  Call late = MakeCall("a", "2026-03-31T21:30:00Z", "0101");  // 23:30 local on the last day
  late.Cost = 0.3;
  Insert(late);
  Call next = MakeCall("b", "2026-03-31T22:30:00Z", "102");  // 00:30 local on 1 April
  next.Cost = 7;
  Insert(next);
  // Obchod's share is 0.3 / 1 and extension 0101's share is 0.3 / 0.5 = 0.6. The March total
  // includes only the call at 23:30 local time; Sklad, having no budget, is absent.
  Json march = Get("/api/budgets?month=2026-03");
  EXPECT_EQ(march, Json::parse(R"([{"dept":"Obchod","spent":0.3,"budget":1,"share":0.3},
                                    {"dept":"Prazdne","spent":0,"budget":5,"share":0},
                                    {"ext":"0101","spent":0.3,"budget":0.5,"share":0.6}])"));
  Json april = Get("/api/budgets?month=2026-04");
  // Spending 7 against a budget of 1 gives a share of 7, so the share is not capped at 1.
  EXPECT_EQ(april[0]["share"], 7);
  // The month must be YYYY-MM, with a two-digit month from 01 to 12.
  for (const char* bad : {"2026-13", "2026-3", "marec", "2026-03-01"}) {
    RecordingWriter w = Serve(DeptRoutes().Find("/api/budgets"), "GET", std::string("/api/budgets?month=") + bad);
    EXPECT_EQ(w.status, 400) << bad;
  }
}

TEST_F(WebDepartmentsTest, FilesAreEditedWholeAndABadLineIsRefusedWithItsNumber) {
  Handler files = DeptRoutes().Find("/api/departments/files");
  Json got = ParseJson(Serve(files, "GET", "/api/departments/files"));
  EXPECT_EQ(got["editable"], true);
  // GET returns the file text exactly as it was written.
  EXPECT_EQ(got["departments"], kDepartments);

  std::string bad = R"({"departments":"Obchod;100-103\n# komentar\n\nSklad;101\n"})";
  RecordingWriter refused = Serve(files, "POST", "/api/departments/files", bad, "application/json");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("oddelenia.csv: riadok 4:"), std::string::npos) << refused.body;
  // A refused edit leaves the file untouched.
  EXPECT_EQ(ReadOptionalFile(dir_.path() + "/oddelenia.csv").value_or(""), kDepartments);

  std::string good = R"({"departments":"Sklad;9-10\r\n"})";
  // A non-JSON content type is refused with 415 before the body is looked at.
  EXPECT_EQ(Serve(files, "POST", "/api/departments/files", good, "text/plain").status, 415);
  EXPECT_EQ(Serve(files, "POST", "/api/departments/files", good, "application/json").status, 200);
  // The CRLF line ending is stored verbatim.
  EXPECT_EQ(ReadOptionalFile(dir_.path() + "/oddelenia.csv").value_or(""), "Sklad;9-10\r\n");
  // The saved file takes effect at once: 101 no longer belongs to any department.
  EXPECT_EQ(departments_->CurrentDepartments()->DepartmentName("10"), "Sklad");
  EXPECT_EQ(departments_->CurrentDepartments()->DepartmentName("101"), kNoDepartment);

  EXPECT_EQ(Serve(files, "POST", "/api/departments/files", R"({"budgets":"101;abc"})", "application/json").status, 400);
  EXPECT_EQ(Serve(files, "POST", "/api/departments/files", R"({"budgets":"101;2,5"})", "application/json").status, 200);
  // "2,5" becomes 25000 units, so one whole unit of money is 10000 units.
  EXPECT_EQ(departments_->CurrentBudgets()->BudgetOf("101"), Money::FromUnits(25000));
  // An empty object, both fields empty, a non-string value and a top-level array are all refused.
  for (const char* body : {R"({})", R"({"budgets":"","departments":""})", R"({"budgets":5})", "[]"}) {
    EXPECT_EQ(Serve(files, "POST", "/api/departments/files", body, "application/json").status, 400) << body;
  }
}

}  // namespace
