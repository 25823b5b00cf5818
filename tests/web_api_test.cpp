/*
 * Drives the web API handlers through WebApiTest over a real store: info, calls, summary,
 * extension names and conversations. Whole answer bodies are compared where field order, escaping
 * or the final newline matters, parsed JSON elsewhere. An empty list is sent as JSON null rather
 * than [], store errors become 500 plain-text answers carrying the database's message, and a
 * refused name update leaves the stored names untouched.
 */
#include "core/build_info.h"
#include "util/file.h"
#include "util/json_text.h"
#include "web/call_json.h"
#include "web/filter.h"
#include "web/json_writer.h"
#include "web_api_fixture.h"

namespace {

using Json = nlohmann::json;

// Another connection to the same file removes the calls table, so that every
// query of the store fails.
void BreakCallsTable(const std::string& db_path) { RunSql(db_path, "DROP TABLE calls"); }

TEST_F(WebApiTest, InfoOfAnEmptyStoreBeforeTheFirstImport) {
  settings_.Currency = "CZK";
  // The POST body is ignored; with no calls, extensions is an empty list but trunks is null, and
  // the connection is not ok with empty texts.
  RecordingWriter w = Serve(MakeRoutes().Find("/api/info"), "POST", "/api/info", "ignored");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"build_date\":" + JsonString(kBuildDate) +
                        ",\"connection\":{\"chyba\":\"\",\"kolektor\":\"\",\"ok\":false,\"zdroj_chyby\":\"\"},"
                        "\"currency\":\"CZK\","
                        "\"extensions\":[],\"language\":\"sk\",\"pbx\":\"freepbx\",\"pricelist\":\"Vzor SK\","
                        "\"trunks\":null,\"version\":\"0.1.0\"}\n");
}

TEST_F(WebApiTest, InfoListsExtensionsTrunksAndTheConnection) {
  Insert(MakeCall("a", "2026-03-10T10:00:00+01:00", "1000"));
  Insert(MakeCall("b", "2026-03-10T11:00:00+01:00", "101"));
  Call internal = MakeCall("c", "2025-01-10T11:00:00+01:00", "2");
  // A call with an empty trunk adds no trunk, so only SIP-B and T1 are listed, sorted.
  internal.Trunk = "";
  Insert(internal);
  Call other = MakeCall("d", "2026-03-11T11:00:00+01:00", "2");
  other.Trunk = "SIP-B";
  Insert(other);
  ASSERT_TRUE(names_->Replace({{"101", "Sklad <1>"}, {"555", "Bez hovorov"}}));
  stav_.Uspech("FreePBX 127.0.0.1");
  // An error after a success leaves ok false and carries the error text, while the collector
  // reported with the success and the time of the last import, checked against the clock, are
  // still given.
  stav_.Chyba(Error{"spojenie zlyhalo"});

  Json info = ParseJson(Serve(MakeRoutes().Find("/api/info"), "GET", "/api/info"));
  // "555" has a name but no calls and is left out: only extensions seen in calls are listed,
  // labelled "ext – name" when named.
  EXPECT_EQ(info["extensions"], Json::parse(R"([
      {"ext":"1000","label":"1000","name":""},
      {"ext":"101","label":"101 – Sklad <1>","name":"Sklad <1>"},
      {"ext":"2","label":"2","name":""}])"));
  EXPECT_EQ(info["trunks"], Json::parse(R"(["SIP-B","T1"])"));
  EXPECT_EQ(info["connection"]["ok"], false);
  EXPECT_EQ(info["connection"]["chyba"], "spojenie zlyhalo");
  EXPECT_EQ(info["connection"]["kolektor"], "FreePBX 127.0.0.1");
  EXPECT_EQ(info["connection"]["zdroj_chyby"], "ustredna");
  auto last = ParseRFC3339(info["connection"]["posledny_import"].get<std::string>());
  ASSERT_TRUE(last.has_value());
  EXPECT_LT(std::chrono::abs(*last - std::chrono::system_clock::now()), std::chrono::minutes(1));
}

