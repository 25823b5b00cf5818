/*
 * Checks the HTTP helpers one by one against a RecordingWriter: decoding of query and path, error
 * answers, the JSON writer and writeJSON, the Basic password guard, the route table that sends
 * each request to an API handler or to the page, and the embedded page. Requests come from
 * MakeRequest and go straight to handlers, with no sockets. The route tests swap every handler for
 * one that writes a known text, so the body shows which one ran.
 */
#include <gtest/gtest.h>

#include <optional>

#include "util/file.h"
#include "web/http.h"
#include "web/json_writer.h"
#include "web/routes.h"
#include "web/static_page.h"
#include "web/web.h"
#include "web_test_support.h"

namespace {

// Pairs split at &. A pair whose name or value cannot be decoded is skipped, and + becomes a
// blank. The first readable pair with exactly that name wins even when its value is empty, and a
// name with no = or no match at all gives an empty string.
TEST(WebHttp, QueryValueTakesTheFirstReadableValue) {
  struct {
    const char* query;
    const char* name;
    const char* want;
  } cases[] = {
      {"from=2026-01-01&from=2026-02-01", "from", "2026-01-01"},
      {"q=a+b%2Bc%3B", "q", "a b+c;"},
      {"q=%zz&q=ok", "q", "ok"},  // a malformed escape drops the pair
      {"q=x;y&q=ok", "q", "ok"},  // so does a semicolon
      {"q=%4", "q", ""},
      {"ext", "ext", ""},
      {"ext=&ext=5", "ext", ""},    // an empty first value still counts
      {"%65xt=101", "ext", "101"},  // names are decoded too
      {"a=1&&b=2", "b", "2"},
      {"", "a", ""},
      {"Ext=1", "ext", ""},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryValue(c.query, c.name), c.want);
  }
}

// Unlike query values, a path keeps a bad escape as typed and + stays +; only well-formed escapes
// decode.
TEST(WebHttp, DecodePathKeepsMalformedEscapes) {
  EXPECT_EQ(DecodePath("/api/%69nfo"), "/api/info");
  EXPECT_EQ(DecodePath("/a%2"), "/a%2");
  EXPECT_EQ(DecodePath("/a%zz+b"), "/a%zz+b");
}

// SendError overrides any type and length a handler set before, adds nosniff and ends the message
// with a line feed; header lookup ignores letter case.
TEST(WebHttp, ErrorAnswerReplacesTypeAndLength) {
  RecordingWriter w;
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", "99");
  SendError(w, 500, "database is locked");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.Has("Content-Length"));
  EXPECT_EQ(w.body, "database is locked\n");
}

TEST(WebJson, WritesCompactEscapedJsonWithOneLineFeed) {
  JsonWriter j;
  j.BeginObject()
      .Key("a")
      .String("<b>&\xE2\x80\xA8\xE2\x80\xA9 \xFF \"q\"")
      .Key("e")
      .BeginArray()
      .EndArray()
      .Key("n")
      .Null()
      .Key("o")
      .BeginObject()
      .Key("x")
      .Int(-9223372036854775807 - 1)
      .Key("y")
      .Bool(true)
      .EndObject()
      .Key("z")
      .BeginArray()
      .Int(1)
      .Double(0.1)
      .String("")
      .EndArray()
      .EndObject();
  RecordingWriter w;
  // writeJSON sets status 200 and the JSON type and adds exactly one line feed after the text.
  writeJSON(w, j.text());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body,
            "{\"a\":\"\\u003cb\\u003e\\u0026\\u2028\\u2029 \xEF\xBF\xBD \\\"q\\\"\",\"e\":[],\"n\":null,"
            "\"o\":{\"x\":-9223372036854775808,\"y\":true},\"z\":[1,0.1,\"\"]}\n");
}

// The user name is ignored and only the part after the first colon is compared, byte for byte. The
// scheme word may be in any letter case but must be followed by exactly one blank and base64 with
// correct padding.
TEST(WebAuth, OnlyTheRightPasswordPasses) {
  bool reached = false;
  Handler inner = [&](const Request&, ResponseWriter& w) {
    reached = true;
    w.Write("ok");
  };
  Handler guarded = withPassword("Tajne:heslo", inner);
  struct {
    const char* name;
    std::optional<std::string> authorization;
    bool pass;
  } cases[] = {
      {"no header", std::nullopt, false},
      {"right, user admin", "Basic YWRtaW46VGFqbmU6aGVzbG8=", true},  // admin:Tajne:heslo
      {"right, empty user", "Basic OlRham5lOmhlc2xv", true},          // :Tajne:heslo
      {"scheme in other case", "bAsIc YWRtaW46VGFqbmU6aGVzbG8=", true},
      {"other letter case", "Basic YWRtaW46dGFqbmU6aGVzbG8=", false},  // admin:tajne:heslo
      {"longer", "Basic YWRtaW46VGFqbmU6aGVzbG8h", false},             // admin:Tajne:heslo!
      {"no colon", "Basic VGFqbmU=", false},                           // Tajne
      {"bad base64", "Basic YWRtaW46VGFqbmU6aGVzbG8", false},          // padding missing
      {"not base64", "Basic ***", false},
      {"other scheme", "Bearer YWRtaW46VGFqbmU6aGVzbG8=", false},
      {"two blanks", "Basic  YWRtaW46VGFqbmU6aGVzbG8=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so that a pass from an earlier case cannot carry over.
    reached = false;
    Request r = MakeRequest("GET", "/");
    if (c.authorization) r.headers.Add("Authorization", *c.authorization);
    RecordingWriter w;
    guarded(r, w);
    EXPECT_EQ(reached, c.pass);
    if (c.pass) {
      EXPECT_EQ(w.body, "ok");
    } else {
      // Refusals never reach the inner handler: they answer 401 with a fixed realm and a
      // plain-text body.
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.headers.Get("WWW-Authenticate"), "Basic realm=\"Kalvion\"");
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.body, "Prihlásenie\n");
    }
  }
}