TEST_F(WebApiTest, CallsCarryNamesAndTheTotal) {
  ScopedTimeZone zone("Europe/Bratislava");
  Insert(MakeCall("old", "2026-03-01T00:00:00+01:00", "101"));
  Insert(MakeCall("new", "2026-03-31T23:59:59+02:00", "102"));
  Insert(MakeCall("after", "2026-04-01T00:00:00+02:00", "101"));
  ASSERT_TRUE(names_->Replace({{"101", "Sklad"}}));
  Handler calls = MakeRoutes().Find("/api/calls");

  // to=2026-03-31 takes the whole local day, so 23:59:59+02:00 is in and the following midnight is
  // out; the list runs newest first.
  RecordingWriter w = Serve(calls, "GET", "/api/calls?from=2026-03-01&to=2026-03-31");
  Json page = ParseJson(w);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["calls"].size(), 2u);
  EXPECT_EQ(page["calls"][0]["unique_id"], "new");
  EXPECT_EQ(page["calls"][0]["ext_name"], "");
  EXPECT_EQ(page["calls"][1]["unique_id"], "old");
  EXPECT_EQ(page["calls"][1]["ext_name"], "Sklad");
  EXPECT_EQ(page["calls"][1]["start"], "2026-03-01T00:00:00+01:00");
  EXPECT_NE(w.body.find("\"calls\":[{\"id\":"), std::string::npos);  // records keep their field order

  // An offset past the end gives null calls but keeps the total, and a period whose from lies
  // after its to matches nothing.
  Json beyond = ParseJson(Serve(calls, "GET", "/api/calls?from=2026-03-01&to=2026-03-31&offset=2"));
  EXPECT_TRUE(beyond["calls"].is_null());
  EXPECT_EQ(beyond["total"], 2);
  Json reversed = ParseJson(Serve(calls, "GET", "/api/calls?from=2026-04-01&to=2026-03-01"));
  EXPECT_TRUE(reversed["calls"].is_null());
  EXPECT_EQ(reversed["total"], 0);
  // Over March and April, ext=101 matches two calls; total counts both while limit=1 returns only
  // the newest, "after".
  Json one = ParseJson(Serve(calls, "GET", "/api/calls?from=2026-03-01&to=2026-04-30&ext=101&limit=1"));
  EXPECT_EQ(one["total"], 2);
  ASSERT_EQ(one["calls"].size(), 1u);
  EXPECT_EQ(one["calls"][0]["unique_id"], "after");
}

TEST_F(WebApiTest, CallsPageDefaultsTo200) {
  auto batch = store_->Begin();
  ASSERT_TRUE(batch);
  for (int i = 0; i < 205; ++i) Insert(MakeCall("c" + std::to_string(i), "2026-03-10T10:00:00+01:00"));
  ASSERT_TRUE(batch->Commit());
  Handler calls = MakeRoutes().Find("/api/calls");
  // An empty, zero, negative or non-numeric limit falls back to 200; a larger limit such as 5000
  // is honoured.
  for (const char* limit : {"", "&limit=0", "&limit=-3", "&limit=abc"}) {
    SCOPED_TRACE(limit);
    Json page = ParseJson(Serve(calls, "GET", std::string("/api/calls?from=2026-03-01&to=2026-03-31") + limit));
    EXPECT_EQ(page["calls"].size(), 200u);
    EXPECT_EQ(page["total"], 205);
  }
  Json all = ParseJson(Serve(calls, "GET", "/api/calls?from=2026-03-01&to=2026-03-31&limit=5000"));
  EXPECT_EQ(all["calls"].size(), 205u);
}

TEST_F(WebApiTest, ALongPageReadInTurnsIsTheAnswerReadWhole) {
  // Groups of calls share a second, across the turns of reading; some with
  // a name.
  auto batch = store_->Begin();
  ASSERT_TRUE(batch);
  for (int i = 0; i < 2600; ++i) {
    Call c = MakeCall("c" + std::to_string(i), "2026-03-10T10:00:00+01:00", i % 3 ? "101" : "102");
    // i / 7 puts seven consecutive calls into each second, and i % 3 sends every third call to
    // 102.
    c.Start += std::chrono::seconds(i / 7);
    Insert(c);
  }
  ASSERT_TRUE(batch->Commit());
  // The name holds characters a JSON writer may escape, so both ways of writing must treat them
  // alike.
  ASSERT_TRUE(names_->Replace({{"101", "Sklad <1> & \u00e9"}}));
  Handler calls = MakeRoutes().Find("/api/calls");
  // The pages include a limit far above the row count, an offset at the very end, whose empty list
  // is null, and filters by extension and number.
  for (const char* page : {"&limit=100000000", "&limit=1001", "&limit=2000&offset=700", "&limit=1500&offset=2400",
                           "&limit=5000&offset=2600", "&limit=3000&ext=102&q=0903"}) {
    SCOPED_TRACE(page);
    std::string target = std::string("/api/calls?from=2026-03-01&to=2026-03-31") + page;
    // The answer as the store gives the page in one piece.
    Request r = MakeRequest("GET", target);
    // The reference is one QueryCalls result with names added and written with JsonWriter; the
    // handler's body must equal it byte for byte however it reads the rows.
    auto whole = store_->QueryCalls(parseFilter(r, Departments()));
    ASSERT_TRUE(whole);
    withNames(*names_, whole->calls);
    JsonWriter j;
    j.BeginObject().Key("calls");
    if (whole->calls.empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const Call& call : whole->calls) WriteCall(j, call);
      j.EndArray();
    }
    j.Key("total").Int(whole->total).EndObject();

    RecordingWriter w = Serve(calls, "GET", target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // The answer must not have been cut off.
    EXPECT_FALSE(w.aborted);
    EXPECT_EQ(w.body, j.text() + "\n");
  }
}

TEST_F(WebApiTest, SummaryNamesEveryExtensionOfThePeriod) {
  Insert(MakeCall("a", "2026-03-10T10:00:00+01:00", "101"));
  Call cheap = MakeCall("b", "2026-03-10T11:00:00+01:00", "102");
  cheap.Cost = 0.05;
  Insert(cheap);
  Call nobody = MakeCall("c", "2026-03-10T12:00:00+01:00", "", "0212345678");
  nobody.Direction = CallDirection::kIn;
  nobody.Cost = 0;
  Insert(nobody);
  ASSERT_TRUE(names_->Replace({{"101", "Sklad"}}));
  Handler summary = MakeRoutes().Find("/api/summary");

  // The summary ignores ext and q: all three extensions of March appear, the call without an
  // extension under "", and a named one with its name.
  RecordingWriter w = Serve(summary, "GET", "/api/summary?from=2026-03-01&to=2026-03-31&ext=102&q=999");
  Json totals = ParseJson(w);
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_EQ(totals[0], Json::parse(R"({"ext":"101","name":"Sklad","calls":1,"answered":1,"billsec":60,"cost":0.1})"));
  EXPECT_EQ(totals[1]["ext"], "102");
  EXPECT_EQ(totals[1]["name"], "");
  EXPECT_EQ(totals[2]["ext"], "");
  EXPECT_EQ(totals[2]["name"], "");
  EXPECT_TRUE(w.body.starts_with("[{\"ext\":\"101\",\"name\":\"Sklad\",\"calls\":1,"));

  RecordingWriter none = Serve(summary, "GET", "/api/summary?from=2025-01-01&to=2025-01-31");
  // A period without calls answers JSON null, not an empty list.
  EXPECT_EQ(none.body, "null\n");
}