// An empty password turns the guard off.
TEST(WebAuth, NoPasswordLetsEverythingThrough) {
  RecordingWriter w;
  withPassword("", [](const Request&, ResponseWriter& out) { out.Write("ok"); })(MakeRequest("GET", "/"), w);
  EXPECT_EQ(w.body, "ok");
}

// Only the path before ? picks the handler, matched exactly and with letter case. A trailing
// slash, a deeper path or an unknown path goes to the page, and the method never matters.
TEST(WebRoutes, ApiPathsMatchExactlyAndTheRestIsThePage) {
  auto named = [](std::string name) { return [name](const Request&, ResponseWriter& w) { w.Write(name); }; };
  Routes routes = webRoutes(nullptr);  // every handler replaced before any runs
  // Each handler writes its own path, so the body tells which route ran.
  for (Route& route : routes.api) route.handler = named(route.path);
  routes.page = named("page");
  Handler table = routeTable(routes, "");
  struct {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/", "page"},
      {"GET", "/api/info", "/api/info"},
      {"GET", "/api/info?x=1", "/api/info"},
      {"DELETE", "/api/calls", "/api/calls"},
      {"GET", "/api/summary", "/api/summary"},
      {"PUT", "/api/extnames", "/api/extnames"},
      {"GET", "/api/export.csv?from=2026-01-01", "/api/export.csv"},
      {"GET", "/api/summary/trunks", "/api/summary/trunks"},
      {"GET", "/api/summary/destinations?dir=in", "/api/summary/destinations"},
      {"POST", "/api/summary/days", "/api/summary/days"},
      {"GET", "/api/export.xlsx", "/api/export.xlsx"},
      {"GET", "/api/export/status?job=a1", "/api/export/status"},
      {"GET", "/api/export/", "page"},
      {"GET", "/api/summary/", "page"},
      {"GET", "/api/summary/days/x", "page"},
      {"GET", "/api/unpriced?from=2026-01-01", "/api/unpriced"},
      {"GET", "/api/price?id=1", "/api/price"},
      {"GET", "/api/price/1", "page"},
      {"GET", "/api/info/", "page"},
      {"GET", "/api/other", "page"},
      {"GET", "/favicon.ico", "page"},
      {"POST", "/", "page"},
      {"GET", "/API/INFO", "page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w;
    table(MakeRequest(c.method, c.target), w);
    EXPECT_EQ(w.body, c.want);
  }
}

TEST(WebRoutes, PasswordGuardsEveryRouteThePageIncluded) {
  auto ok = [](const Request&, ResponseWriter& w) { w.Write("ok"); };
  Routes routes = webRoutes(nullptr);  // every handler replaced before any runs
  for (Route& route : routes.api) route.handler = ok;
  routes.page = ok;
  // With a password set, every route, the page included, answers 401 without credentials and
  // passes with the right password under any user name.
  Handler table = routeTable(routes, "x");
  for (const char* target : {"/", "/favicon.ico", "/api/info", "/api/calls", "/api/summary", "/api/extnames",
                             "/api/export.csv", "/api/summary/trunks", "/api/summary/destinations", "/api/summary/days",
                             "/api/export.xlsx", "/api/unpriced", "/api/price?id=1", "/api/export/status"}) {
    SCOPED_TRACE(target);
    RecordingWriter denied;
    table(MakeRequest("GET", target), denied);
    EXPECT_EQ(denied.status, 401);
    Request r = MakeRequest("GET", target);
    r.headers.Add("Authorization", "Basic dTp4");  // u:x
    RecordingWriter allowed;
    table(r, allowed);
    EXPECT_EQ(allowed.body, "ok");
  }
}

// The page answers any method and sets no Cache-Control, and its embedded text must equal
// static/index.html byte for byte.
TEST(WebRoutes, PageIsTheEmbeddedFile) {
  RecordingWriter w;
  servePage(MakeRequest("POST", "/"), w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(w.headers.Has("Cache-Control"));
  auto file = ReadFile(KALVION_SOURCE_DIR "/static/index.html");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(kIndexHtml, *file);
  EXPECT_EQ(w.body, *file);
}

}  // namespace