TEST_F(WebApiTest, StoreFailuresAnswer500WithTheDatabaseText) {
  Routes routes = MakeRoutes();
  // The routes exist before the table is dropped, so the failure comes from the queries at request
  // time.
  BreakCallsTable(dir_.path() + "/kalvion.db");
  for (const Handler* h : {&routes.Find("/api/calls"), &routes.Find("/api/summary"), &routes.Find("/api/export.csv")}) {
    RecordingWriter w = Serve(*h, "GET", "/api/calls");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(w.body.find("no such table: calls"), std::string::npos) << w.body;
    EXPECT_TRUE(w.body.ends_with("\n"));
  }
  // Info still answers while the store fails, with an empty list of extensions and null trunks.
  Json info = ParseJson(Serve(routes.Find("/api/info"), "GET", "/api/info"));
  EXPECT_EQ(info["extensions"], Json::array());
  EXPECT_TRUE(info["trunks"].is_null());
}

TEST_F(WebApiTest, ASearchTextTheDatabaseRefusesIsNamedInSlovak) {
  // The pattern is checked only against a row of the period.
  Insert(MakeCall("a", FormatRFC3339Local(std::chrono::system_clock::now()).c_str()));
  Routes routes = MakeRoutes();
  // The database refuses a 60000-digit pattern, and both handlers answer 500 with a Slovak text
  // instead of the database's.
  std::string query = "/api/calls?q=" + std::string(60000, '7');
  for (const Handler* h : {&routes.Find("/api/calls"), &routes.Find("/api/export.csv")}) {
    RecordingWriter w = Serve(*h, "GET", query);
    EXPECT_EQ(w.status, 500);
    EXPECT_TRUE(w.body.starts_with("Hľadaný text je príliš dlhý")) << w.body.substr(0, 200);
  }
}

TEST_F(WebApiTest, ExtNamesMergesCallsAndNamesInExtensionOrder) {
  for (const char* ext : {"1001", "9", "B", "101"})
    Insert(MakeCall(std::string("x") + ext, "2026-03-10T10:00:00+01:00", ext));
  ASSERT_TRUE(names_->Replace({{"101", "Sklad"}, {"10", "Bez hovorov"}, {"A1", "Recepcia"}}));
  RecordingWriter w = Serve(MakeRoutes().Find("/api/extnames"), "GET", "/api/extnames");
  // Extensions from calls and from the name file are merged; numeric ones come first by value (9,
  // 10, 101, 1001), then the rest in byte order (A1, B).
  EXPECT_EQ(w.body,
            "{\"editable\":true,\"extensions\":[{\"ext\":\"9\",\"name\":\"\"},{\"ext\":\"10\",\"name\":"
            "\"Bez hovorov\"},{\"ext\":\"101\",\"name\":\"Sklad\"},{\"ext\":\"1001\",\"name\":\"\"},"
            "{\"ext\":\"A1\",\"name\":\"Recepcia\"},{\"ext\":\"B\",\"name\":\"\"}],\"path\":" +
                JsonString(dir_.path() + "/klapky.csv") + "}\n");
}

TEST_F(WebApiTest, ExtNamesWithoutAFile) {
  // An empty path makes the names read-only: GET answers editable false and POST is refused with
  // 400.
  names_ = std::make_unique<ExtNameStore>("");
  Routes routes = MakeRoutes();
  RecordingWriter empty = Serve(routes.Find("/api/extnames"), "GET", "/api/extnames");
  EXPECT_EQ(empty.body, "{\"editable\":false,\"extensions\":[],\"path\":\"\"}\n");
  RecordingWriter refused =
      Serve(routes.Find("/api/extnames"), "POST", "/api/extnames", R"({"extensions":[]})", "application/json");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "cesta k súboru s menami klapiek nie je nastavená (ext_names v config.json)\n");
}

TEST_F(WebApiTest, ExtNamesPostReplacesTheSetAndLogs) {
  ASSERT_TRUE(names_->Replace({{"999", "Stare"}}));
  Handler extnames = MakeRoutes().Find("/api/extnames");
  LogCapture log;
  RecordingWriter w = Serve(extnames, "POST", "/api/extnames",
                            R"({"EXTENSIONS":[{"Ext":" 101 ","NAME":"Sklad"},{"ext":"102","name":""},null,
                                {"ext":"103"}],"other":1} trailing text)",
                            "application/json; charset=utf-8");
  // Keys match regardless of case, the extension loses its spaces, a null entry is skipped, a
  // missing name is empty, and unknown keys and text after the object are ignored.
  EXPECT_EQ(w.status, 200);
  // named counts only entries with a non-empty name: 1 of the 3 kept.
  EXPECT_EQ(w.body, "{\"named\":1,\"ok\":true}\n");
  EXPECT_EQ(names_->Name("101"), "Sklad");
  // The POST replaces the whole set, so 999 from before is gone.
  EXPECT_EQ(names_->Name("999"), "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with("Mena klapiek ulozene do " + dir_.path() + "/klapky.csv (1 s menom)\n"));
  auto file = ReadFile(dir_.path() + "/klapky.csv");
  ASSERT_TRUE(file.has_value());
  // The file gets its header and every entry, empty names included, in the order of the request.
  EXPECT_TRUE(file->ends_with("klapka;meno\n101;Sklad\n102;\n103;\n"));

  // An empty object, null and a null list each clear all names.
  for (const char* body : {"{}", "null", R"({"extensions":null})"}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(names_->Replace({{"1", "x"}}));
    RecordingWriter cleared = Serve(extnames, "POST", "/api/extnames", body, "application/json");
    EXPECT_EQ(cleared.body, "{\"named\":0,\"ok\":true}\n");
    EXPECT_EQ(names_->Count(), 0u);
  }

  // A repeated key: the last exact one, else the lowest folded one in byte order.
  struct {
    const char* body;
    const char* name;
  } repeated[] = {{R"({"extensions":[{"ext":"7","name":"a","name":"b"}]})", "b"},
                  {R"({"extensions":[{"ext":"7","name":"a","NAME":"b"}]})", "a"},
                  {R"({"extensions":[{"ext":"7","Name":"a","NAME":"b","Name":"c"}]})", "b"}};
  for (const auto& c : repeated) {
    SCOPED_TRACE(c.body);
    RecordingWriter answered = Serve(extnames, "POST", "/api/extnames", c.body, "application/json");
    EXPECT_EQ(answered.status, 200);
    // "NAME" sorts before "Name" in bytes, since "A" is below "a", so "b" wins the third body; in
    // the second the exact "name" wins over "NAME".
    EXPECT_EQ(names_->Name("7"), c.name);
  }
}

TEST_F(WebApiTest, ExtNamesRefusalsLeaveNamesAsTheyWere) {
  ASSERT_TRUE(names_->Replace({{"101", "Sklad"}}));
  Handler extnames = MakeRoutes().Find("/api/extnames");
  struct {
    const char* method;
    const char* content_type;
    std::string body;
    int status;
    std::string text;  // the whole answer, or its beginning when it ends in "..."
  } cases[] = {
      {"POST", "text/plain", R"({"extensions":[]})", 415, "Očakáva sa Content-Type: application/json"},
      {"POST", "", R"({"extensions":[]})", 415, "Očakáva sa Content-Type: application/json"},
      {"POST", "Application/JSON", R"({"extensions":[]})", 415, "Očakáva sa Content-Type: application/json"},
      {"POST", "application/json", "", 400, "Chybný formát požiadavky: neplatný JSON: parse error ..."},
      {"POST", "application/json", "{\"extensions\":[", 400, "Chybný formát požiadavky: ..."},
      {"POST", "application/json", "[]", 400, "Chybný formát požiadavky: očakáva sa objekt JSON"},
      {"POST", "application/json", R"({"extensions":{}})", 400,
       "Chybný formát požiadavky: extensions: očakáva sa zoznam"},
      {"POST", "application/json", R"({"extensions":[{"ext":101}]})", 400,
       "Chybný formát požiadavky: extensions[0].ext: očakáva sa text"},
      {"POST", "application/json", R"({"extensions":[{"ext":"1;2","name":"x"}]})", 400, "neplatná klapka \"1;2\""},
      {"POST", "application/json", R"({"extensions":[{"ext":"5","name":"a"},{"ext":"5","name":"b"}]})", 400,
       "klapka 5 je v zozname dvakrát"},
      {"PUT", "application/json", "", 405, "Nepodporovaná metóda"},
      {"HEAD", "", "", 405, "Nepodporovaná metóda"},
      {"get", "", "", 405, "Nepodporovaná metóda"},
      {"DELETE", "", "", 405, "Nepodporovaná metóda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    RecordingWriter w = Serve(extnames, c.method, "/api/extnames", c.body, c.content_type);
    // The content type is compared case-sensitively, so "Application/JSON" gets 415, and so is the
    // method, so "get" gets 405.
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(w.body.starts_with(c.text.substr(0, c.text.size() - 3))) << w.body;
      EXPECT_GT(w.body.size(), c.text.size());
    } else {
      EXPECT_EQ(w.body, c.text + "\n");
    }
    // The Allow header appears only on a 405 answer.
    EXPECT_EQ(w.headers.Get("Allow"), c.status == 405 ? "GET, POST" : "");
    // After each refusal 101 is still named as before.
    EXPECT_EQ(names_->Name("101"), "Sklad");
  }
  // Nesting deep enough to exhaust a recursive reader's stack.
  for (std::string_view open : {"[", "{\"a\":"}) {
    std::string deep = "{\"extensions\":";
    for (int i = 0; i < 100000; ++i) deep += open;
    RecordingWriter w = Serve(extnames, "POST", "/api/extnames", deep, "application/json");
    // The refusal is a 400 with a message about nesting, and the names stay.
    EXPECT_EQ(w.status, 400);
    EXPECT_NE(w.body.find("vnorenie"), std::string::npos) << w.body;
    EXPECT_EQ(names_->Name("101"), "Sklad");
  }

  Request big = MakeRequest("POST", "/api/extnames");
  big.headers.Add("Content-Type", "application/json");
  // A body marked too large is refused with 400 like a malformed one.
  big.body_too_large = true;
  RecordingWriter w;
  extnames(big, w);
  EXPECT_EQ(w.status, 400);
  EXPECT_TRUE(w.body.starts_with("Chybný formát požiadavky: ")) << w.body;
}

}  // namespace

// A missed incoming conversation called back an hour later: the list newest
// first with its keys in order and `returned` set by the store, the filters
// of missed and unreturned, one conversation with its calls, the 404 of an
// unknown or unreadable id, and the totals per extension.
TEST_F(WebApiTest, ConversationsListLegsAndSummary) {
  ScopedTimeZone zone("Europe/Bratislava");
  // The missed call comes in to 101 from 0905111111, and the call back an hour later goes out from
  // 102 to the same number, which both conversations are keyed by.
  Call missed = MakeCall("a", "2026-03-02T10:00:00+01:00", "101", "101");
  missed.Direction = CallDirection::kIn;
  missed.Src = "0905111111";
  missed.Status = "NO ANSWER";
  missed.BillSec = 0;
  missed.Cost = 0;
  Call back = MakeCall("b", "2026-03-02T11:00:00+01:00", "102", "0905111111");
  Insert(missed);
  Insert(back);
  std::vector<Conversation> both = {OneLegConversation(back, true, "0905111111"),
                                    OneLegConversation(missed, false, "0905111111")};
  ASSERT_TRUE(store_->WriteConversations(both).has_value());
  ASSERT_TRUE(names_->Replace({{"101", "Sklad"}}));
  Routes routes = MakeRoutes();
  Handler list = routes.Find("/api/conversations");

  RecordingWriter w = Serve(list, "GET", "/api/conversations?from=2026-03-01&to=2026-03-31");
  Json page = ParseJson(w);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["conversations"].size(), 2u);
  // ordered_json keeps the keys in the body's order, so the field order can be compared.
  auto ordered = nlohmann::ordered_json::parse(w.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered["conversations"][1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "start", "end", "direction", "ext", "ext_name", "number", "trunk",
                                            "answered", "status", "wait", "billsec", "duration", "cost", "dst_name",
                                            "operator", "legs", "complete", "returned"}));
  const Json& first = page["conversations"][1];
  EXPECT_EQ(first["ext_name"], "Sklad");
  EXPECT_EQ(first["start"], "2026-03-02T10:00:00+01:00");
  EXPECT_EQ(first["returned"], "2026-03-02T11:00:00+01:00");
  EXPECT_EQ(first["answered"], false);
  EXPECT_TRUE(page["conversations"][0]["returned"].is_null());
  // The cost 0.1 comes from Money::FromPrice of the call's 0.1.
  EXPECT_EQ(page["conversations"][0]["cost"], 0.1);

  Json only_missed = ParseJson(Serve(list, "GET", "/api/conversations?from=2026-03-01&to=2026-03-31&missed=1"));
  EXPECT_EQ(only_missed["total"], 1);
  EXPECT_EQ(only_missed["conversations"][0]["id"], first["id"]);
  Json unreturned = ParseJson(Serve(list, "GET", "/api/conversations?from=2026-03-01&to=2026-03-31&unreturned=1"));
  // The missed conversation was called back, so unreturned finds none and gives null.
  EXPECT_EQ(unreturned["total"], 0);
  EXPECT_TRUE(unreturned["conversations"].is_null());
  Json by_number = ParseJson(Serve(list, "GET", "/api/conversations?from=2026-03-01&to=2026-03-31&q=5111&dir=out"));
  // q matches part of the number and dir=out keeps only the call back.
  EXPECT_EQ(by_number["total"], 1);

  Handler legs = routes.Find("/api/conversations/legs");
  // The id comes from the list, so the legs answer is checked against the row as listed.
  const int64_t id = page["conversations"][0]["id"];
  RecordingWriter one = Serve(legs, "GET", fmt::format("/api/conversations/legs?id={}", id));
  Json found = ParseJson(one);
  EXPECT_EQ(found["conversation"], page["conversations"][0]);
  ASSERT_EQ(found["calls"].size(), 1u);
  EXPECT_EQ(found["calls"][0]["unique_id"], "b");
  EXPECT_EQ(found["calls"][0]["charged"], true);
  EXPECT_NE(one.body.find("\"ext_name\":\"\",\"charged\":true}"), std::string::npos);  // the call's keys, then charged
  // A missing, non-numeric or empty id gives the same 404 text.
  for (const char* bad : {"999", "x", ""}) {
    SCOPED_TRACE(bad);
    RecordingWriter none = Serve(legs, "GET", fmt::format("/api/conversations/legs?id={}", bad));
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "Rozhovor neexistuje\n");
  }

  RecordingWriter summary = Serve(routes.Find("/api/conversations/summary"), "GET",
                                  "/api/conversations/summary?from=2026-03-01&to=2026-03-31");
  // Per extension, the call back counts as answered for 102, and the missed call for 101 has
  // unreturned 0 because it was returned.
  EXPECT_EQ(summary.body,
            "[{\"ext\":\"102\",\"name\":\"\",\"conversations\":1,\"answered\":1,\"missed\":0,\"unreturned\":0,"
            "\"billsec\":60,\"cost\":0.1},{\"ext\":\"101\",\"name\":\"Sklad\",\"conversations\":1,\"answered\":0,"
            "\"missed\":1,\"unreturned\":0,\"billsec\":0,\"cost\":0}]\n");
}
